#pragma once

// The error type every fallible operation of the library returns, and the export macro.

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#if defined(_WIN32)
#define KESTRY_API
#else
#define KESTRY_API __attribute__((visibility("default")))
#endif

namespace kestry {

// What kind of failure; callers branch on it, never on the message text.
enum class ErrorKind : std::uint8_t {
  Internal,        // a fault of this library or program
  Usage,           // an argument or option refused: board id, session, year, contact, ...
  Network,         // name lookup, connection, transfer, time limits
  Tls,             // certificate verification or handshake
  HttpAnswer,      // an answer whose status or form is a failure (too many redirects, ...)
  NotABoard,       // the answer's body does not decode as a board (HttpStatus: its status)
  SessionRefused,  // "Invalid Session Cookie": the service answered with a page, not a board
  TooLarge,        // "answer larger than 256 MiB"
  TooSoon,         // "Asked for less than 15 minutes ago; ..." (disk cache, no board stored)
  Storage,         // a file or directory that cannot be used (cache, state)
  Interrupted,     // ClientOptions::Interrupted asked to stop
  OutOfMemory,
};

// A failure: one line of text meant for a person, and its kind. Failures are told apart by
// Kind, never by the text, which may be reworded.
struct Error {
  // Lower case, unlike the other record fields: every caller reads `result.error().message`.
  std::string message;  // NOLINT(readability-identifier-naming)
  ErrorKind Kind = ErrorKind::Internal;
  // The status of the service's final answer when the failure came with one (NotABoard,
  // SessionRefused); 0 otherwise.
  int HttpStatus = 0;

  friend bool operator==(const Error&, const Error&) = default;
};

// Either a value or the Error that kept it from being made; test it before use.
template <typename T>
using Result = tl::expected<T, Error>;

}  // namespace kestry
