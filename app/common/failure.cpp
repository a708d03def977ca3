/*
 * Turns an Error met while getting a board into a Failure: what to do next, a message, a cause and
 * the instant of the next try. failureOf is the way in: refusedBy first sorts the error into a
 * refused board, a refused session or neither, and that, together with whether the board was ever
 * held, decides the action and the wording. The other helpers build the sentences, from the error
 * itself or from the record of an earlier answer that a TooSoon error may carry. Nothing is kept
 * between calls, so the same error and context give the same result.
 */
#include "common/failure.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "common/board_feed.h"
#include "utc_text.h"

namespace kestry::app {

// Gives an empty view for a status not in the table, which statusText takes as the sign to print
// the number alone. The views point at string literals, so they stay valid after the call.
std::string_view reasonPhrase(int status) {
  // The phrases of the HTTP semantics' status code registry.
  static constexpr std::array<std::pair<int, std::string_view>, 47> kPhrases = {{
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
  }};
  const auto* found = std::ranges::find(kPhrases, status, &std::pair<int, std::string_view>::first);
  return found == kPhrases.end() ? std::string_view() : found->second;
}

namespace {

// Taken from BoardFeed, so that the waits worked out here follow the feed's interval when it
// changes.
constexpr std::chrono::seconds kFetchInterval = BoardFeed::kServiceInterval;
constexpr char kCopyTheSession[] =
    "copy the session cookie again from a logged-in browser into the session file";
constexpr char kCheckTheBoard[] =
    "this state never held that board: check --board and --year, and that the session's "
    "account is on it";

// "HTTP 404 Not Found", or "HTTP 599" for a status without a registered phrase.
std::string statusText(int status) {
  std::string text = "HTTP " + std::to_string(status);
  if (const std::string_view phrase = reasonPhrase(status); !phrase.empty()) {
    text += ' ';
    text += phrase;
  }
  return text;
}

// An HttpAnswer error with status 0 does not count, so no text here says "HTTP 0"; such an error
// is told by its own message instead.
bool isServiceAnswer(const Error& error) {
  return error.Kind == ErrorKind::HttpAnswer && error.HttpStatus != 0;
}

// Whole seconds, rounded down for an instant that has passed and up for one to wait for: a request
// allowed at 12:00:00.4 is shown as 12:00:01, so nobody who goes by the text comes too early.
std::string utcClock(std::chrono::system_clock::time_point at, bool roundUp) {
  const auto seconds = roundUp ? std::chrono::ceil<std::chrono::seconds>(at)
                               : std::chrono::floor<std::chrono::seconds>(at);
  return utcTimeOfDay(seconds) + " UTC";
}

// " for board 4711 (2026)", or nothing without a label.
std::string forBoard(std::string_view label) {
  return label.empty() ? std::string() : " for " + std::string(label);
}

// Tells a TooSoon error from the remembered answer alone. An empty label leaves the board out,
// which is how causeOf calls it.
std::string heldBack(const AnswerRecord& last, std::string_view label) {
  const std::string asked = "the service was asked at " + utcClock(last.AskedAt, false);
  const std::string next = "; the next request is allowed at " + utcClock(last.NextRequestAt, true);
  switch (last.Kind) {
    case AnswerKind::Board:
    case AnswerKind::Status:
      return asked + " and answered " + statusText(last.HttpStatus) + forBoard(label) + next;
    case AnswerKind::Page:
      return asked + " and refused the session" + forBoard(label) + next +
             ", or at once with the session copied again";
    case AnswerKind::NotABoard:
      return asked + " and answered " + statusText(last.HttpStatus) +
             " with a body that does not decode" + forBoard(label) + next;
    case AnswerKind::Broken:
      return asked + " and its answer broke off" + forBoard(label) + next;
    // Leaves the switch for the closing return, which speaks of a request whose answer was never
    // recorded.
    case AnswerKind::Unknown:
      break;
  }
  return asked + forBoard(label) + " by a run that ended before the answer" + next;
}

// The failure without the board's label. A TooSoon error with no remembered answer falls through
// to its own message.
std::string causeOf(const Error& error) {
  if (error.Kind == ErrorKind::TooSoon && error.LastAnswer) {
    return heldBack(*error.LastAnswer, {});
  }
  if (isServiceAnswer(error)) {
    return "the service answered " + statusText(error.HttpStatus);
  }
  if (error.Kind == ErrorKind::SessionRefused) {
    return error.message + " (" + std::string(nextStep(error)) + ")";
  }
  return error.message;
}

// The wait the message names: 15 minutes, or as much longer as the answer's Retry-After asked.
std::chrono::seconds answeredWait(const Error& error) {
  // Retry-After can only lengthen the wait: with an interval of 900 seconds, 60 gives 900 and 3600
  // gives 3600.
  return std::max(kFetchInterval, error.RetryAfter.value_or(kFetchInterval));
}

std::string messageOf(const Error& error, std::string_view label, bool verbose) {
  if (error.Kind == ErrorKind::TooSoon && error.LastAnswer) {
    return heldBack(*error.LastAnswer, label);
  }
  if (!isServiceAnswer(error)) {
    return causeOf(error);
  }
  // Rounded up so that the message never promises a try too early: 901 seconds reads as 16
  // minutes.
  const auto minutes = std::chrono::ceil<std::chrono::minutes>(answeredWait(error)).count();
  std::string text = causeOf(error) + forBoard(label) + "; it is tried again after " +
                     std::to_string(minutes) + " minutes";
  if (verbose && !error.Detail.empty()) {
    text += " (its body: " + error.Detail + ")";
  }
  return text;
}

// What an answer, or the one the disk cache remembers, refuses from the start.
enum class Refused : std::uint8_t { Nothing, Board, Session };

// Looks through a TooSoon error to the answer it remembers, so that a refusal counts the same
// whether it came just now or was recorded earlier. Remembered kinds other than Page and Status
// leave the status at 0, which refuses nothing.
Refused refusedBy(const Error& error) {
  if (error.Kind == ErrorKind::SessionRefused) {
    return Refused::Session;
  }
  int status = isServiceAnswer(error) ? error.HttpStatus : 0;
  if (error.Kind == ErrorKind::TooSoon && error.LastAnswer) {
    if (error.LastAnswer->Kind == AnswerKind::Page) {
      return Refused::Session;
    }
    if (error.LastAnswer->Kind == AnswerKind::Status) {
      status = error.LastAnswer->HttpStatus;
    }
  }
  return status == 404 || status == 403 ? Refused::Board : Refused::Nothing;
}

// The line of a stop for a board never held: what the service said, and what to check.
std::string neverHeldMessage(const Error& error, Refused refused, std::string_view label) {
  if (error.Kind == ErrorKind::TooSoon && error.LastAnswer) {
    // A refused session's record names the way out already.
    const std::string said = heldBack(*error.LastAnswer, label);
    return refused == Refused::Session ? said : said + "; " + kCheckTheBoard;
  }
  if (refused == Refused::Session) {
    return error.message + forBoard(label) + ": " + kCopyTheSession;
  }
  return causeOf(error) + forBoard(label) + "; " + kCheckTheBoard;
}

// The check for a board never held has to come first: without it a 404 would end in Retry and a
// refused session in SessionEnded. Once the board has been held, the error's kind alone decides,
// so a 404 is then retried.
FailureAction actionOf(const Error& error, Refused refused, bool neverHeld) {
  if (refused != Refused::Nothing && neverHeld) {
    return FailureAction::Stop;
  }
  switch (error.Kind) {
    case ErrorKind::SessionRefused:
      return FailureAction::SessionEnded;
    case ErrorKind::Usage:
      return FailureAction::Stop;
    case ErrorKind::Interrupted:
      return FailureAction::Interrupted;
    default:
      return FailureAction::Retry;
  }
}

}  // namespace

std::string_view nextStep(const Error& error) {
  return error.Kind == ErrorKind::SessionRefused ? kCopyTheSession : std::string_view();
}

// The same two conditions under which messageOf puts the label into its text; a change to one
// needs the other.
bool failureNamesBoard(const Error& error) {
  return (error.Kind == ErrorKind::TooSoon && error.LastAnswer) || isServiceAnswer(error);
}

Failure failureOf(const Error& error, const FailureContext& context) {
  const Refused refused = refusedBy(error);
  Failure failure;
  failure.action = actionOf(error, refused, context.neverHeld);
  // The same test that makes actionOf choose Stop, so that the advice on what to check goes with a
  // stop and the promise of another try does not.
  failure.message = refused != Refused::Nothing && context.neverHeld
                        ? neverHeldMessage(error, refused, context.label)
                        : messageOf(error, context.label, context.verbose);
  failure.cause = causeOf(error);
  // Filled in whatever the action is. For a service answer it uses the wait that messageOf names,
  // so a Retry-After of 3600 seconds gives "60 minutes" in the text and an instant one hour after
  // context.at.
  failure.retryAt = context.at + (isServiceAnswer(error) ? answeredWait(error) : kFetchInterval);
  return failure;
}

}  // namespace kestry::app
