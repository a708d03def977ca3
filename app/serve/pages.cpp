#include "serve/pages.h"

#include <cstdint>
#include <limits>
#include <utility>

#include <boost/json.hpp>

#include <kestry/standings.h>

#include "serve/render.h"
#include "views/board.h"
#include "views/day.h"

namespace kestry::app {
namespace {

RankedPage rankedPage(const std::vector<Ranked>& ranked, const Calendar& calendar) {
  RankedPage page;
  page.gridDays = gridDays(ranked, calendar);
  std::int64_t rank = 0;
  for (const Ranked& entry : ranked) {
    const Member& member = *entry.member;
    RankedLine line;
    line.key = *entry.key;
    line.name = displayName(member);
    line.rank = ++rank;
    line.rankChange = entry.rankChange;
    line.score = member.LocalScore;
    line.computedScore = entry.computedScore;
    line.stars = member.Stars;
    line.cells.assign(static_cast<std::size_t>(page.gridDays), 0);
    for (const DayStars& day : member.Days) {
      if (day.Day < 1 || day.Day > page.gridDays) continue;
      line.cells[static_cast<std::size_t>(day.Day - 1)] = partsEarned(day);
    }
    page.rows.push_back(std::move(line));
  }
  return page;
}

DayPage dayPage(const CalendarDay& day, const std::vector<DayRow>& rows, std::size_t members) {
  DayPage page;
  page.day = day.day;
  page.opensAt = day.opensAt;
  page.opened = day.opened;
  std::int64_t position = 0;
  for (const DayRow& row : rows) {
    DayLine line;
    line.key = *row.key;
    line.name = displayName(*row.member);
    line.position = ++position;
    line.part1 = durationOrEmpty(row.day->FromOpening[0]);
    line.part2 = durationOrEmpty(row.day->FromOpening[1]);
    line.delta = durationOrEmpty(row.day->Delta);
    line.points = row.day->Points;
    page.rows.push_back(std::move(line));
  }
  page.absent = static_cast<std::int64_t>(members - rows.size());
  return page;
}

// The instants a chart's time axis can place: those of a JavaScript Date, 8.64e15 ms either
// side of the epoch.
constexpr std::int64_t kChartLimitMs = 8'640'000'000'000'000;

// Milliseconds since the epoch, saturated at the ends of int64 rather than overflowing.
std::int64_t saturatedMilliseconds(std::chrono::sys_seconds at) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
  const std::int64_t seconds = at.time_since_epoch().count();
  if (seconds > kMax) return std::numeric_limits<std::int64_t>::max();
  if (seconds < -kMax) return std::numeric_limits<std::int64_t>::min();
  return seconds * 1000;
}

// Each member's score after each of their stars, in rank order, as the chart draws it: x in
// milliseconds since the epoch, y the points so far. A star at an instant the chart cannot
// place is left out.
std::string timelineJson(const std::vector<Ranked>& ranked, const Standings& standings) {
  boost::json::array members;
  members.reserve(ranked.size());
  for (const Ranked& entry : ranked) {
    boost::json::array points;
    for (const ScorePoint& point : standings.Members.at(*entry.key).Timeline) {
      const std::int64_t ms = saturatedMilliseconds(point.At);
      if (ms > kChartLimitMs || ms < -kChartLimitMs) continue;
      points.push_back({{"x", ms}, {"y", point.Points}});
    }
    members.push_back({{"key", *entry.key},
                       {"id", entry.member->ID},
                       {"name", entry.member->Name},
                       {"points", std::move(points)}});
  }
  boost::json::object root;
  root["members"] = std::move(members);
  return jsonDocument(root);
}

}  // namespace

CalendarView calendarView(const Calendar& calendar, std::chrono::sys_seconds now) {
  CalendarView view;
  for (std::int64_t day = 1; day <= calendar.Days(); ++day) {
    const auto opening = calendar.Opening(day);
    const bool opened = !opening || *opening <= now;
    view.days.push_back({day, opening, opened});
    if (opened) view.latest = day;
    if (!opened && !view.next) view.next = view.days.back();
  }
  return view;
}

BoardViews makeBoardViews(const CommonOptions& common, const Leaderboard& board,
                          std::chrono::sys_seconds now) {
  const Calendar calendar = Calendar::OfBoard(board, common.year);
  const Standings standings = ComputeStandings(board, common.year);
  const auto shown = std::chrono::floor<std::chrono::seconds>(board.LastFetch.Wall);
  const std::vector<RankedAt> standing = standings.BoardAt(shown, RankOrder::LocalScore);
  const std::vector<Ranked> ranked = rankWithStandings(board, false, standing, standings, false);

  BoardViews views;
  views.calendar = calendarView(calendar, now);
  views.board = rankedPage(ranked, calendar);
  views.boardJson = formatJson(common, board, ranked);
  views.timelineJson = timelineJson(ranked, standings);
  for (const CalendarDay& day : views.calendar.days) {
    const std::vector<DayRow> rows = dayRows(board, standings, day.day, false);
    views.days.push_back(dayPage(day, rows, board.Members.size()));
    views.dayJson.push_back(formatDayJson(common, board, day.day, rows, std::nullopt));
  }
  if (const auto latest = views.calendar.latest) {
    views.latestDay = views.days.at(static_cast<std::size_t>(*latest - 1));
  }
  return views;
}

}  // namespace kestry::app
