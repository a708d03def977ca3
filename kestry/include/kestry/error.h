#pragma once

// The error type every fallible operation of the library returns, and the export macro.

#include <chrono>
#include <cstdint>
#include <optional>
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
  Internal,  // a fault of this library or program
  Usage,     // an argument or option refused: board id, session, year, contact, ...
  Network,   // name lookup, connection, transfer, time limits
  Tls,       // certificate verification or handshake
  // The service's final answer had a status other than 2xx and no board (HttpStatus: that
  // status, whatever the body); or, with HttpStatus 0, an answer that broke the protocol (too
  // many redirects, a corrupt gzip stream, ...).
  HttpAnswer,
  NotABoard,       // a 2xx answer whose body does not decode as a board (HttpStatus: its status)
  SessionRefused,  // "Invalid Session Cookie": a 2xx answer with a page, not a board, as the
                   // service sends for a session it no longer takes (HttpStatus: its status)
  TooLarge,        // "answer larger than 256 MiB"
  TooSoon,         // the disk cache holds the request back (LastAnswer: why); no board stored
  Storage,         // a file or directory that cannot be used (cache, state)
  Interrupted,     // ClientOptions::Interrupted asked to stop
  OutOfMemory,
};

// What the service's answer to a request came to, as the disk cache keeps it.
enum class AnswerKind : std::uint8_t {
  Unknown,    // not known: the process that sent the request ended before it had the answer
  Board,      // a board, whatever the answer's status
  Page,       // a page instead of a board in a 2xx answer: the session refused
  NotABoard,  // a 2xx answer whose body is neither
  Status,     // a final status other than 2xx, without a board
  Broken,     // an answer that began and did not come whole (cut short, too large, too many
              // redirects, ...)
};

// A request the service answered, which holds the next request of the same session back.
struct AnswerRecord {
  std::chrono::system_clock::time_point AskedAt{};  // when it was sent
  AnswerKind Kind = AnswerKind::Unknown;
  int HttpStatus = 0;  // of the final answer, when known; 0 otherwise
  // The first instant at which the next request may be sent: 15 minutes after AskedAt, or as
  // much later as the answer's Retry-After asked.
  std::chrono::system_clock::time_point NextRequestAt{};

  friend bool operator==(const AnswerRecord&, const AnswerRecord&) = default;
};

// A failure: one line of text meant for a person, and its kind. Failures are told apart by
// Kind (and HttpStatus), never by the text, which may be reworded; the fields after those two
// hold what a caller needs to act on some kinds.
struct Error {
  // Lower case, unlike the other record fields: every caller reads `result.error().message`.
  // For a body that does not decode, what cmd prints: "Invalid Session Cookie" for a page
  // whatever the status, else the decoder's text.
  std::string message;  // NOLINT(readability-identifier-naming)
  ErrorKind Kind = ErrorKind::Internal;
  // The status of the service's final answer when the failure came with one (NotABoard,
  // SessionRefused, HttpAnswer); 0 otherwise.
  int HttpStatus = 0;
  // What the board decoder said of a body that is no board (NotABoard, SessionRefused,
  // HttpAnswer with a status); empty otherwise.
  std::string Detail{};
  // HttpAnswer with a status: the wait its Retry-After asked for, counted from the answer, at
  // most an hour; none without a Retry-After of a valid form.
  std::optional<std::chrono::seconds> RetryAfter{};
  // TooSoon: the request that holds this one back.
  std::optional<AnswerRecord> LastAnswer{};

  friend bool operator==(const Error&, const Error&) = default;
};

// Either a value or the Error that kept it from being made; test it before use.
template <typename T>
using Result = tl::expected<T, Error>;

}  // namespace kestry
