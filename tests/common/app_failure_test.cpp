// The failure table of the programs, row by row: the line `kestry` prints when the board could
// not be had (what the service answered and what happens next) and what a program that runs on
// does, by the error's kind and fields, never by its text.

#include "common/failure.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kestry::AnswerKind;
using kestry::AnswerRecord;
using kestry::Error;
using kestry::ErrorKind;
using kestry::app::Failure;
using kestry::app::FailureAction;
using kestry::app::failureOf;
using kestry::app::nextStep;
using kestry::app::reasonPhrase;
using std::chrono::seconds;

// The label goes right after what the service answered, and a cause leaves it out, so the tables
// below expect each in its own wording.
constexpr const char* kLabel = "board 4711 (2026)";
// Serves twice: as the detail of an HTTP 503, where it shows only in the verbose line, and as the
// message of a 2xx body that is no board, where it is the whole line.
const std::string kDecoder = "invalid character '<' looking for beginning of value";

// 2026-12-05T01:08:23.250Z, and the 15 minutes after it.
const std::chrono::system_clock::time_point kAsked =
    std::chrono::sys_days(std::chrono::year(2026) / 12 / 5) + std::chrono::hours(1) +
    std::chrono::minutes(8) + std::chrono::milliseconds(23'250);

// An answer other than 2xx without a board; the decoder's text only where a case shows it.
Error serviceAnswer(std::string message, int status, std::optional<seconds> retryAfter = {},
                    std::string detail = {}) {
  // The kind is HttpAnswer whatever the message says, so a row can carry the text of a refused
  // session and still be judged by its status.
  Error error{std::move(message), ErrorKind::HttpAnswer, status};
  error.Detail = std::move(detail);
  // An empty optional means the answer named no wait, which leaves the plain 15 minutes.
  error.RetryAfter = retryAfter;
  return error;
}

// The message names 01:23:24 whatever the hold is. A row with a hold of 3600 seconds expects
// 02:08:24, which can only come from the record, so a line built from the message would fail
// there.
Error heldBackBy(AnswerKind kind, int status, seconds hold = seconds(900)) {
  Error error{"Asked for less than 15 minutes ago; next request allowed at 01:23:24 UTC",
              ErrorKind::TooSoon};
  // The record holds the instant of the request, what came back, its status and the instant from
  // which the next request is allowed.
  error.LastAnswer = AnswerRecord{kAsked, kind, status, kAsked + hold};
  return error;
}

// Used both as the step nextStep returns for a refused session and, in parentheses, as the end of
// that failure's line and cause.
const std::string kCopyAgain =
    "copy the session cookie again from a logged-in browser into the session file";

// Each row is turned into a failure twice, plainly and verbosely, from the same error and instant,
// so a difference between the two lines comes from the verbose flag alone.
TEST(FailureTable, SaysWhatTheServiceAnsweredAndWhatHappensNext) {
  struct Case {
    std::string name;
    Error error;
    std::string line;
    // Left empty, it means the verbose line must equal the plain one, not that it must be empty.
    std::string verbose;  // when it differs
    // Left empty, it means the cause is not compared for that row.
    std::string cause;    // for a log line
    // Rows that leave this out expect a Retry, so an action is written only where the program must
    // do something else.
    FailureAction action = FailureAction::Retry;
  };
  const std::string unavailable = "the service answered HTTP 503 Service Unavailable";
  // The request at 01:08:23.250 plus 900 seconds gives 01:23:23.250. The line rounds that up to
  // 01:23:24, since the earlier second would name a moment when the request is still held back,
  // while the time of asking is cut down to 01:08:23.
  const std::string next = "; the next request is allowed at 01:23:24 UTC";
  // Waits are told in whole minutes, rounded up and never under 15: a Retry-After of 120 seconds
  // still says 15 minutes, and 3541 seconds, which is 59 minutes and one second, says 60. Errors
  // with no status or no record to tell of, such as the redirects and the old refusal, fall back
  // to their own message.
  const std::vector<Case> cases = {
      {"a page with 503", serviceAnswer("Invalid Session Cookie", 503, {}, kDecoder),
       unavailable + " for board 4711 (2026); it is tried again after 15 minutes",
       unavailable + " for board 4711 (2026); it is tried again after 15 minutes (its body: " +
           kDecoder + ")",
       unavailable},
      {"a text with 404", serviceAnswer("invalid character 'N' ...", 404),
       "the service answered HTTP 404 Not Found for board 4711 (2026); it is tried again after "
       "15 minutes",
       "", "the service answered HTTP 404 Not Found"},
      {"a status without a phrase", serviceAnswer("x", 599),
       "the service answered HTTP 599 for board 4711 (2026); it is tried again after 15 minutes",
       "", "the service answered HTTP 599"},
      {"a Retry-After shorter than 15 minutes", serviceAnswer("x", 429, seconds(120)),
       "the service answered HTTP 429 Too Many Requests for board 4711 (2026); it is tried again "
       "after 15 minutes",
       "", "the service answered HTTP 429 Too Many Requests"},
      {"a Retry-After of 59 minutes and a second", serviceAnswer("x", 429, seconds(59 * 60 + 1)),
       "the service answered HTTP 429 Too Many Requests for board 4711 (2026); it is tried again "
       "after 60 minutes",
       "", "the service answered HTTP 429 Too Many Requests"},
      {"held back by a 404", heldBackBy(AnswerKind::Status, 404),
       "the service was asked at 01:08:23 UTC and answered HTTP 404 Not Found for board 4711 "
       "(2026)" +
           next,
       "", "the service was asked at 01:08:23 UTC and answered HTTP 404 Not Found" + next},
      {"held back by a 429 for an hour", heldBackBy(AnswerKind::Status, 429, seconds(3600)),
       "the service was asked at 01:08:23 UTC and answered HTTP 429 Too Many Requests for board "
       "4711 (2026); the next request is allowed at 02:08:24 UTC",
       "", ""},
      {"held back by a board it could not keep", heldBackBy(AnswerKind::Board, 200),
       "the service was asked at 01:08:23 UTC and answered HTTP 200 OK for board 4711 (2026)" +
           next,
       "", ""},
      {"held back by a refused session", heldBackBy(AnswerKind::Page, 200),
       "the service was asked at 01:08:23 UTC and refused the session for board 4711 (2026)" +
           next + ", or at once with the session copied again",
       "", ""},
      {"held back by a body that is no board", heldBackBy(AnswerKind::NotABoard, 200),
       "the service was asked at 01:08:23 UTC and answered HTTP 200 OK with a body that does not "
       "decode for board 4711 (2026)" +
           next,
       "", ""},
      {"held back by an answer that broke off", heldBackBy(AnswerKind::Broken, 200),
       "the service was asked at 01:08:23 UTC and its answer broke off for board 4711 (2026)" +
           next,
       "", ""},
      {"held back by a run that ended first", heldBackBy(AnswerKind::Unknown, 0),
       "the service was asked at 01:08:23 UTC for board 4711 (2026) by a run that ended before "
       "the answer" +
           next,
       "", "the service was asked at 01:08:23 UTC by a run that ended before the answer" + next},
      // A refused session: the library's message and what to do about it.
      {"a refused session", Error{"Invalid Session Cookie", ErrorKind::SessionRefused, 200},
       "Invalid Session Cookie (" + kCopyAgain + ")", "",
       "Invalid Session Cookie (" + kCopyAgain + ")", FailureAction::SessionEnded},
      {"a year no event has", Error{"Invalid Year", ErrorKind::Usage}, "Invalid Year", "",
       "Invalid Year", FailureAction::Stop},
      {"a stop signal", Error{"interrupted", ErrorKind::Interrupted}, "interrupted", "",
       "interrupted", FailureAction::Interrupted},
      {"a 2xx body that is no board", Error{kDecoder, ErrorKind::NotABoard, 200}, kDecoder, "",
       kDecoder},
      {"too many redirects", Error{"stopped after 10 redirects", ErrorKind::HttpAnswer},
       "stopped after 10 redirects", "", "stopped after 10 redirects"},
      {"no name", Error{"Could not resolve host: board.test", ErrorKind::Network},
       "Could not resolve host: board.test", "", "Could not resolve host: board.test"},
      {"an old refusal without its record",
       Error{"Asked for less than 15 minutes ago", ErrorKind::TooSoon},
       "Asked for less than 15 minutes ago", "", "Asked for less than 15 minutes ago"},
  };
  for (const Case& c : cases) {
    // The kind decides this too: the 503 whose message reads "Invalid Session Cookie" must give no
    // step.
    SCOPED_TRACE(c.name);
    // Only a refused session has a step of its own: the others say theirs in the line.
    EXPECT_EQ(nextStep(c.error), c.error.Kind == ErrorKind::SessionRefused ? kCopyAgain : "");
    const Failure plain = failureOf(c.error, {kLabel, kAsked, false});
    EXPECT_EQ(plain.message, c.line);
    EXPECT_EQ(plain.action, c.action);
    // Only the error's detail makes the verbose line longer, so it differs in the one row that has
    // a detail.
    EXPECT_EQ(failureOf(c.error, {kLabel, kAsked, true}).message,
              c.verbose.empty() ? c.line : c.verbose);
    if (!c.cause.empty()) {
      EXPECT_EQ(plain.cause, c.cause);
    }
  }
}

// For a watcher whose state never held the board, a refusal of the board or of the session is a
// mistake in the configuration: it stops, saying what to check. Once the board was had, the same
// answers are passing (or, for the session, its end), and a passing failure stays one either way.
TEST(FailureTable, ARefusalBeforeTheBoardWasEverHeldStops) {
  struct Case {
    std::string name;
    Error error;
    FailureAction held;
    // An empty text also covers the year no event has, which is a Stop both ways with one message.
    std::string neverHeld;  // the stop's line; empty: the same as when held, a Retry
  };
  // Follows a 404 or 403, fresh or held back, because there the board number, the year or the
  // account may be wrong. A refused session gets the advice about the cookie instead.
  const std::string check =
      "; this state never held that board: check --board and --year, and that the session's "
      "account is on it";
  const std::string copy =
      ": copy the session cookie again from a logged-in browser into the session file";
  // The 403 carries the message of a refused session yet expects the advice about the board, as
  // its kind is HttpAnswer. The row held back by a refused session has the same line whether or
  // not the board was held. It is written out all the same, because a filled text is what makes
  // the loop expect a Stop.
  const std::vector<Case> cases = {
      {"404", serviceAnswer("x", 404), FailureAction::Retry,
       "the service answered HTTP 404 Not Found for board 4711 (2026)" + check},
      {"403 with a page", serviceAnswer("Invalid Session Cookie", 403), FailureAction::Retry,
       "the service answered HTTP 403 Forbidden for board 4711 (2026)" + check},
      {"a refused session", Error{"Invalid Session Cookie", ErrorKind::SessionRefused, 200},
       FailureAction::SessionEnded, "Invalid Session Cookie for board 4711 (2026)" + copy},
      {"held back by a 404", heldBackBy(AnswerKind::Status, 404), FailureAction::Retry,
       "the service was asked at 01:08:23 UTC and answered HTTP 404 Not Found for board 4711 "
       "(2026); the next request is allowed at 01:23:24 UTC" +
           check},
      {"held back by a refused session", heldBackBy(AnswerKind::Page, 200), FailureAction::Retry,
       "the service was asked at 01:08:23 UTC and refused the session for board 4711 (2026); the "
       "next request is allowed at 01:23:24 UTC, or at once with the session copied again"},
      {"503 with a page", serviceAnswer("Invalid Session Cookie", 503), FailureAction::Retry, ""},
      {"429", serviceAnswer("x", 429, seconds(60)), FailureAction::Retry, ""},
      {"held back by a 503", heldBackBy(AnswerKind::Status, 503), FailureAction::Retry, ""},
      {"no connection", Error{"Connection refused", ErrorKind::Network}, FailureAction::Retry, ""},
      {"a year no event has", Error{"Invalid Year", ErrorKind::Usage}, FailureAction::Stop, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Failure held = failureOf(c.error, {kLabel, kAsked, false, false});
    // Differs from the call above only in the last flag, which says that the state never held the
    // board.
    const Failure first = failureOf(c.error, {kLabel, kAsked, false, true});
    EXPECT_EQ(held.action, c.held);
    if (c.neverHeld.empty()) {
      EXPECT_EQ(first.action, held.action);
      EXPECT_EQ(first.message, held.message);
    } else {
      EXPECT_EQ(first.action, FailureAction::Stop);
      EXPECT_EQ(first.message, c.neverHeld);
    }
    // The cause tells only what happened, so the advice added for a first run must not leak into
    // it.
    EXPECT_EQ(first.cause, held.cause);
  }
}

// A retry comes 15 minutes after the request, or as much later as the answer's Retry-After asked.
TEST(FailureTable, RetryComesNoSoonerThanTheServiceAsked) {
  const struct {
    Error error;
    // Counted from the instant of the request, not from when the failure is worked out.
    seconds after;
  } cases[] = {
      {serviceAnswer("x", 503), seconds(900)},
      {serviceAnswer("x", 429, seconds(120)), seconds(900)},
      {serviceAnswer("x", 429, seconds(3000)), seconds(3000)},
      {Error{"Connection refused", ErrorKind::Network}, seconds(900)},
  };
  for (const auto& c : cases) {
    // Several rows share the message "x", so the status is added to help tell them apart in a
    // failed run.
    SCOPED_TRACE(c.error.message + " " + std::to_string(c.error.HttpStatus));
    // The later of the two waits wins: 120 seconds gives way to 900, while 3000 stands and gives
    // 01:58:23.250. The instant is compared exactly, with its fraction of a second, unlike the
    // rounded times in the lines.
    EXPECT_EQ(failureOf(c.error, {kLabel, kAsked}).retryAt, kAsked + c.after);
  }
}

// A status without a registered phrase, or one that is no status at all, gives an empty text. The
// failure line then ends at the number, as in "HTTP 599" in the first table.
TEST(ReasonPhrase, NamesTheRegisteredStatuses) {
  EXPECT_EQ(reasonPhrase(404), "Not Found");
  EXPECT_EQ(reasonPhrase(429), "Too Many Requests");
  EXPECT_EQ(reasonPhrase(500), "Internal Server Error");
  EXPECT_EQ(reasonPhrase(308), "Permanent Redirect");
  EXPECT_EQ(reasonPhrase(299), "");
  EXPECT_EQ(reasonPhrase(-1), "");
}

}  // namespace
