/*
 * Works out, from one board and one instant, the ranked rows, rank history, recent stars, day
 * tables and JSON texts that are served. makeBoardViews settles the calendar, grid width and
 * latest opening first, then ranks the rows, and only then fills the history and the recent stars,
 * which find their row through the rowOf map the ranking builds. The finished facts are handed
 * over shared; memberPage and memberJson read them later for one row at a time. Standings and
 * history are bounded by `shown`, the fetch time, while `now` decides which days count as open.
 */
#include "serve/pages.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>

#include <boost/json.hpp>

#include <kestry/standings.h>

#include "serve/render.h"
#include "views/board.h"
#include "views/day.h"

namespace kestry::app {
namespace {

// The points `timeline` gained from `since` on: those of every star at or after it.
std::int64_t pointsSince(const std::vector<ScorePoint>& timeline, std::chrono::sys_seconds since) {
  if (timeline.empty()) return 0;
  // The points are running totals, so the gain is the last total less the one just before `since`:
  // totals 10, 25 and 40, of which the last two are at or after it, give 40 - 10 = 30. The binary
  // search needs the timeline in order of time.
  const auto first = std::lower_bound(
      timeline.begin(), timeline.end(), since,
      [](const ScorePoint& point, std::chrono::sys_seconds at) { return point.At < at; });
  const std::int64_t before = first == timeline.begin() ? 0 : std::prev(first)->Points;
  return timeline.back().Points - before;
}

// Fills the rows in the order of `ranked`, and rowOf with the index of each key in them. The rank
// is the place in that list, so members with equal scores still get different ranks.
void rankedRows(BoardFacts& facts, const std::vector<Ranked>& ranked) {
  facts.rows.reserve(ranked.size());
  facts.rowOf.reserve(ranked.size());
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
    if (facts.latestOpening) {
      line.today = pointsSince(facts.standings.Members.at(line.key).Timeline, *facts.latestOpening);
    }
    // One cell for each day of the grid, 0 where the member has no entry; day 1 goes to cell 0.
    line.cells.assign(static_cast<std::size_t>(facts.gridDays), 0);
    for (const DayStars& day : member.Days) {
      // A day outside the grid has no cell: without this check it would be written past either end
      // of the vector.
      if (day.Day < 1 || day.Day > facts.gridDays) continue;
      line.cells[static_cast<std::size_t>(day.Day - 1)] = partsEarned(day);
    }
    facts.rowOf.emplace(line.key, facts.rows.size());
    facts.rows.push_back(std::move(line));
  }
}

// Each member's rank and points 24 hours after each day that had opened by the fetch, from the
// board as it stood then.
void rankHistory(BoardFacts& facts, const Calendar& calendar, std::chrono::sys_seconds shown) {
  constexpr std::chrono::hours kDayLong{24};
  for (std::int64_t day = 1; day <= calendar.Days(); ++day) {
    const auto opening = calendar.Opening(day);
    // A day with no known opening, or one after the fetch, gets no checkpoint. For the others the
    // end is capped at the fetch, so a day that opened 5 hours before it is ranked as of those 5
    // hours.
    if (!opening || *opening > shown) continue;
    // An opening near the end of what the clock holds has no "24 hours after".
    const auto end = *opening <= std::chrono::sys_seconds::max() - kDayLong
                         ? std::min<std::chrono::sys_seconds>(*opening + kDayLong, shown)
                         : shown;
    // Keeps the checkpoints strictly increasing in time. Days that opened 20 and 5 hours before
    // the fetch are both capped at the fetch, and the second would repeat the first, so it is
    // dropped.
    if (!facts.checkpoints.empty() && facts.checkpoints.back().at >= end) continue;
    facts.checkpoints.push_back({day, end});
  }
  const std::size_t count = facts.checkpoints.size();
  // One flat table for all rows, `count` entries to a row: with 3 checkpoints, row 2 at checkpoint
  // 1 is entry 2 * 3 + 1 = 7. Entries that BoardAt does not name stay 0.
  facts.ranksAt.assign(facts.rows.size() * count, 0);
  facts.scoresAt.assign(facts.rows.size() * count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    for (const RankedAt& entry :
         facts.standings.BoardAt(facts.checkpoints[i].at, RankOrder::LocalScore)) {
      // Relies on every member BoardAt names being among the ranked rows.
      const std::size_t row = facts.rowOf.at(entry.MemberKey);
      facts.ranksAt[row * count + i] = entry.Rank;
      facts.scoresAt[row * count + i] = entry.LocalScore;
    }
  }
}

// Newer first: the later instant, then the higher star index, then the later day and part.
bool newer(const RecentStar& a, const RecentStar& b) {
  // Each field counts only when those before it are equal. The row comes last, so stars of
  // different members never tie and the choice of which to keep does not hang on the order of the
  // walk.
  if (a.at != b.at) return a.at > b.at;
  if (a.index != b.index) return a.index > b.index;
  if (a.day != b.day) return a.day > b.day;
  if (a.part != b.part) return a.part > b.part;
  return a.row > b.row;
}

// The kRecentStars newest stars of the board, newest first, with a heap of that many: a board
// of any size is walked once.
std::vector<RecentStar> recentStars(const BoardFacts& facts) {
  std::vector<RecentStar> kept;
  // Room for one more than is kept, since a new star is pushed before the oldest is popped.
  kept.reserve(kRecentStars + 1);
  // Ordered by newer, the heap has the oldest kept on top.
  const auto oldestOnTop = [](const RecentStar& a, const RecentStar& b) { return newer(a, b); };
  for (const DayStandings& day : facts.standings.Days) {
    for (std::size_t part = 0; part < day.Parts.size(); ++part) {
      for (const Finisher& finisher : day.Parts.at(part)) {
        RecentStar star;
        star.row = facts.rowOf.at(finisher.MemberKey);
        star.day = day.Day;
        star.part = static_cast<int>(part) + 1;
        star.position = finisher.Position;
        star.points = finisher.Points;
        star.fromOpening = finisher.FromOpening;
        star.at = finisher.Earned.At;
        star.index = finisher.Earned.Index;
        // Once the heap is full, a star no newer than the oldest kept cannot be among the newest,
        // so the heap is left alone.
        if (kept.size() == kRecentStars && !newer(star, kept.front())) continue;
        kept.push_back(star);
        std::push_heap(kept.begin(), kept.end(), oldestOnTop);
        if (kept.size() > kRecentStars) {
          // pop_heap moves the oldest star to the back, where pop_back can drop it.
          std::pop_heap(kept.begin(), kept.end(), oldestOnTop);
          kept.pop_back();
        }
      }
    }
  }
  // A heap is only partly ordered, so the stars still need sorting to come out newest first.
  std::sort(kept.begin(), kept.end(), newer);
  return kept;
}

// Positions count from 1 in the order of `rows`, so the caller's order decides them. `members`
// must be at least the number of rows, as the subtraction for `absent` is unsigned; what it leaves
// are the members without a row for this day.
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
  // The largest number of seconds that can be multiplied by 1000 without overflow. The checks come
  // before the multiplication because signed overflow is undefined.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
  const std::int64_t seconds = at.time_since_epoch().count();
  if (seconds > kMax) return std::numeric_limits<std::int64_t>::max();
  if (seconds < -kMax) return std::numeric_limits<std::int64_t>::min();
  return seconds * 1000;
}

// A member's score after each of their stars, as a chart draws it: x in milliseconds since the
// epoch, y the points so far. A star at an instant the chart cannot place is left out.
boost::json::array chartPoints(const MemberStandings& member) {
  boost::json::array points;
  for (const ScorePoint& point : member.Timeline) {
    const std::int64_t ms = saturatedMilliseconds(point.At);
    // A saturated time lies beyond this limit as well, so it is left out rather than drawn at a
    // false instant.
    if (ms > kChartLimitMs || ms < -kChartLimitMs) continue;
    points.push_back({{"x", ms}, {"y", point.Points}});
  }
  return points;
}

// Milliseconds for the chart, held within what it can place.
std::int64_t chartMilliseconds(std::chrono::sys_seconds at) {
  // Unlike chartPoints, this moves an instant beyond the limit to the nearest end instead of
  // dropping it, so that each opening and checkpoint passed in still gets a place.
  return std::clamp(saturatedMilliseconds(at), -kChartLimitMs, kChartLimitMs);
}

// Each member's score after each of their stars, in rank order; the days' openings, where the
// chart's ticks go; and the instant up to which the lines are drawn: the fetch, or the end of
// the event once it is over.
std::string timelineJson(const BoardFacts& facts, const Calendar& calendar,
                         std::chrono::sys_seconds shown) {
  boost::json::array members;
  members.reserve(facts.rows.size());
  for (const RankedLine& line : facts.rows) {
    const Member& member = facts.board->Members.at(line.key);
    members.push_back({{"key", line.key},
                       {"id", member.ID},
                       {"name", member.Name},
                       {"points", chartPoints(facts.standings.Members.at(line.key))}});
  }
  boost::json::array openings;
  for (std::int64_t day = 1; day <= calendar.Days(); ++day) {
    // A day without a known opening adds nothing, so an index in `openings` need not be the day
    // less one.
    if (const auto opening = calendar.Opening(day)) openings.push_back(chartMilliseconds(*opening));
  }
  const auto end = calendar.End();
  boost::json::object root;
  root["members"] = std::move(members);
  root["openings"] = std::move(openings);
  // With no known end, or one that is not before the fetch, the lines run up to the fetch.
  root["until"] = chartMilliseconds(end && *end < shown ? *end : shown);
  return jsonDocument(root);
}

// Each member's rank at each checkpoint, as the chart draws it, in rank order.
std::string ranksJson(const BoardFacts& facts) {
  boost::json::array members;
  members.reserve(facts.rows.size());
  for (std::size_t row = 0; row < facts.rows.size(); ++row) {
    const RankedLine& line = facts.rows[row];
    const Member& member = facts.board->Members.at(line.key);
    boost::json::array points;
    // Points go in checkpoint order and none is skipped, so point i of a member belongs to entry i
    // of `checkpoints`.
    for (std::size_t i = 0; i < facts.checkpoints.size(); ++i) {
      points.push_back(
          {{"x", chartMilliseconds(facts.checkpoints[i].at)}, {"y", facts.rankAt(row, i)}});
    }
    members.push_back({{"key", line.key},
                       {"id", member.ID},
                       {"name", member.Name},
                       {"points", std::move(points)}});
  }
  boost::json::array days;
  for (const RankCheckpoint& checkpoint : facts.checkpoints) {
    days.push_back({{"day", checkpoint.day}, {"at", utcOrNull(checkpoint.at)}});
  }
  boost::json::object root;
  root["checkpoints"] = std::move(days);
  root["members"] = std::move(members);
  return jsonDocument(root);
}

// The latest stars and what each member gained since the latest opening.
std::string recentJson(const BoardFacts& facts, const std::vector<RecentStar>& recent) {
  boost::json::object root;
  // `since` can be null while `day` is set: a day without a known opening counts as open but gives
  // no instant to count points from.
  root["since"] = facts.latestOpening ? utcOrNull(*facts.latestOpening) : nullptr;
  root["day"] = facts.calendar.latest ? boost::json::value(*facts.calendar.latest) : nullptr;
  boost::json::array today;
  today.reserve(facts.rows.size());
  for (const RankedLine& line : facts.rows) {
    today.push_back({{"key", line.key}, {"points", line.today}});
  }
  root["today"] = std::move(today);
  boost::json::array stars;
  for (const RecentStar& star : recent) {
    const RankedLine& line = facts.rows.at(star.row);
    const Member& member = facts.board->Members.at(line.key);
    stars.push_back({{"key", line.key},
                     {"id", member.ID},
                     {"name", member.Name},
                     {"day", star.day},
                     {"part", star.part},
                     {"at", utcOrNull(star.at)},
                     {"elapsed", star.fromOpening ? boost::json::value(*star.fromOpening)
                                                  : boost::json::value(nullptr)},
                     {"position", star.position},
                     {"points", star.points}});
  }
  root["stars"] = std::move(stars);
  return jsonDocument(root);
}

}  // namespace

CalendarView calendarView(const Calendar& calendar, std::chrono::sys_seconds now) {
  CalendarView view;
  for (std::int64_t day = 1; day <= calendar.Days(); ++day) {
    const auto opening = calendar.Opening(day);
    // A day whose opening is unknown counts as open. If days 1 to 3 have opened by `now` and day 4
    // has not, `latest` ends as 3 and `next` stays at day 4, since only the first unopened day is
    // taken.
    const bool opened = !opening || *opening <= now;
    // Days are added from 1 without gaps, so day d is at index d - 1.
    view.days.push_back({day, opening, opened});
    if (opened) view.latest = day;
    if (!opened && !view.next) view.next = view.days.back();
  }
  return view;
}

BoardViews makeBoardViews(const CommonOptions& common, std::shared_ptr<const Leaderboard> shared,
                          std::chrono::sys_seconds now) {
  // The reference stays good after `shared` is moved below, because the board itself stays in
  // place, owned by facts->board.
  const Leaderboard& board = *shared;
  const Calendar calendar = Calendar::OfBoard(board, common.year);
  auto facts = std::make_shared<BoardFacts>();
  facts->common = common;
  facts->board = std::move(shared);
  facts->standings = ComputeStandings(board, common.year);
  const Standings& standings = facts->standings;
  // Rounded down to whole seconds, so `shown` is never later than the fetch itself.
  const auto shown = std::chrono::floor<std::chrono::seconds>(board.LastFetch.Wall);
  const std::vector<RankedAt> standing = standings.BoardAt(shown, RankOrder::LocalScore);
  const std::vector<Ranked> ranked = rankWithStandings(board, false, standing, standings, false);
  // This goes by `now`, so a day that opened after the fetch counts as open here although
  // rankHistory, bounded by the fetch, has no checkpoint for it.
  facts->calendar = calendarView(calendar, now);
  facts->gridDays = gridDays(ranked, calendar);
  if (facts->calendar.latest) facts->latestOpening = calendar.Opening(*facts->calendar.latest);
  rankedRows(*facts, ranked);
  rankHistory(*facts, calendar, shown);

  BoardViews views;
  views.recent = recentStars(*facts);
  views.boardJson = formatJson(common, board, ranked);
  views.timelineJson = timelineJson(*facts, calendar, shown);
  views.ranksJson = ranksJson(*facts);
  views.recentJson = recentJson(*facts, views.recent);
  // `days` and `dayJson` grow together, one entry each for every calendar day, open or not, so the
  // same index means the same day in both.
  for (const CalendarDay& day : facts->calendar.days) {
    const std::vector<DayRow> rows = dayRows(board, standings, day.day, false);
    views.days.push_back(dayPage(day, rows, board.Members.size()));
    views.dayJson.push_back(formatDayJson(common, board, day.day, rows, std::nullopt));
  }
  if (const auto latest = facts->calendar.latest) {
    // Days count from 1 and the vector from 0: when the latest day is 7, its page is days[6]. The
    // loop above must have filled the list first.
    views.latestDay = views.days.at(static_cast<std::size_t>(*latest - 1));
  }
  // Moved only now, because the steps above read through `facts`, which is null after the move.
  views.facts = std::move(facts);
  return views;
}

MemberPage memberPage(const BoardFacts& facts, std::size_t row) {
  MemberPage page;
  // The page keeps a pointer into facts.rows, not a copy, so the facts must outlive it and their
  // rows must not be moved.
  page.line = &facts.rows.at(row);
  const MemberStandings& standing = facts.standings.Members.at(page.line->key);
  for (const MemberDay& day : standing.Days) {
    MemberDayLine line;
    line.day = day.Day;
    for (std::size_t part = 0; part < 2; ++part) {
      line.time.at(part) = durationOrEmpty(day.FromOpening.at(part));
      line.place.at(part) = day.Positions.at(part);
      line.points.at(part) = day.PartPoints.at(part);
    }
    line.delta = durationOrEmpty(day.Delta);
    line.dayPoints = day.Points;
    page.days.push_back(std::move(line));
  }
  // One rank and one score for each checkpoint, so both lists line up with facts.checkpoints.
  for (std::size_t i = 0; i < facts.checkpoints.size(); ++i) {
    page.ranks.push_back(facts.rankAt(row, i));
    page.scores.push_back(facts.scoreAt(row, i));
  }
  return page;
}

std::string memberJson(const BoardFacts& facts, std::size_t row) {
  const RankedLine& line = facts.rows.at(row);
  const Member& member = facts.board->Members.at(line.key);
  const MemberStandings& standing = facts.standings.Members.at(line.key);
  // Made from the same board and year as in makeBoardViews, so the openings agree with those of
  // the other documents.
  const Calendar calendar = Calendar::OfBoard(*facts.board, facts.common.year);
  boost::json::array days;
  // The standings keep the member's days in the order of their Days, one for one.
  for (std::size_t i = 0; i < standing.Days.size() && i < member.Days.size(); ++i) {
    const MemberDay& day = standing.Days[i];
    // Joins pointers to the raw day and the computed day at the same index, the form dayPartJson
    // takes; they stay good because they point into the facts.
    const DayRow parts{&line.key, &member, &member.Days[i], &day};
    const auto opening = calendar.Opening(day.Day);
    days.push_back({{"day", day.Day},
                    {"opens_at", opening ? utcOrNull(*opening) : nullptr},
                    {"points", day.Points},
                    {"part1", dayPartJson(parts, 0)},
                    {"part2", dayPartJson(parts, 1)},
                    {"delta", day.Delta ? boost::json::value(*day.Delta) : nullptr}});
  }
  boost::json::array overTime;
  for (std::size_t i = 0; i < facts.checkpoints.size(); ++i) {
    overTime.push_back({{"day", facts.checkpoints[i].day},
                        {"at", utcOrNull(facts.checkpoints[i].at)},
                        {"local_score", facts.scoreAt(row, i)},
                        {"rank", facts.rankAt(row, i)}});
  }
  boost::json::object root;
  root["board"] = facts.common.board;
  root["year"] = facts.common.year;
  root["fetched_at"] =
      utcOrNull(std::chrono::floor<std::chrono::seconds>(facts.board->LastFetch.Wall));
  root["key"] = line.key;
  root["id"] = member.ID;
  root["name"] = member.Name;
  root["rank"] = line.rank;
  root["rank_change"] = line.rankChange;
  root["local_score"] = line.score;
  // This score comes from ComputeStandings, while local_score is the figure the board itself
  // carries, so the two need not be equal.
  root["local_score_computed"] = standing.LocalScore;
  root["stars"] = line.stars;
  root["today"] = line.today;
  root["days"] = std::move(days);
  root["over_time"] = std::move(overTime);
  // chartPoints leaves out stars at instants a chart cannot place, so this list can be shorter
  // than the member's timeline.
  root["timeline"] = chartPoints(standing);
  return jsonDocument(root);
}

}  // namespace kestry::app
