#pragma once

// The daily summary of --summary-at: when it is due in local time, and what it says (the top 10
// by local score with their rank change over 24 hours, the first three of each part of the last
// day of the board's calendar that opened, and, once the event is over, that it is), as outbox
// messages split at the chat's size limit like announcements.

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kestry/leaderboard.h>

#include "watch/chat_text.h"

namespace kestry::app {

// "09:00" as minutes after local midnight; nothing for any other form.
std::optional<std::chrono::minutes> parseTimeOfDay(std::string_view text);

// Where `now` stands against the day's summary time, in the local time zone (TZ).
struct SummaryTime {
  std::string localDate;                       // "2021-12-10", the local date of `now`
  bool reached = false;                        // the summary time of that date has come
  std::chrono::system_clock::time_point next;  // the next summary time after `now`
};
SummaryTime summaryTime(std::chrono::system_clock::time_point now, std::chrono::minutes at);

// The messages of the summary of `board` at `now`, for `localDate`; its heading names the
// board by `title` when the run follows several (see AnnouncementSettings).
std::vector<OutboxMessage> summaryMessages(const Leaderboard& board, std::string_view boardId,
                                           std::int64_t year, std::string_view localDate,
                                           std::chrono::sys_seconds now, ChatFormat format,
                                           std::string_view title = {});

// The messages of the items of a summary, in order, within the chat's limit.
std::vector<OutboxMessage> messagesOfSummary(std::vector<boost::json::object> items,
                                             std::string_view boardId, std::int64_t year,
                                             ChatFormat format);

// The line of one item of a summary entry.
std::string summaryLine(const boost::json::object& item, ChatFormat format);

}  // namespace kestry::app
