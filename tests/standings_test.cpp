// Standings from a board's stars: the opening of a day, places and points, deltas, timelines
// and the board at an instant, on small boards built to show each rule and on a large
// generated one checked against a computation written out plainly here.

#include <kestry/standings.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/members.h"

namespace {

using kestry::ComputeStandings;
using kestry::DayOpening;
using kestry::DayStandings;
using kestry::DayStars;
using kestry::Leaderboard;
using kestry::Member;
using kestry::RankedAt;
using kestry::RankOrder;
using kestry::ScorePoint;
using kestry::Standings;
using kestry::Star;
using kestry::testing::memberOf;
using kestry::testing::starOf;
using std::chrono::sys_seconds;

constexpr std::int64_t kYear = 2021;
constexpr std::int64_t kDec1 = 1638334800;  // 2021-12-01T05:00:00Z, day 1's opening
constexpr std::int64_t kDay = 86400;        // seconds
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

sys_seconds at(std::int64_t seconds) { return sys_seconds(std::chrono::seconds(seconds)); }

// A day with the parts given as {instant, index}; nullopt leaves a part out.
using Part = std::optional<std::pair<std::int64_t, std::int64_t>>;
DayStars day(std::int64_t number, Part first, Part second = std::nullopt) {
  DayStars stars{number, {}};
  if (first) stars.Parts[0] = Star{at(first->first), first->second};
  if (second) stars.Parts[1] = Star{at(second->first), second->second};
  return stars;
}

Leaderboard boardOf(const std::vector<std::pair<std::string, std::vector<DayStars>>>& members) {
  Leaderboard board;
  std::int64_t id = 1;
  for (const auto& [key, days] : members) {
    board.Members[key] = memberOf(id++, key, 0, 0, days);
  }
  return board;
}

// A day's standings in one line per part: "key#position=points@fromOpening" in order, "@-"
// for no time from opening.
std::string describe(const DayStandings& day) {
  std::string out = "day " + std::to_string(day.Day) + (day.Opening ? "" : " (no opening)");
  for (std::size_t part = 0; part < 2; ++part) {
    out += " |";
    for (const kestry::Finisher& finisher : day.Parts.at(part)) {
      out += " " + finisher.MemberKey + "#" + std::to_string(finisher.Position) + "=" +
             std::to_string(finisher.Points) + "@" +
             (finisher.FromOpening ? std::to_string(*finisher.FromOpening) : "-");
    }
  }
  return out;
}

std::vector<std::string> describe(const Standings& standings) {
  std::vector<std::string> lines;
  for (const DayStandings& day : standings.Days) lines.push_back(describe(day));
  return lines;
}

std::map<std::string, std::int64_t> scores(const Standings& standings) {
  std::map<std::string, std::int64_t> result;
  for (const auto& [key, member] : standings.Members) result[key] = member.LocalScore;
  return result;
}

// By the year's rule: 25 days up to 2024, 12 from 2025 on.
TEST(DayOpening, FiveInTheMorningUtcOfDecemberDaysOfTheYearsEvent) {
  struct Case {
    std::int64_t year;
    std::int64_t day;
    std::optional<std::int64_t> opening;
  };
  for (const Case& c : std::vector<Case>{
           {2021, 1, kDec1},
           {2021, 5, kDec1 + 4 * kDay},
           {2021, 25, kDec1 + 24 * kDay},
           {2024, 1, 1733029200},  // a leap year: 2024-12-01T05:00:00Z
           {2024, 25, 1733029200 + 24 * kDay},
           {2025, 12, 1764565200 + 11 * kDay},  // 2025-12-12T05:00:00Z
           {2025, 13, std::nullopt},
           {2026, 1, 1796101200},
           {2026, 25, std::nullopt},
           {2015, 1, 1448946000},
           {2021, 0, std::nullopt},
           {2021, 26, std::nullopt},
           {2021, 1000000, std::nullopt},
           {2021, -3, std::nullopt},
           {2021, kMin, std::nullopt},
           {40000, 1, std::nullopt},
           {kMax, 1, std::nullopt},
       }) {
    const auto opening = DayOpening(c.year, c.day);
    EXPECT_EQ(opening.has_value(), c.opening.has_value()) << c.year << " " << c.day;
    if (opening && c.opening) {
      EXPECT_EQ(*opening, at(*c.opening)) << c.year << " " << c.day;
    }
  }
}

struct StandingsCase {
  const char* name;
  Leaderboard board;
  std::vector<std::string> days;
  std::map<std::string, std::int64_t> scores;
};

// The lenient cases, the order of finishers and the point rules. Every board here is one a
// decoder could hand out.
std::vector<StandingsCase> standingsCases() {
  return {
      {"EmptyBoard", {}, {}, {}},
      {"MembersWithoutDaysCountInN",
       boardOf({{"a", {day(1, {{kDec1 + 60, 1}})}}, {"b", {}}, {"c", {}}}),
       {"day 1 | a#1=3@60 |"},
       {{"a", 3}, {"b", 0}, {"c", 0}}},
      {"EarlierInstantFirstAndPartsScoredApart",
       boardOf({{"a", {day(1, {{kDec1 + 300, 9}}, {{kDec1 + 900, 12}})}},
                {"b", {day(1, {{kDec1 + 100, 1}}, {{kDec1 + 1000, 13}})}},
                {"c", {day(1, {{kDec1 + 200, 5}})}}}),
       {"day 1 | b#1=3@100 c#2=2@200 a#3=1@300 | a#1=3@900 b#2=2@1000"},
       {{"a", 4}, {"b", 5}, {"c", 2}}},
      {"EqualInstantsGoToTheLowerIndex",
       boardOf({{"a", {day(2, {{kDec1 + 86400 + 50, 7}})}},
                {"b", {day(2, {{kDec1 + 86400 + 50, 3}})}}}),
       {"day 2 | b#1=2@50 a#2=1@50 |"},
       {{"a", 1}, {"b", 2}}},
      {"IndexZeroEverywhereGoesByKey",
       boardOf({{"b", {day(3, {{kDec1, 0}}, {{kDec1, 0}})}},
                {"a", {day(3, {{kDec1, 0}}, {{kDec1, 0}})}},
                {"c", {day(3, {{kDec1, 0}})}}}),
       {"day 3 | a#1=3@-172800 b#2=2@-172800 c#3=1@-172800 | a#1=3@-172800 b#2=2@-172800"},
       {{"a", 6}, {"b", 4}, {"c", 1}}},
      {"StarBeforeItsDayOpenedIsNegative",
       boardOf({{"a", {day(1, {{kDec1 - 3600, 1}})}}, {"b", {day(1, {{kDec1 + 1, 2}})}}}),
       {"day 1 | a#1=2@-3600 b#2=1@1 |"},
       {{"a", 2}, {"b", 1}}},
      // Stars on days the event does not have take no place, however early, and score nothing.
      {"DaysOutsideTheCalendarHaveNoPlace",
       boardOf({{"a", {day(0, {{5, 1}}), day(26, {{kDec1, 2}}, {{kDec1 + 9, 3}})}},
                {"b", {day(26, {{kDec1 - 1, 4}}), day(1000000, {{7, 5}}, {{6, 6}})}},
                {"c", {day(1, {{kDec1 + 5, 7}}), day(32, {{1, 8}})}}}),
       {"day 1 | c#1=3@5 |"},
       {{"a", 0}, {"b", 0}, {"c", 3}}},
      {"DaysAtTheEdgesOfTheCalendar",
       boardOf({{"a", {day(-1, {{5, 1}}), day(25, {{6, 2}}), day(31, {{7, 3}}), day(64, {{8, 9}})}},
                {"b", {day(1, {{kDec1 + 60, 4}}), day(25, {{5, 5}})}}}),
       {"day 1 | b#1=2@60 |", "day 25 | b#1=2@-1640408395 a#2=1@-1640408394 |"},
       {{"a", 1}, {"b", 4}}},
      {"IndicesAtTheEndsOfTheRange",
       boardOf({{"a", {day(1, {{kDec1, kMax}})}},
                {"b", {day(1, {{kDec1, kMin}})}},
                {"c", {day(1, {{kDec1, 0}})}}}),
       {"day 1 | b#1=3@0 c#2=2@0 a#3=1@0 |"},
       {{"a", 1}, {"b", 3}, {"c", 2}}},
      {"InstantsAndIndicesBelowZero",
       boardOf({{"a", {day(1, {{-100, -5}})}},
                {"b", {day(1, {{-100, -7}})}},
                {"c", {day(1, {{-200, 3}})}}}),
       {"day 1 | c#1=3@-1638335000 b#2=2@-1638334900 a#3=1@-1638334900 |"},
       {{"a", 1}, {"b", 2}, {"c", 3}}},
      // Three stars whose instants span 2^60 seconds, then 2^61, and whose indices differ by
      // one: ordered the same whether instant, index and the stars' numbers fit in 64 bits
      // together (61 + 1 + 2) or not.
      {"InstantsJustCloseEnoughToPack",
       boardOf({{"a", {day(1, {{kDec1, 2}})}},
                {"b", {day(1, {{kDec1 + (std::int64_t{1} << 60), 1}})}},
                {"c", {day(1, {{kDec1, 1}})}}}),
       {"day 1 | c#1=3@0 a#2=2@0 b#3=1@1152921504606846976 |"},
       {{"a", 2}, {"b", 1}, {"c", 3}}},
      {"InstantsJustTooFarApartToPack",
       boardOf({{"a", {day(1, {{kDec1, 2}})}},
                {"b", {day(1, {{kDec1 + (std::int64_t{1} << 61), 1}})}},
                {"c", {day(1, {{kDec1, 1}})}}}),
       {"day 1 | c#1=3@0 a#2=2@0 b#3=1@2305843009213693952 |"},
       {{"a", 2}, {"b", 1}, {"c", 3}}},
      {"InstantsAtTheEndsOfTheRange",
       boardOf({{"a", {day(1, {{kMin, 1}}, {{kMax, 2}})}}, {"b", {day(1, {{kMin, 3}})}}}),
       {"day 1 | a#1=2@- b#2=1@- | a#1=2@9223372035216441007"},
       {{"a", 4}, {"b", 1}}},
  };
}

TEST(ComputeStandings, PlacesAndPointsByTheRules) {
  for (const StandingsCase& c : standingsCases()) {
    const Standings standings = ComputeStandings(c.board, kYear);
    EXPECT_EQ(describe(standings), c.days) << c.name;
    EXPECT_EQ(scores(standings), c.scores) << c.name;
    // The board at the last instant there is ranks everyone, with every star.
    const std::vector<RankedAt> ranked = standings.BoardAt(at(kMax), RankOrder::LocalScore);
    EXPECT_EQ(ranked.size(), c.board.Members.size()) << c.name;
    for (const RankedAt& entry : ranked) {
      EXPECT_EQ(entry.LocalScore, c.scores.at(entry.MemberKey)) << c.name;
    }
  }
}

// The board's own calendar: the year's 12 days for 2026, or the count and first opening the
// board gives. A star outside it keeps counting among the stars, with no place and no points.
TEST(ComputeStandings, FollowsTheBoardsCalendar) {
  constexpr std::int64_t kDec1Of2026 = 1796101200;  // 2026-12-01T05:00:00Z
  constexpr std::int64_t kDec12 = kDec1Of2026 + 11 * kDay;
  Leaderboard board = boardOf({{"a", {day(12, {{kDec12 + 60, 1}}), day(13, {{kDec12 + kDay, 3}})}},
                               {"b", {day(13, {{kDec12 + kDay - 9, 2}})}}});
  const Standings byYear = ComputeStandings(board, 2026);
  EXPECT_EQ(describe(byYear), (std::vector<std::string>{"day 12 | a#1=2@60 |"}));
  EXPECT_EQ(scores(byYear), (std::map<std::string, std::int64_t>{{"a", 2}, {"b", 0}}));
  EXPECT_EQ(byYear.Members.at("a").Timeline,
            (std::vector<ScorePoint>{{at(kDec12 + 60), 2, 1}, {at(kDec12 + kDay), 2, 2}}));
  const std::vector<RankedAt> ranked = byYear.BoardAt(at(kMax), RankOrder::Stars);
  EXPECT_EQ(ranked, (std::vector<RankedAt>{{"a", 1, 0, 2, 2, at(kDec12 + kDay)},
                                           {"b", 2, 0, 1, 0, at(kDec12 + kDay - 9)}}));

  // Thirteen days, each opening a day later than the year's rule has it.
  board.DayCount = 13;
  board.FirstOpening = at(kDec1Of2026 + kDay);
  const Standings byBoard = ComputeStandings(board, 2026);
  EXPECT_EQ(describe(byBoard), (std::vector<std::string>{"day 12 | a#1=2@-86340 |",
                                                         "day 13 | b#1=2@-86409 a#2=1@-86400 |"}));
  EXPECT_EQ(scores(byBoard), (std::map<std::string, std::int64_t>{{"a", 3}, {"b", 2}}));

  // Values outside the calendar's bounds leave the year's rule.
  board.DayCount = 32;
  board.FirstOpening = at(0);
  EXPECT_EQ(describe(ComputeStandings(board, 2026)), describe(byYear));
}

TEST(ComputeStandings, MemberDaysHoldTimesDeltaAndPoints) {
  const Leaderboard board = boardOf(
      {{"a", {day(1, {{kDec1 + 252, 12}}, {{kDec1 + 720, 97}}), day(30, {{5, 1}}, {{2, 2}})}},
       {"b", {day(1, {{kDec1 + 100, 3}}), day(2, std::nullopt, {{kDec1, 4}})}},
       {"c", {day(1, {{kMin, 1}}, {{kMax, 2}})}}});
  const Standings standings = ComputeStandings(board, kYear);
  using kestry::MemberDay;
  using Times = std::array<std::optional<std::int64_t>, 2>;
  const std::optional<std::int64_t> none;
  // a: part 1 after b and after c's earliest instant there is, part 2 first; a day 30 outside
  // the calendar, unplaced, with part 2 earlier than part 1.
  EXPECT_EQ(standings.Members.at("a").Days,
            (std::vector<MemberDay>{{1, {3, 1}, Times{252, 720}, {1, 3}, 468, 1 + 3},
                                    {30, {0, 0}, Times{none, none}, {0, 0}, -3, 0}}));
  // b: one part each day, so no delta.
  EXPECT_EQ(standings.Members.at("b").Days,
            (std::vector<MemberDay>{{1, {2, 0}, Times{100, none}, {2, 0}, none, 2},
                                    {2, {0, 1}, Times{none, -86400}, {0, 3}, none, 3}}));
  // c: a delta an int64 cannot hold is left out rather than wrapped, and so are times from the
  // opening.
  EXPECT_EQ(standings.Members.at("c").Days,
            (std::vector<MemberDay>{{1, {1, 2}, Times{none, kMax - kDec1}, {3, 2}, none, 3 + 2}}));
}

TEST(ComputeStandings, TimelineIsOnePointPerStarInOrderOfInstant) {
  Leaderboard board = boardOf({{"a",
                                {day(1, {{kDec1 + 10, 1}}, {{kDec1 + 30, 4}}),
                                 day(2, {{kDec1 + 20, 2}}, {{kDec1 + 20, 3}})}},
                               {"b", {day(1, {{kDec1 + 5, 0}})}}});
  board.Members["a"].LocalScore = 99;
  const Standings standings = ComputeStandings(board, kYear);
  const kestry::MemberStandings& a = standings.Members.at("a");
  EXPECT_EQ(a.Timeline, (std::vector<ScorePoint>{{at(kDec1 + 10), 1, 1},
                                                 {at(kDec1 + 20), 3, 2},
                                                 {at(kDec1 + 20), 5, 3},
                                                 {at(kDec1 + 30), 7, 4}}));
  EXPECT_EQ(a.LocalScore, 7);
  EXPECT_EQ(a.ServiceLocalScore, 99);  // kept as sent, not corrected
  EXPECT_TRUE(standings.Members.at("b").Timeline.size() == 1);
}

TEST(BoardAt, CountsStarsUpToTheInstantAndRanksTheDayBefore) {
  // Day 1: a first, b second. Day 2, a day later: b first, and a not at all.
  const Leaderboard board = boardOf(
      {{"a", {day(1, {{kDec1 + 10, 1}}, {{kDec1 + 20, 2}})}},
       {"b", {day(1, {{kDec1 + 15, 3}}, {{kDec1 + 25, 4}}), day(2, {{kDec1 + 86400 + 5, 5}})}},
       {"c", {day(2, {{kDec1 + 86400 + 9, 6}})}}});
  const Standings standings = ComputeStandings(board, kYear);
  using Ranking = std::vector<RankedAt>;
  // Before any star: key order, nobody moved.
  EXPECT_EQ(standings.BoardAt(at(kDec1), RankOrder::LocalScore),
            (Ranking{{"a", 1, 0, 0, 0, {}}, {"b", 2, 0, 0, 0, {}}, {"c", 3, 0, 0, 0, {}}}));
  // A star at exactly the instant counts.
  EXPECT_EQ(standings.BoardAt(at(kDec1 + 15), RankOrder::LocalScore),
            (Ranking{{"a", 1, 0, 1, 3, at(kDec1 + 10)},
                     {"b", 2, 0, 1, 2, at(kDec1 + 15)},
                     {"c", 3, 0, 0, 0, {}}}));
  // Day 2 lifts b over a (b 4+3: 7 against a's 6) and c from nowhere past nobody; the day
  // before, a led and c was last.
  const sys_seconds later = at(kDec1 + 86400 + 30);
  EXPECT_EQ(standings.BoardAt(later, RankOrder::LocalScore),
            (Ranking{{"b", 1, 1, 3, 7, at(kDec1 + 86400 + 5)},
                     {"a", 2, -1, 2, 6, at(kDec1 + 20)},
                     {"c", 3, 0, 1, 2, at(kDec1 + 86400 + 9)}}));
  // By stars: c's one star still trails a's two.
  EXPECT_EQ(standings.BoardAt(later, RankOrder::Stars).front().MemberKey, "b");
}

TEST(BoardAt, EqualTotalsGoToTheEarlierLastStarThenTheKey) {
  // a and b score alike with as many stars; b's last star is earlier. c and d have nothing.
  const Leaderboard board =
      boardOf({{"d", {}},
               {"a", {day(1, {{kDec1 + 1, 1}}), day(2, {{kDec1 + 90, 4}})}},
               {"b", {day(1, std::nullopt, {{kDec1 + 3, 3}}), day(3, {{kDec1 + 5, 2}})}},
               {"c", {}}});
  const Standings standings = ComputeStandings(board, kYear);
  std::vector<std::string> keys;
  for (const RankedAt& entry : standings.BoardAt(at(kMax), RankOrder::LocalScore)) {
    keys.push_back(entry.MemberKey);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c", "d"}));
  EXPECT_EQ(scores(standings),
            (std::map<std::string, std::int64_t>{{"a", 8}, {"b", 8}, {"c", 0}, {"d", 0}}));
}

// --- A generated board against a plain computation -------------------------------------------

constexpr int kMembers = 200;
constexpr std::int64_t kDays = 25;

// 200 members over 25 days: most solve part 1 within hours of the opening and part 2 some
// minutes later, some skip a day or stop at part 1, a few come days late. Star indices follow
// the instants, as the service numbers stars, and a few pairs share an instant.
Leaderboard generatedBoard() {
  std::mt19937_64 random(20211201);
  auto between = [&random](std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random);
  };
  struct Raw {
    std::string key;
    std::int64_t day;
    int part;
    std::int64_t at;
  };
  std::vector<Raw> raw;
  Leaderboard board;
  for (int m = 0; m < kMembers; ++m) {
    const std::string key = std::to_string(100000 + m * 37);
    board.Members[key] = memberOf(100000 + m * 37, "Member " + std::to_string(m), 0, 0);
    const std::int64_t skill = between(1, 10);
    for (std::int64_t d = 1; d <= kDays; ++d) {
      if (between(0, 9) < 2) continue;  // not this day
      const std::int64_t opening = kDec1 + (d - 1) * 86400;
      const std::int64_t late = between(0, 19) == 0 ? between(1, 5) * 86400 : 0;
      const std::int64_t first = opening + late + between(60, 3600 * skill);
      raw.push_back({key, d, 0, first});
      if (between(0, 9) < 8) raw.push_back({key, d, 1, first + between(0, 40) * between(1, 90)});
    }
  }
  // Some shared instants, so ties go to the index.
  for (std::size_t i = 7; i < raw.size(); i += 97) raw[i].at = raw[i - 7].at;
  std::vector<std::size_t> order(raw.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&raw](std::size_t a, std::size_t b) { return raw[a].at < raw[b].at; });
  std::vector<std::int64_t> index(raw.size());
  for (std::size_t i = 0; i < order.size(); ++i) index[order[i]] = static_cast<std::int64_t>(i) + 1;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    Member& member = board.Members[raw[i].key];
    if (member.Days.empty() || member.Days.back().Day != raw[i].day) {
      member.Days.push_back({raw[i].day, {}});
    }
    member.Days.back().Parts.at(static_cast<std::size_t>(raw[i].part)) =
        Star{at(raw[i].at), index[i]};
    ++member.Stars;
  }
  return board;
}

// The place of `key`'s star among those earned by `until`: one more than the number of members
// whose star came strictly earlier by instant, then index, then key.
std::int64_t plainPosition(const Leaderboard& board, const std::string& key, std::int64_t day,
                           int part, sys_seconds until) {
  const Star& mine = *starOf(board.Members.at(key), day, static_cast<std::size_t>(part));
  std::int64_t ahead = 0;
  for (const auto& [otherKey, other] : board.Members) {
    const Star* theirs = starOf(other, day, static_cast<std::size_t>(part));
    if (theirs == nullptr || otherKey == key || theirs->At > until) continue;
    if (std::tie(theirs->At, theirs->Index, otherKey) < std::tie(mine.At, mine.Index, key)) ++ahead;
  }
  return ahead + 1;
}

struct PlainTotals {
  std::int64_t score = 0;
  std::int64_t stars = 0;
  sys_seconds last{};
};

PlainTotals plainTotals(const Leaderboard& board, const std::string& key, sys_seconds until) {
  PlainTotals totals;
  const auto n = static_cast<std::int64_t>(board.Members.size());
  for (std::int64_t day = 1; day <= kDays; ++day) {
    for (int part = 0; part < 2; ++part) {
      const Star* star = starOf(board.Members.at(key), day, static_cast<std::size_t>(part));
      if (star == nullptr || star->At > until) continue;
      totals.score += n + 1 - plainPosition(board, key, day, part, until);
      ++totals.stars;
      totals.last = std::max(totals.last, star->At);
    }
  }
  return totals;
}

// Ranks at `until`, by member key, worked out by counting who ranks ahead of each member.
std::map<std::string, std::int64_t> plainRanks(const Leaderboard& board, sys_seconds until,
                                               bool byStars) {
  std::map<std::string, PlainTotals> totals;
  for (const auto& [key, member] : board.Members) totals[key] = plainTotals(board, key, until);
  auto sortKey = [byStars](const std::string& key, const PlainTotals& t) {
    return std::make_tuple(byStars ? -t.stars : -t.score, byStars ? -t.score : -t.stars, t.last,
                           key);
  };
  std::map<std::string, std::int64_t> ranks;
  for (const auto& [key, mine] : totals) {
    std::int64_t ahead = 0;
    for (const auto& [otherKey, theirs] : totals) {
      if (sortKey(otherKey, theirs) < sortKey(key, mine)) ++ahead;
    }
    ranks[key] = ahead + 1;
  }
  return ranks;
}

class GeneratedBoard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    board = new Leaderboard(generatedBoard());
    // The service's scores are what the plain computation gives, as on a board nobody left.
    for (auto& [key, member] : board->Members) {
      member.LocalScore = plainTotals(*board, key, at(kMax)).score;
    }
  }
  static void TearDownTestSuite() {
    delete board;
    board = nullptr;
  }
  static Leaderboard* board;
};
Leaderboard* GeneratedBoard::board = nullptr;

TEST_F(GeneratedBoard, DaysAgreeWithCountingWhoCameEarlier) {
  const Standings standings = ComputeStandings(*board, kYear);
  const auto n = static_cast<std::int64_t>(board->Members.size());
  std::int64_t finishers = 0;
  ASSERT_EQ(standings.Days.size(), static_cast<std::size_t>(kDays));
  for (const DayStandings& day : standings.Days) {
    const std::int64_t opening = kDec1 + (day.Day - 1) * 86400;
    ASSERT_EQ(day.Opening, at(opening));
    for (int part = 0; part < 2; ++part) {
      const auto& list = day.Parts.at(static_cast<std::size_t>(part));
      for (std::size_t i = 0; i < list.size(); ++i) {
        const kestry::Finisher& f = list[i];
        const Star& star =
            *starOf(board->Members.at(f.MemberKey), day.Day, static_cast<std::size_t>(part));
        const std::int64_t position = plainPosition(*board, f.MemberKey, day.Day, part, at(kMax));
        EXPECT_EQ(f.Position, position);
        EXPECT_EQ(static_cast<std::int64_t>(i) + 1, position);
        EXPECT_EQ(f.Points, n + 1 - position);
        EXPECT_EQ(f.Earned, star);
        EXPECT_EQ(f.FromOpening, star.At.time_since_epoch().count() - opening);
        ++finishers;
      }
    }
  }
  std::int64_t stars = 0;
  for (const auto& [key, member] : board->Members) stars += member.Stars;
  EXPECT_EQ(finishers, stars);
}

TEST_F(GeneratedBoard, MemberDaysAndScoresAgree) {
  const Standings standings = ComputeStandings(*board, kYear);
  for (const auto& [key, member] : board->Members) {
    const kestry::MemberStandings& mine = standings.Members.at(key);
    // A consistent board: the computed score is the service's.
    EXPECT_EQ(mine.LocalScore, member.LocalScore) << key;
    EXPECT_EQ(mine.ServiceLocalScore, member.LocalScore) << key;
    ASSERT_EQ(mine.Days.size(), member.Days.size()) << key;
    for (const kestry::MemberDay& day : mine.Days) {
      const std::int64_t opening = kDec1 + (day.Day - 1) * 86400;
      const Star* first = starOf(member, day.Day, 0);
      const Star* second = starOf(member, day.Day, 1);
      std::int64_t points = 0;
      for (int part = 0; part < 2; ++part) {
        const Star* star = part == 0 ? first : second;
        const auto p = static_cast<std::size_t>(part);
        if (star == nullptr) {
          EXPECT_EQ(day.Positions.at(p), 0);
          EXPECT_EQ(day.PartPoints.at(p), 0);
          EXPECT_FALSE(day.FromOpening.at(p));
          continue;
        }
        const std::int64_t position = plainPosition(*board, key, day.Day, part, at(kMax));
        EXPECT_EQ(day.Positions.at(p), position);
        EXPECT_EQ(day.PartPoints.at(p),
                  static_cast<std::int64_t>(board->Members.size()) + 1 - position);
        EXPECT_EQ(day.FromOpening.at(p), star->At.time_since_epoch().count() - opening);
        points += static_cast<std::int64_t>(board->Members.size()) + 1 - position;
      }
      EXPECT_EQ(day.Points, points);
      if (first != nullptr && second != nullptr) {
        EXPECT_EQ(day.Delta, (second->At - first->At).count());
      } else {
        EXPECT_FALSE(day.Delta);
      }
    }
    ASSERT_EQ(mine.Timeline.size(), static_cast<std::size_t>(member.Stars));
    for (const ScorePoint& point : mine.Timeline) {
      const PlainTotals totals = plainTotals(*board, key, point.At);
      // Equal instants of one member: the last point of the instant holds the total.
      if (&point == &mine.Timeline.back() || (&point + 1)->At != point.At) {
        EXPECT_EQ(point.Points, totals.score) << key;
        EXPECT_EQ(point.Stars, totals.stars) << key;
      }
    }
  }
}

TEST_F(GeneratedBoard, BoardAtInstantsAgreesWithRankingFromScratch) {
  const Standings standings = ComputeStandings(*board, kYear);
  // Openings, moments in the rush after them, an evening, and after the event.
  const std::vector<std::int64_t> instants = {kDec1 - 1,
                                              kDec1 + 1800,
                                              kDec1 + kDay * 3,
                                              kDec1 + kDay * 9 + 2700,
                                              kDec1 + kDay * 14 + 50000,
                                              kDec1 + kDay * 24 + 900,
                                              kDec1 + kDay * 40};
  for (const std::int64_t instant : instants) {
    for (const bool byStars : {false, true}) {
      const std::vector<RankedAt> ranked =
          standings.BoardAt(at(instant), byStars ? RankOrder::Stars : RankOrder::LocalScore);
      const auto now = plainRanks(*board, at(instant), byStars);
      const auto before = plainRanks(*board, at(instant - 86400), byStars);
      ASSERT_EQ(ranked.size(), board->Members.size());
      for (std::size_t i = 0; i < ranked.size(); ++i) {
        const RankedAt& entry = ranked[i];
        const PlainTotals totals = plainTotals(*board, entry.MemberKey, at(instant));
        EXPECT_EQ(entry.Rank, static_cast<std::int64_t>(i) + 1);
        EXPECT_EQ(entry.Rank, now.at(entry.MemberKey)) << instant;
        EXPECT_EQ(entry.RankChange, before.at(entry.MemberKey) - now.at(entry.MemberKey))
            << instant << " " << entry.MemberKey;
        EXPECT_EQ(entry.LocalScore, totals.score) << instant;
        EXPECT_EQ(entry.Stars, totals.stars) << instant;
        EXPECT_EQ(entry.LastStar, totals.last) << instant;
      }
    }
  }
}

}  // namespace
