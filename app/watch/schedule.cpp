/*
 * Computes the watcher's timing from instants passed in, never reading a clock itself. One group
 * of functions sets how long failed work waits and when it is due again; the other spreads the
 * polls of several boards over the interval. resumedSchedule supplies the due times and last poll
 * that nextPollTurn chooses from, with pollSpacing giving the gap to keep, and nextWake turns the
 * resulting instants into a sleep.
 */
#include "watch/schedule.h"

#include <algorithm>
#include <cmath>

#include "http_date.h"

namespace kestry::app {

using std::chrono::seconds;

// For the third failure the delay doubles twice, 30 to 120 s; half of it is fixed and a jitter of
// 0.5 adds 30, giving 90 s. The eighth would reach 3840 s and is cut to 3600. The loop stops at
// the cap, so a huge count can't overflow the delay.
seconds backoff(std::int64_t attempts, double jitter) {
  seconds delay = kFirstRetry;
  for (std::int64_t i = 1; i < attempts && delay < kLongestRetry; ++i) {
    delay *= 2;
  }
  delay = std::min(delay, kLongestRetry);
  // std::clamp would let a NaN through to llround, so a jitter that is not finite counts as 1, the
  // full delay.
  const double share = std::isfinite(jitter) ? std::clamp(jitter, 0.0, 1.0) : 1.0;
  const auto half = delay.count() / 2;
  return seconds(half + std::llround(share * static_cast<double>(delay.count() - half)));
}

seconds retryDelay(std::int64_t attempts, double jitter, std::optional<seconds> retryAfter) {
  const seconds own = backoff(attempts, jitter);
  if (!retryAfter) {
    return own;
  }
  // Retry-After can only lengthen the wait: with an own backoff of 20 s, a request for 5 s still
  // waits 20, and one for 7200 s waits 3600.
  return std::max(own, std::min(*retryAfter, kLongestRetry));
}

bool isDue(std::chrono::sys_seconds nextAttemptAt, std::chrono::sys_seconds now) {
  return nextAttemptAt <= now || nextAttemptAt > now + kLongestRetry;
}

std::optional<seconds> parseRetryAfter(std::string_view value, std::chrono::sys_seconds now) {
  // The qualifier is needed: inside this namespace the two-argument function hides the one being
  // called.
  return kestry::parseRetryAfter(value, now, kLongestRetry);
}

std::chrono::milliseconds nextWake(
    std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point nextPoll,
    std::optional<std::chrono::steady_clock::time_point> nextDelivery,
    std::chrono::steady_clock::time_point stateReadyAt) {
  std::chrono::steady_clock::time_point wake = std::max(nextPoll, stateReadyAt);
  if (nextDelivery) {
    wake = std::min(wake, std::max(*nextDelivery, stateReadyAt));
  }
  if (wake <= now) {
    return std::chrono::milliseconds::zero();
  }
  // Rounded up, so that what the wait is for is due once it ends.
  return std::chrono::ceil<std::chrono::milliseconds>(wake - now);
}

std::chrono::milliseconds pollSpacing(std::chrono::seconds every, std::size_t boards) {
  const std::chrono::milliseconds interval = every;
  const auto count = static_cast<std::int64_t>(std::max<std::size_t>(boards, 1));
  // Adds one millisecond when the division leaves a remainder: 900 s over 7 boards gives 128572
  // ms, and seven such gaps are no shorter than the interval.
  return std::chrono::milliseconds(interval.count() / count + (interval.count() % count != 0));
}

std::optional<PollTurn> nextPollTurn(
    const std::vector<std::optional<std::chrono::steady_clock::time_point>>& due,
    std::optional<std::chrono::steady_clock::time_point> lastPoll,
    std::chrono::milliseconds spacing) {
  std::optional<PollTurn> turn;
  for (std::size_t board = 0; board < due.size(); ++board) {
    if (due[board] && (!turn || *due[board] < turn->at)) {
      turn = PollTurn{board, *due[board]};
    }
  }
  if (turn && lastPoll) {
    turn->at = std::max(turn->at, *lastPoll + spacing);
  }
  return turn;
}

PollSchedule resumedSchedule(
    const std::vector<std::optional<std::chrono::system_clock::time_point>>& lastPolls,
    std::chrono::system_clock::time_point wallNow, std::chrono::steady_clock::time_point steadyNow,
    std::chrono::seconds every) {
  PollSchedule schedule;
  schedule.due.reserve(lastPolls.size());
  for (const std::optional<std::chrono::system_clock::time_point>& last : lastPolls) {
    if (!last) {
      // A board never polled is due now but leaves lastPoll alone, as there was no request to keep
      // a distance from.
      schedule.due.emplace_back(steadyNow);
      continue;
    }
    const auto ago = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::max(wallNow - *last, std::chrono::system_clock::duration::zero()));
    const auto polledAt = steadyNow - ago;
    // With an interval of 900 s, a board polled 600 s ago is due in 300 s; one polled 1200 s ago
    // is due now, not in the past.
    schedule.due.emplace_back(std::max(polledAt + every, steadyNow));
    schedule.lastPoll = schedule.lastPoll ? std::max(*schedule.lastPoll, polledAt) : polledAt;
  }
  return schedule;
}

}  // namespace kestry::app
