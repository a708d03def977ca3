/*
 * Works through the outbox from its head: deliverDue repeats next(), which settles an owed
 * removal, heeds a stop request, then reads the head and hands it to deliver(). An entry that went
 * out, or whose payload does not read, is only noted in owedRemoval, and the following step
 * removes it from the state. A step that carries an end stops the loop and becomes the outcome
 * returned. owedRemoval, postponed and lastPost outlive a call, so the next one goes on from them.
 */
#include "watch/deliverer.h"

#include <algorithm>
#include <utility>

#include <kestry/text.h>

#include "common/output.h"
#include "url_place.h"
#include "watch/chat_text.h"
#include "watch/outbox_text.h"
#include "watch/payload.h"

namespace kestry::app {
namespace {

using std::chrono::seconds;

// "#12 (star)", or with several boards "#12 (star, board 123)". Appended piece by piece: g++ 12
// sees a false overlap in "#" + std::to_string.
std::string labelOf(const OutboxEntry& entry, std::string_view kind, bool several) {
  std::string label(1, '#');
  label += std::to_string(entry.seq);
  label += " (";
  label += kind;
  if (several) {
    label += ", board ";
    label += PrintableName(entry.board);
  }
  label += ')';
  return label;
}

// Falls back to a fixed phrase, so that a URL that does not parse is not quoted in the message.
std::string hostOf(const std::string& url) {
  std::optional<UrlPlace> place = placeOf(url);
  return place ? place->host : "the webhook";
}

// What --dry-run does instead of a POST: the message as the chat would show it, then an empty
// line; a failed write is a failed delivery, tried again later like one.
WebhookAnswer printMessage(std::string_view payload) {
  const Result<void> written = writeOutput(textOfPayload(payload) + "\n\n");
  if (!written) {
    return {WebhookAnswer::Outcome::TryLater, 0, std::nullopt, written.error().message};
  }
  return {WebhookAnswer::Outcome::Delivered, 0, std::nullopt, {}};
}

}  // namespace

// shownUrl reads this->settings because the parameter of the same name has been moved from by
// then; settings must therefore stay declared before shownUrl.
Deliverer::Deliverer(State& state, DeliverySettings settings, DeliveryEnvironment environment)
    : state(state),
      settings(std::move(settings)),
      environment(std::move(environment)),
      shownUrl(this->settings.toStandardOutput ? "standard output"
                                               : redactedUrl(this->settings.notifyUrl)) {}

// Carries the distance from now over to the steady clock: an instant 10 s ahead by the wall clock
// becomes steadyNow() + 10 s. A wall clock step afterwards does not move a point already returned.
std::chrono::steady_clock::time_point Deliverer::steadyAt(
    std::chrono::system_clock::time_point wall) const {
  return environment.steadyNow() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       wall - environment.wallNow());
}

namespace {

DeliveryOutcome stateFailed(std::string what, const Error& error) {
  return {DeliveryOutcome::Kind::Waiting,
          std::nullopt,
          {},
          StateUse::failure(std::move(what) + ": " + error.message)};
}

}  // namespace

// The backoff a failed record left in memory counts as if it had been written.
void Deliverer::withMemory(OutboxEntry& entry) const {
  // Taking the larger values means memory can only lengthen a wait: with 2 attempts in the state
  // and 3 in memory, the next failure counts as attempt 4. The seq must match, or one entry's
  // backoff would hold up another.
  if (postponed && postponed->seq == entry.seq) {
    entry.attempts = std::max(entry.attempts, postponed->attempts);
    entry.nextAttemptAt = std::max(entry.nextAttemptAt, postponed->nextAttemptAt);
  }
}

DeliveryOutcome Deliverer::deliverDue() {
  bool wrote = false;
  for (;;) {
    Step step = next();
    // Gathered over the steps, since the last one often wrote nothing: a removal followed by an
    // empty outbox still reports a write.
    wrote = wrote || step.wrote;
    if (step.end) {
      step.end->state.wrote = step.end->state.wrote || wrote;
      return std::move(*step.end);
    }
  }
}

Deliverer::Step Deliverer::next() {
  // Before a stop signal is heeded: an entry that is out and not removed would go out again.
  if (owedRemoval) {
    return removeOwed();
  }
  if (environment.interrupted && environment.interrupted()) {
    return {DeliveryOutcome{DeliveryOutcome::Kind::Interrupted, std::nullopt, {}, {}}};
  }
  Result<std::optional<OutboxEntry>> head = state.head(settings.boards);
  if (!head) {
    return {stateFailed("reading the outbox failed", head.error())};
  }
  if (!*head) {
    return {DeliveryOutcome{DeliveryOutcome::Kind::Idle, std::nullopt, {}, {}}};
  }
  return deliver(std::move(**head));
}

Deliverer::Step Deliverer::removeOwed() {
  if (Result<void> removed = state.remove(*owedRemoval); !removed) {
    std::string what = "removing #";
    what += std::to_string(*owedRemoval);
    what += " from the outbox failed (it is not posted again meanwhile)";
    return {stateFailed(std::move(what), removed.error())};
  }
  // Cleared only once the state has taken the removal; until then each call ends in removeOwed()
  // and posts nothing.
  owedRemoval.reset();
  return {std::nullopt, true};
}

Deliverer::Step Deliverer::deliver(OutboxEntry entry) {
  withMemory(entry);
  const auto now = std::chrono::floor<seconds>(environment.wallNow());
  // Only the head is looked at, so its backoff also holds entries behind it that are due
  // themselves.
  if (!isDue(entry.nextAttemptAt, now)) {
    return {DeliveryOutcome{DeliveryOutcome::Kind::Idle, steadyAt(entry.nextAttemptAt), {}, {}}};
  }
  // With a spacing of 1000 ms and a POST begun 400 ms ago, the outcome is Paced and wakes in 600
  // ms.
  if (lastPost && environment.steadyNow() < *lastPost + settings.spacing) {
    return {DeliveryOutcome{DeliveryOutcome::Kind::Paced, *lastPost + settings.spacing, {}, {}}};
  }
  const std::string label = labelOf(entry, entry.kind, settings.boards.size() > 1);
  if (Result<void> readable = checkPayload(entry.payload); !readable) {
    // Running out of memory says nothing about the payload, so the entry is kept and retried
    // instead of dropped.
    if (readable.error().Kind == ErrorKind::OutOfMemory) {
      return postponeAfterFailure(entry, label, readable.error().message, std::nullopt);
    }
    // It could never be delivered and would hold up everything behind it.
    logLine("dropped " + label + ": " + readable.error().message);
    owedRemoval = entry.seq;
    return {};
  }
  // Noted before sending, so the spacing runs from start to start and counts failed attempts too;
  // printed messages are paced alike.
  lastPost = environment.steadyNow();
  WebhookAnswer answer = settings.toStandardOutput
                             ? printMessage(entry.payload)
                             : postJson(settings.notifyUrl, entry.payload, settings.userAgent,
                                        environment.interrupted);
  switch (answer.outcome) {
    case WebhookAnswer::Outcome::Delivered:
      logLine("delivered " + label + " to " + shownUrl);
      postponed.reset();
      owedRemoval = entry.seq;
      return {};
    case WebhookAnswer::Outcome::Interrupted:
      // Not counted as a failure: attempts and the next attempt time stay as they were.
      return {DeliveryOutcome{DeliveryOutcome::Kind::Interrupted, std::nullopt, {}, {}}};
    case WebhookAnswer::Outcome::Refused:
      // Nothing is postponed here: the entry stays at the head and still due, so a later call
      // posts it again.
      return {refuse(answer, label)};
    case WebhookAnswer::Outcome::TryLater:
      break;
  }
  std::optional<seconds> asked;
  if (answer.retryAfter) {
    asked = parseRetryAfter(*answer.retryAfter, now);
  }
  return postponeAfterFailure(entry, label, answer.reason, asked);
}

Deliverer::Step Deliverer::postponeAfterFailure(const OutboxEntry& entry, const std::string& label,
                                                const std::string& reason,
                                                std::optional<seconds> asked) {
  // Read afresh, as the POST may have taken a while and the delay counts from its failure.
  const auto now = std::chrono::floor<seconds>(environment.wallNow());
  const std::int64_t attempts = entry.attempts + 1;
  const seconds delay = retryDelay(attempts, environment.jitter(), asked);
  // Held in memory before the write is tried and dropped once it succeeds; if it fails,
  // withMemory() applies these values to the entry when it is read again.
  postponed = Postponed{entry.seq, attempts, now + delay};
  logLine("delivery of " + label + " to " + shownUrl + " failed (attempt " +
          std::to_string(attempts) + "): " + reason + "; next attempt in " +
          std::to_string(delay.count()) + " s");
  DeliveryOutcome waiting{DeliveryOutcome::Kind::Waiting, steadyAt(now + delay), {}, {}};
  if (Result<void> recorded = state.postpone(entry.seq, attempts, now + delay); !recorded) {
    // The wait holds all the same, from memory, and the state waits its own backoff.
    waiting.state = stateFailed("recording the failure failed", recorded.error()).state;
    return {std::move(waiting)};
  }
  postponed.reset();
  waiting.state.wrote = true;
  return {std::move(waiting)};
}

DeliveryOutcome Deliverer::refuse(const WebhookAnswer& answer, const std::string& label) {
  logLine("delivery of " + label + " to " + shownUrl + " refused: " + answer.reason);
  std::string kept = "are kept and go out once it accepts them";
  std::string count = "the announcements";
  // A failed count only leaves the general wording. One pending entry gives "1 announcement is
  // kept and goes out once it accepts it", three give "3 announcements are kept and go out once it
  // accepts them".
  if (Result<std::int64_t> pending = state.pending(settings.boards); pending) {
    count = plural(*pending, "announcement", "announcements");
    if (*pending == 1) {
      kept = "is kept and goes out once it accepts it";
    }
  }
  return {DeliveryOutcome::Kind::Refused,
          std::nullopt,
          "the webhook refused the announcement (HTTP " + std::to_string(answer.status) + " from " +
              hostOf(settings.notifyUrl) + "); " + count + " " + kept,
          {}};
}

}  // namespace kestry::app
