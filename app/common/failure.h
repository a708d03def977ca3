#pragma once

// The failure table of the programs: what a failed fetch of the board means, by the kind of the
// library's error and the status of the service's answer, never by its text. It gives the line a
// user is told and what a program that runs on does next; show, watch and serve only carry it
// out.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <kestry/error.h>

namespace kestry::app {

// "Not Found" for 404; empty for a status without a registered phrase.
std::string_view reasonPhrase(int status);

// What a program that runs on does about a failed fetch.
enum class FailureAction : std::uint8_t {
  Retry,         // asks again, not before `retryAt`
  Stop,          // no later request can do better: it ends with the message
  SessionEnded,  // the service no longer takes the session: the watcher posts its stop notice
  Interrupted,   // a stop signal ended the fetch: nothing to report
};

// What the table needs besides the error.
struct FailureContext {
  std::string_view label;                      // "board 4711 (2026)", as boardLabel gives it
  std::chrono::system_clock::time_point at{};  // when the fetch was asked for
  bool verbose = false;                        // --verbose
  // A watcher whose state never held a board of this id and year: a 404 or 403, or a refused
  // session, is then a configuration error to stop at, not a passing state of the service.
  bool neverHeld = false;
};

struct Failure {
  FailureAction action = FailureAction::Retry;
  // The line a user is told, after "kestry: ":
  //   the service answered HTTP 503 Service Unavailable for board 4711 (2026); it is tried again
  //   after 15 minutes
  // for an answer other than 2xx without a board (a longer wait when its Retry-After asked), with
  // what the board's decoder said of the body after it when verbose;
  //   the service was asked at 01:08:23 UTC and answered HTTP 404 Not Found for board 999999
  //   (2026); the next request is allowed at 01:23:23 UTC
  // for a request the disk cache holds back; the library's message for anything else. A stop
  // for a board never held says what to check:
  //   the service answered HTTP 404 Not Found for board 4711 (2026); this state never held
  //   that board: check --board and --year, and that the session's account is on it
  //   Invalid Session Cookie for board 4711 (2026): copy the session cookie again from a
  //   logged-in browser into the session file
  std::string message;
  // What the service did, without the board or what happens next, for a log line that names
  // both itself: "the service answered HTTP 503 Service Unavailable", or the library's message.
  std::string cause;
  // Retry: the first instant at which asking again may come to something else (15 minutes on,
  // or as much longer as the answer's Retry-After asked).
  std::chrono::system_clock::time_point retryAt{};
};

Failure failureOf(const Error& error, const FailureContext& context);

// Whether a Failure's message names the board itself: for an answer of the service, or a
// request held back by one; the library's own messages do not.
bool failureNamesBoard(const Error& error);

// What a user can do about `error`, for a program that gives it a line of its own: for a
// refused session, "copy the session cookie again from a logged-in browser into the session
// file"; empty for any other failure.
std::string_view nextStep(const Error& error);

}  // namespace kestry::app
