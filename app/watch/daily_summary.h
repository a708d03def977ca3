#pragma once

// When the watcher queues the daily summary of --summary-at: once its local time has come on a
// date, and only for a date later than the last one queued, across restarts, zone changes and
// clock steps too.

#include <chrono>
#include <cstdint>
#include <string>

#include "watch/chat_text.h"
#include "watch/schedule.h"
#include "watch/state.h"

namespace kestry::app {

class DailySummary {
 public:
  // `title`: the board's name in the chat, with several boards (AnnouncementSettings).
  DailySummary(State& state, std::string board, std::chrono::minutes at, ChatFormat format,
               std::string title = {});

  // Queues the summary of the board of `year` when it is due: logged. The summary waits while
  // the state holds no board of that year; the next poll's turn tries again.
  StateUse queueIfDue(std::int64_t year);

  // The next summary time after the last look, by the steady clock.
  [[nodiscard]] std::chrono::steady_clock::time_point next() const { return nextAt; }

 private:
  State& state;
  std::string board;
  std::chrono::minutes at;
  ChatFormat format;
  std::string title;
  std::chrono::steady_clock::time_point nextAt = std::chrono::steady_clock::time_point::max();
  std::string queuedDate;  // the last local date this process found queued ("" before any)
};

}  // namespace kestry::app
