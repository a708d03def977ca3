#pragma once

// The watcher's deliveries: the outbox's oldest entry posted to the webhook as it was queued, and
// recorded, one entry after the other. What the state file could not record is kept in memory
// until it can: a delivered entry is never posted again by this process, and a failure's
// backoff holds even when it could not be written. What came of the deliveries is returned,
// the state file's part in it too, for the watcher to act on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "watch/notify.h"
#include "watch/schedule.h"
#include "watch/state.h"

namespace kestry::app {

// Where and how the deliveries go.
struct DeliverySettings {
  std::vector<std::string> boards;  // one outbox for all of them, in the order they were queued
  std::string notifyUrl;            // a secret: only its scheme and host are ever shown
  // --dry-run: each message is printed on standard output instead of being posted.
  bool toStandardOutput = false;
  std::string userAgent;
  // The least time from one POST to the next (--max-rate): chats refuse faster posting.
  std::chrono::milliseconds spacing{1000};
};

// What a call of deliverDue came to.
struct DeliveryOutcome {
  enum class Kind : std::uint8_t {
    Idle,         // nothing is due; wakeAt: when the next entry is, if any waits
    Paced,        // an entry is due but the rate holds it; wakeAt: when it may go
    Waiting,      // a delivery or the state failed; wakeAt: when to try again, if known
    Refused,      // the webhook refuses the head entry for good; message says so
    Interrupted,  // a stop signal is pending; the entry in flight stays queued
  };
  Kind kind = Kind::Idle;
  std::optional<std::chrono::steady_clock::time_point> wakeAt;
  std::string message;
  StateUse state;  // what the deliveries did to the state file
};

// The instants, the randomness and the stop request the deliverer works with.
struct DeliveryEnvironment {
  std::function<std::chrono::system_clock::time_point()> wallNow;
  std::function<std::chrono::steady_clock::time_point()> steadyNow;
  std::function<double()> jitter;  // 0 to 1
  std::function<bool()> interrupted;
};

class Deliverer {
 public:
  Deliverer(State& state, DeliverySettings settings, DeliveryEnvironment environment);

  // Delivers the entries that are due, oldest first, and stops at the first that does not go
  // out: no entry ever goes out before the one in front of it.
  DeliveryOutcome deliverDue();

 private:
  // A failure's next attempt that the state file could not record.
  struct Postponed {
    std::int64_t seq = 0;
    std::int64_t attempts = 0;
    std::chrono::sys_seconds nextAttemptAt{};
  };
  // One step of deliverDue: the outcome that ends it, or none to go on with the next entry; and
  // whether the state file took a write.
  struct Step {
    std::optional<DeliveryOutcome> end;
    bool wrote = false;
  };

  Step next();
  Step removeOwed();
  Step deliver(OutboxEntry entry);
  Step postponeAfterFailure(const OutboxEntry& entry, const std::string& label,
                            const std::string& reason, std::optional<std::chrono::seconds> asked);
  DeliveryOutcome refuse(const WebhookAnswer& answer, const std::string& label);
  void withMemory(OutboxEntry& entry) const;
  [[nodiscard]] std::chrono::steady_clock::time_point steadyAt(
      std::chrono::system_clock::time_point wall) const;

  State& state;
  DeliverySettings settings;
  DeliveryEnvironment environment;
  std::string shownUrl;
  // What the state file has not recorded yet. An entry that is out (or that cannot ever be
  // rendered) whose removal failed: only the removal is tried again.
  std::optional<std::int64_t> owedRemoval;
  std::optional<Postponed> postponed;
  // When the last POST of this process began, by the steady clock.
  std::optional<std::chrono::steady_clock::time_point> lastPost;
};

}  // namespace kestry::app
