#include "watch/deliverer.h"

#include <algorithm>
#include <utility>

#include "common/output.h"
#include "url_place.h"
#include "watch/chat_text.h"
#include "watch/payload.h"

namespace kestry::app {
namespace {

using std::chrono::seconds;

// "#12 (star)". Appended piece by piece: g++ 12 sees a false overlap in "#" + std::to_string.
std::string labelOf(const OutboxEntry& entry, std::string_view kind) {
  std::string label(1, '#');
  label += std::to_string(entry.seq);
  label += " (";
  label += kind;
  label += ')';
  return label;
}

std::string hostOf(const std::string& url) {
  std::optional<UrlPlace> place = placeOf(url);
  return place ? place->host : "the webhook";
}

}  // namespace

Deliverer::Deliverer(State& state, StateBackoff& stateBackoff, DeliverySettings settings,
                     DeliveryEnvironment environment)
    : state(state),
      stateBackoff(stateBackoff),
      settings(std::move(settings)),
      environment(std::move(environment)),
      shownUrl(redactedUrl(this->settings.notifyUrl)) {}

std::chrono::steady_clock::time_point Deliverer::steadyAt(
    std::chrono::system_clock::time_point wall) const {
  return environment.steadyNow() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       wall - environment.wallNow());
}

DeliveryOutcome Deliverer::stateFailed(const std::string& what, const Error& error) {
  const seconds wait = stateBackoff.failed(environment.steadyNow(), environment.jitter());
  logLine(what + ": " + error.message + "; the state file is left alone for " +
          std::to_string(wait.count()) + " s");
  return {DeliveryOutcome::Kind::Waiting, stateBackoff.until(), {}};
}

// The backoff a failed record left in memory counts as if it had been written.
void Deliverer::withMemory(OutboxEntry& entry) const {
  if (postponed && postponed->seq == entry.seq) {
    entry.attempts = std::max(entry.attempts, postponed->attempts);
    entry.nextAttemptAt = std::max(entry.nextAttemptAt, postponed->nextAttemptAt);
  }
}

Deliverer::Step Deliverer::finishRemoval(DeliveryOutcome& outcome) {
  if (Result<void> removed = state.remove(*toRemove); !removed) {
    std::string what = "removing #";
    what += std::to_string(*toRemove);
    what += " from the outbox failed (it is not posted again meanwhile)";
    outcome = stateFailed(what, removed.error());
    return Step::Stop;
  }
  toRemove.reset();
  stateBackoff.succeeded();
  return Step::Next;
}

DeliveryOutcome Deliverer::deliverDue() {
  for (;;) {
    if (!stateBackoff.ready(environment.steadyNow())) {
      return {DeliveryOutcome::Kind::Waiting, stateBackoff.until(), {}};
    }
    DeliveryOutcome outcome;
    // Before a stop signal is heeded: an entry that is out and not removed would go out again.
    if (toRemove && finishRemoval(outcome) == Step::Stop) {
      return outcome;
    }
    if (environment.interrupted && environment.interrupted()) {
      return {DeliveryOutcome::Kind::Interrupted, std::nullopt, {}};
    }
    Result<std::optional<OutboxEntry>> head = state.head(settings.board);
    if (!head) {
      return stateFailed("reading the outbox failed", head.error());
    }
    if (!*head) {
      return {DeliveryOutcome::Kind::Idle, std::nullopt, {}};
    }
    if (deliver(std::move(**head), outcome) == Step::Stop) {
      return outcome;
    }
  }
}

Deliverer::Step Deliverer::deliver(OutboxEntry entry, DeliveryOutcome& outcome) {
  withMemory(entry);
  const auto now = std::chrono::floor<seconds>(environment.wallNow());
  if (!isDue(entry.nextAttemptAt, now)) {
    outcome = {DeliveryOutcome::Kind::Idle, steadyAt(entry.nextAttemptAt), {}};
    return Step::Stop;
  }
  if (lastPost && environment.steadyNow() < *lastPost + settings.spacing) {
    outcome = {DeliveryOutcome::Kind::Paced, *lastPost + settings.spacing, {}};
    return Step::Stop;
  }
  // One reading of the entry gives both, under the guard against running out of memory.
  RenderedEntry rendered = renderEntry(entry.payload, settings.format);
  const std::string label = labelOf(entry, rendered.kind);
  Result<std::string>& body = rendered.body;
  if (!body && body.error().Kind == ErrorKind::OutOfMemory) {
    return postponeAfterFailure(entry, label, body.error().message, std::nullopt, outcome);
  }
  if (!body) {
    // It could never be delivered and would hold up everything behind it.
    logLine("dropped " + label + ": " + body.error().message);
    toRemove = entry.seq;
    return Step::Next;
  }
  lastPost = environment.steadyNow();
  WebhookAnswer answer =
      postJson(settings.notifyUrl, *body, settings.userAgent, environment.interrupted);
  switch (answer.outcome) {
    case WebhookAnswer::Outcome::Delivered:
      logLine("delivered " + label + " to " + shownUrl);
      postponed.reset();
      toRemove = entry.seq;
      return Step::Next;
    case WebhookAnswer::Outcome::Interrupted:
      outcome = {DeliveryOutcome::Kind::Interrupted, std::nullopt, {}};
      return Step::Stop;
    case WebhookAnswer::Outcome::Refused:
      return refuse(answer, label, outcome);
    case WebhookAnswer::Outcome::TryLater:
      break;
  }
  std::optional<seconds> asked;
  if (answer.retryAfter) {
    asked = parseRetryAfter(*answer.retryAfter, now);
  }
  return postponeAfterFailure(entry, label, answer.reason, asked, outcome);
}

Deliverer::Step Deliverer::postponeAfterFailure(const OutboxEntry& entry, const std::string& label,
                                                const std::string& reason,
                                                std::optional<seconds> asked,
                                                DeliveryOutcome& outcome) {
  const auto now = std::chrono::floor<seconds>(environment.wallNow());
  const std::int64_t attempts = entry.attempts + 1;
  const seconds delay = retryDelay(attempts, environment.jitter(), asked);
  postponed = Postponed{entry.seq, attempts, now + delay};
  logLine("delivery of " + label + " to " + shownUrl + " failed (attempt " +
          std::to_string(attempts) + "): " + reason + "; next attempt in " +
          std::to_string(delay.count()) + " s");
  outcome = {DeliveryOutcome::Kind::Waiting, steadyAt(now + delay), {}};
  if (Result<void> recorded = state.postpone(entry.seq, attempts, now + delay); !recorded) {
    // The wait holds all the same, from memory, and the state waits its own backoff.
    const DeliveryOutcome blocked = stateFailed("recording the failure failed", recorded.error());
    outcome.wakeAt = std::max(*outcome.wakeAt, *blocked.wakeAt);
    return Step::Stop;
  }
  stateBackoff.succeeded();
  postponed.reset();
  return Step::Stop;
}

Deliverer::Step Deliverer::refuse(const WebhookAnswer& answer, const std::string& label,
                                  DeliveryOutcome& outcome) {
  logLine("delivery of " + label + " to " + shownUrl + " refused: " + answer.reason);
  std::string kept = "are kept and go out once it accepts them";
  std::string count = "the announcements";
  if (Result<std::int64_t> pending = state.pending(settings.board); pending) {
    count = plural(*pending, "announcement", "announcements");
    if (*pending == 1) {
      kept = "is kept and goes out once it accepts it";
    }
  }
  outcome = {DeliveryOutcome::Kind::Refused, std::nullopt,
             "the webhook refused the announcement (HTTP " + std::to_string(answer.status) +
                 " from " + hostOf(settings.notifyUrl) + "); " + count + " " + kept};
  return Step::Stop;
}

}  // namespace kestry::app
