/*
 * Queues one summary per local date: each call works out the summary time, and once it is reached
 * builds the messages from the stored board and appends them to the outbox. The date kept in
 * memory ends later calls for that date early. The log line depends on what appendSummary answers.
 */
#include "watch/daily_summary.h"

#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/options.h"
#include "common/output.h"
#include "watch/summary.h"

namespace kestry::app {

DailySummary::DailySummary(State& state, std::string board, std::chrono::minutes at,
                           ChatFormat format, std::string title)
    : state(state), board(std::move(board)), at(at), format(format), title(std::move(title)) {}

StateUse DailySummary::queueIfDue(std::int64_t year) {
  const auto steadyNow = commandClock()->SteadyNow();
  const auto wallNow = commandClock()->WallNow();
  const SummaryTime time = summaryTime(wallNow, at);
  // Set before the early returns, so that next() is current even when nothing is queued.
  nextAt = steadyNow +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(time.next - wallNow);
  if (!time.reached || time.localDate <= queuedDate) {
    return {};
  }
  const auto failed = [](const Error& error) {
    return StateUse::failure("queuing the daily summary failed: " + error.message);
  };
  Result<std::optional<Leaderboard>> stored = state.loadBoard(board, year);
  if (!stored) {
    return failed(stored.error());
  }
  if (!*stored) {
    return {};
  }
  const std::vector<OutboxMessage> entries =
      summaryMessages(**stored, board, year, time.localDate,
                      std::chrono::floor<std::chrono::seconds>(wallNow), format, title);
  Result<bool> queued = state.appendSummary(board, year, time.localDate, entries);
  if (!queued) {
    return failed(queued.error());
  }
  // Also set when appendSummary answers false; after a failure it stays as it was, and the next
  // call tries again.
  queuedDate = time.localDate;
  if (*queued) {
    logLine("queued the daily summary of " + time.localDate + " for " + boardLabel(board, year));
  }
  return {true, std::nullopt};
}

}  // namespace kestry::app
