#pragma once

// The day view of `kestry show --day D`: each member's two parts of one day, how long after
// the opening, the time between them and what the day scored, in the three formats.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include <kestry/leaderboard.h>
#include <kestry/standings.h>

#include "common/options.h"

namespace kestry::app {

// A member with a star on the day shown.
struct DayRow {
  const std::string* key;
  const Member* member;
  const DayStars* stars;  // the member's stars of the day, with their instants
  const MemberDay* day;   // the same day as the standings place it
};

// The members with a star on `day`, in the view's order: the points of the day descending, then
// the earlier part-2 instant, then the earlier part-1 instant (a missing part counts as later
// than any), then the member key. byDelta: the shortest delta first, and the members without
// both parts after them in that order.
std::vector<DayRow> dayRows(const Leaderboard& board, const Standings& standings, std::int64_t day,
                            bool byDelta);

// Part `part` (0 or 1) of a row as the day's JSON has it: {"at", "elapsed", "position",
// "points"}, or null for a part not earned.
boost::json::value dayPartJson(const DayRow& row, std::size_t part);

// Seconds as "h:mm:ss", the hours going past 24 as they must ("27:03:11"); "-0:05:00" for a
// negative time, a star claimed before its day opened.
std::string clockDuration(std::int64_t seconds);

// clockDuration of a time there is, or nothing for none.
std::string durationOrEmpty(const std::optional<std::int64_t>& seconds);

// `members`: how many the board has, to say how many have no star that day; `opensLater`: the
// day's opening when it had not come yet at the instant shown, to say so instead.
std::string formatDayTable(const std::vector<DayRow>& rows, std::int64_t day, std::size_t members,
                           std::optional<std::chrono::sys_seconds> opensLater = std::nullopt);
std::string formatDayTsv(const std::vector<DayRow>& rows);
// `at`: the instant of a board shown as it stood then, given as "at". The day's opening is that
// of the board's calendar.
std::string formatDayJson(const CommonOptions& common, const Leaderboard& board, std::int64_t day,
                          const std::vector<DayRow>& rows,
                          std::optional<std::chrono::sys_seconds> at);

}  // namespace kestry::app
