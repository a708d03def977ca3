#pragma once

// The one line `kestry` prints when the board could not be had, by what the library's error
// says the service did: its answer's status, or the earlier answer a request is held back by.

#include <string>
#include <string_view>

#include <kestry/error.h>

namespace kestry::app {

// "Not Found" for 404; empty for a status without a registered phrase.
std::string_view reasonPhrase(int status);

// The line for a failed fetch of the board `label` names ("board 4711 (2026)", boardLabel's):
//   the service answered HTTP 503 Service Unavailable for board 4711 (2026); it is tried again
//   after 15 minutes
// for an answer other than 2xx without a board (a longer wait when its Retry-After asked), with
// what the board's decoder said of the body after it when `verbose`;
//   the service was asked at 01:08:23 UTC and answered HTTP 404 Not Found for board 999999
//   (2026); the next request is allowed at 01:23:23 UTC
// for a request the disk cache holds back, saying what the request it follows came to;
//   Invalid Session Cookie (copy the session cookie again from a logged-in browser into the
//   session file)
// for a refused session, its next step after it; and the library's message for anything else.
std::string fetchFailureMessage(const Error& error, std::string_view label, bool verbose);

// Whether fetchFailureMessage's line names the board itself: for an answer of the service, or a
// request held back by one; the library's own messages do not.
bool failureNamesBoard(const Error& error);

// What a user can do about `error`, for a program that gives it a line of its own: for a
// refused session, "copy the session cookie again from a logged-in browser into the session
// file"; empty for any other failure.
std::string_view nextStep(const Error& error);

// What the service did, without the board or what happens next, for a log line that names both
// itself: "the service answered HTTP 503 Service Unavailable", "the service was asked at 01:08:23
// UTC and answered HTTP 404 Not Found; the next request is allowed at 01:23:23 UTC", a refused
// session with its next step as fetchFailureMessage says it, or the library's message.
std::string failureCause(const Error& error);

}  // namespace kestry::app
