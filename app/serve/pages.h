#pragma once

// What the pages of `kestry serve` show of a board, worked out once per board: the ranked rows,
// each day's standings, the latest stars, each member's rank over the event, and the JSON
// documents, in the orders and forms of `kestry show`.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <kestry/calendar.h>
#include <kestry/leaderboard.h>
#include <kestry/standings.h>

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
  std::int64_t today = 0;  // points of the stars earned since the latest opening
  std::vector<int> cells;  // parts earned, day 1 to gridDays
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

// The instant a member's rank is taken at for one day: 24 hours after it opened, or the
// board's fetch while those have not passed.
struct RankCheckpoint {
  std::int64_t day = 0;
  std::chrono::sys_seconds at{};
};

// What the ranking and the member pages are made of, kept with the documents of one board so
// that a member's page can be made when it is first asked for.
struct BoardFacts {
  CommonOptions common;
  std::shared_ptr<const Leaderboard> board;
  Standings standings;
  CalendarView calendar;
  std::int64_t gridDays = 0;
  std::vector<RankedLine> rows;                           // in rank order
  std::unordered_map<std::string, std::size_t> rowOf;     // by key
  std::optional<std::chrono::sys_seconds> latestOpening;  // what "today" counts from
  std::vector<RankCheckpoint> checkpoints;
  // By row, then checkpoint: the rank and the points the stars gave at each checkpoint.
  std::vector<std::int64_t> ranksAt;
  std::vector<std::int64_t> scoresAt;

  [[nodiscard]] std::int64_t rankAt(std::size_t row, std::size_t checkpoint) const {
    return ranksAt.at(row * checkpoints.size() + checkpoint);
  }
  [[nodiscard]] std::int64_t scoreAt(std::size_t row, std::size_t checkpoint) const {
    return scoresAt.at(row * checkpoints.size() + checkpoint);
  }
};

// One star of the board among the latest.
struct RecentStar {
  std::size_t row = 0;  // the member's in BoardFacts::rows
  std::int64_t day = 0;
  int part = 1;
  std::int64_t position = 0;
  std::int64_t points = 0;
  std::optional<std::int64_t> fromOpening;
  std::chrono::sys_seconds at{};
  std::int64_t index = 0;  // the service's star index, which orders stars of one instant
};
inline constexpr std::size_t kRecentStars = 20;

struct BoardViews {
  std::shared_ptr<const BoardFacts> facts;
  std::vector<DayPage> days;  // the calendar's days, from day 1
  std::optional<DayPage> latestDay;
  std::vector<RecentStar> recent;  // newest first, kRecentStars at most
  std::string boardJson;           // what `kestry show --format json` prints
  std::string timelineJson;
  std::string ranksJson;
  std::string recentJson;
  std::vector<std::string> dayJson;  // what `kestry show --day D --format json` prints
};

// The views of the board `shared` at `now`, which decides the days that have opened.
BoardViews makeBoardViews(const CommonOptions& common, std::shared_ptr<const Leaderboard> shared,
                          std::chrono::sys_seconds now);

// One day of a member's, as their page shows it.
struct MemberDayLine {
  std::int64_t day = 0;
  std::array<std::string, 2> time;      // from the opening, h:mm:ss; empty for a part not earned
  std::array<std::int64_t, 2> place{};  // 0 for a part not earned, or a day outside the calendar
  std::array<std::int64_t, 2> points{};
  std::string delta;
  std::int64_t dayPoints = 0;
};

struct MemberPage {
  const RankedLine* line = nullptr;
  std::vector<MemberDayLine> days;
  std::vector<std::int64_t> ranks;   // at each of the facts' checkpoints
  std::vector<std::int64_t> scores;  // the same
};

// The page and the JSON of the member in `row` of `facts.rows`.
MemberPage memberPage(const BoardFacts& facts, std::size_t row);
std::string memberJson(const BoardFacts& facts, std::size_t row);

}  // namespace kestry::app
