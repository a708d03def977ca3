#pragma once

// What the pages of `kestry serve` show of a board, worked out once per board: the ranked rows,
// each day's standings, and the JSON documents, in the orders and forms of `kestry show`.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <kestry/calendar.h>
#include <kestry/leaderboard.h>

#include "common/options.h"

namespace kestry::app {

struct RankedLine {
  std::string key;
  std::string name;  // as shown: control characters replaced, anonymous members named
  std::int64_t rank = 0;
  std::int64_t rankChange = 0;  // over 24 hours; positive: climbed
  std::int64_t score = 0;       // the service's
  std::int64_t stars = 0;
  std::optional<std::int64_t> computedScore;
  std::vector<int> cells;  // parts earned, day 1 to gridDays
};

struct RankedPage {
  std::int64_t gridDays = 0;
  std::vector<RankedLine> rows;
};

struct DayLine {
  std::string key;
  std::string name;
  std::int64_t position = 0;
  std::string part1;  // time from the day's opening, h:mm:ss; empty for a part not earned
  std::string part2;
  std::string delta;
  std::int64_t points = 0;
};

struct DayPage {
  std::int64_t day = 0;
  std::optional<std::chrono::sys_seconds> opensAt;
  bool opened = true;  // by the instant of the views; a day without an opening counts as opened
  std::vector<DayLine> rows;
  std::int64_t absent = 0;  // members without a star that day
};

// One day of the event's calendar at an instant.
struct CalendarDay {
  std::int64_t day = 0;
  std::optional<std::chrono::sys_seconds> opensAt;
  bool opened = true;
};

// The days the pages have, 1 to the calendar's last, at an instant: which have opened, the last
// of those, and the next to open while the event runs (what the pages count down to, and when
// they must be made again).
struct CalendarView {
  std::vector<CalendarDay> days;
  std::optional<std::int64_t> latest;
  std::optional<CalendarDay> next;
};
CalendarView calendarView(const Calendar& calendar, std::chrono::sys_seconds now);

struct BoardViews {
  CalendarView calendar;  // the board's own
  RankedPage board;
  std::vector<DayPage> days;  // the calendar's days, from day 1
  std::optional<DayPage> latestDay;
  std::string boardJson;  // what `kestry show --format json` prints
  std::string timelineJson;
  std::vector<std::string> dayJson;  // what `kestry show --day D --format json` prints
};

// The views of `board` at `now`, which decides the days that have opened.
BoardViews makeBoardViews(const CommonOptions& common, const Leaderboard& board,
                          std::chrono::sys_seconds now);

}  // namespace kestry::app
