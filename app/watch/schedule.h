#pragma once

// When the watcher does what: pure functions of the instants, attempts and answers they are
// given, so that they can be tested as tables without any process, clock or file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestry::app {

// A failed delivery, or a state file that could not be used, waits 30 s, doubling with each
// failure up to an hour.
constexpr std::chrono::seconds kFirstRetry{30};
constexpr std::chrono::seconds kLongestRetry{60 * 60};

// The wait after the `attempts`-th failure in a row (1 for the first): the doubled delay, capped,
// then spread over its upper half by `jitter` (0 to 1), so that watchers failing together do
// not retry together. Never less than 15 s.
std::chrono::seconds backoff(std::int64_t attempts, double jitter);

// The wait before the next attempt of a delivery that failed: the backoff, or what the
// webhook's Retry-After asked for when that is longer, never beyond the longest backoff.
std::chrono::seconds retryDelay(std::int64_t attempts, double jitter,
                                std::optional<std::chrono::seconds> retryAfter);

// Whether an entry whose next attempt was set for `nextAttemptAt` may go out at `now`. A time
// further off than the longest backoff means the wall clock went back since it was set: the
// entry is due rather than stuck.
bool isDue(std::chrono::sys_seconds nextAttemptAt, std::chrono::sys_seconds now);

// A Retry-After header's value as the wait it asks for at `now`: delta seconds ("120") or an
// HTTP date (IMF-fixdate, and the obsolete RFC 850 and asctime forms), capped at the longest
// backoff; a date gone by is zero. Nothing for a value of any other form.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value,
                                                    std::chrono::sys_seconds now);

// How long the watcher sleeps at `now`: until the next poll or the next delivery, whichever
// comes first, but neither before the state file may be touched again (`stateReadyAt`, after a
// failure of it). Zero when something is due already.
std::chrono::milliseconds nextWake(
    std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point nextPoll,
    std::optional<std::chrono::steady_clock::time_point> nextDelivery,
    std::chrono::steady_clock::time_point stateReadyAt);

// The least time between two polls of a run following `boards` boards, each every `every`:
// every/boards, rounded up, so that each board's turn comes round no sooner than `every`.
std::chrono::milliseconds pollSpacing(std::chrono::seconds every, std::size_t boards);

// The next poll of a run: which board, and when.
struct PollTurn {
  std::size_t board = 0;
  std::chrono::steady_clock::time_point at;
};

// The board whose own next poll (`due`, nothing for a board no longer polled) comes first, the
// first of them on a tie, at that time but not within `spacing` of the last poll of any board
// (`lastPoll`): the boards' requests are spread over the interval, never a burst, whatever
// restart or failure moved their own times. Nothing when no board is polled any more.
std::optional<PollTurn> nextPollTurn(
    const std::vector<std::optional<std::chrono::steady_clock::time_point>>& due,
    std::optional<std::chrono::steady_clock::time_point> lastPoll,
    std::chrono::milliseconds spacing);

// Where a run's polls stand: each board's own next poll (none once it is no longer polled), and
// when the last poll of any board began.
struct PollSchedule {
  std::vector<std::optional<std::chrono::steady_clock::time_point>> due;
  std::optional<std::chrono::steady_clock::time_point> lastPoll;
};

// The schedule of a run that starts at `steadyNow` (`wallNow`), from when each board was last
// polled by the runs before (`lastPolls`, on the wall clock, nothing for a board never polled):
// each board due `every` after its last poll, or at once if never polled or polled longer ago,
// and the last of them as the last poll, so that nextPollTurn keeps the spacing a run before
// kept. A poll "later" than `wallNow` (the wall clock went back) counts as one just now.
PollSchedule resumedSchedule(
    const std::vector<std::optional<std::chrono::system_clock::time_point>>& lastPolls,
    std::chrono::system_clock::time_point wallNow, std::chrono::steady_clock::time_point steadyNow,
    std::chrono::seconds every);

// What one step of the watcher did to the state file, for the one owner of its backoff: whether
// a write went through, and the failure that ended the step, if one did.
struct StateUse {
  struct Failed {
    std::string what;   // "removing #3 from the outbox failed: state file: database is full"
    std::string after;  // what the log line says after the wait, if anything
  };
  bool wrote = false;
  std::optional<Failed> failed;

  static StateUse failure(std::string what, std::string after = {}) {
    return {false, Failed{std::move(what), std::move(after)}};
  }
};

// After a failure of the state file, nothing touches it again before the capped backoff has
// passed, however many steps want it; the first write that succeeds since ends the backoff (a
// full disk still reads).
class StateBackoff {
 public:
  // Whether the state may be used at `now`.
  [[nodiscard]] bool ready(std::chrono::steady_clock::time_point now) const {
    return now >= readyAt;
  }
  [[nodiscard]] std::chrono::steady_clock::time_point until() const { return readyAt; }
  // Records a failure at `now`; returns the wait it imposes.
  std::chrono::seconds failed(std::chrono::steady_clock::time_point now, double jitter) {
    const std::chrono::seconds wait = backoff(++failures, jitter);
    readyAt = now + wait;
    return wait;
  }
  void succeeded() { failures = 0; }

 private:
  std::int64_t failures = 0;
  std::chrono::steady_clock::time_point readyAt = std::chrono::steady_clock::time_point::min();
};

}  // namespace kestry::app
