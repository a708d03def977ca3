// Merging boards: whose record a member shared by several boards keeps, what the merge records
// about them, the merged board's own fields, and its standings against places counted out
// plainly over the union here.

#include <kestry/merge.h>
#include <kestry/standings.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/members.h"

namespace {

using kestry::DayStars;
using kestry::ErrorKind;
using kestry::Leaderboard;
using kestry::Member;
using kestry::MergeBoards;
using kestry::MergedBoard;
using kestry::RekeyedMember;
using kestry::Star;
using kestry::testing::memberOf;
using kestry::testing::starOf;
using std::chrono::sys_seconds;

constexpr std::int64_t kYear = 2021;
constexpr std::int64_t kDec1 = 1638334800;  // 2021-12-01T05:00:00Z, day 1's opening
constexpr std::int64_t kDay = 86400;        // seconds

sys_seconds at(std::int64_t seconds) { return sys_seconds(std::chrono::seconds(seconds)); }

std::chrono::system_clock::time_point wall(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// A member with `stars` stars, day by day from day 1, part 1 then part 2, at instants set by
// the id, so that members who share a star are placed by id.
Member withStars(std::int64_t id, std::string name, std::int64_t stars) {
  std::vector<DayStars> days;
  for (std::int64_t star = 0; star < stars; ++star) {
    const std::int64_t day = star / 2 + 1;
    if (star % 2 == 0) days.push_back({day, {}});
    days.back().Parts.at(static_cast<std::size_t>(star % 2)) =
        Star{at(kDec1 + (day - 1) * kDay + id * 60 + star % 2), 0};
  }
  return memberOf(id, std::move(name), stars, 0, std::move(days));
}

Leaderboard boardOf(std::int64_t fetched, std::vector<std::pair<std::string, Member>> members) {
  Leaderboard board;
  board.OwnerID = 1;
  board.Event = "2021";
  board.LastFetch.Wall = wall(fetched);
  for (auto& entry : members) board.Members.insert(std::move(entry));
  return board;
}

// A member keyed by their id, as the service keys them.
std::pair<std::string, Member> listed(std::int64_t id, std::string name, std::int64_t stars) {
  return {std::to_string(id), withStars(id, std::move(name), stars)};
}

// Two standings alike in all but the service's scores, which come from different boards.
void expectSameStandings(const kestry::Standings& got, const kestry::Standings& want) {
  ASSERT_EQ(got.Days.size(), want.Days.size());
  for (std::size_t i = 0; i < got.Days.size(); ++i) {
    EXPECT_EQ(got.Days[i].Day, want.Days[i].Day);
    EXPECT_EQ(got.Days[i].Opening, want.Days[i].Opening) << "day " << got.Days[i].Day;
    EXPECT_EQ(got.Days[i].Parts, want.Days[i].Parts) << "day " << got.Days[i].Day;
  }
  ASSERT_EQ(got.Members.size(), want.Members.size());
  for (const auto& [key, member] : want.Members) {
    const kestry::MemberStandings& mine = got.Members.at(key);
    EXPECT_EQ(mine.LocalScore, member.LocalScore) << key;
    EXPECT_EQ(mine.Days, member.Days) << key;
    EXPECT_EQ(mine.Timeline, member.Timeline) << key;
  }
}

// "key name stars" for each merged member, in order of key.
std::vector<std::string> describeMembers(const Leaderboard& board) {
  std::map<std::string, const Member*> byKey;
  for (const auto& [key, member] : board.Members) byKey[key] = &member;
  std::vector<std::string> lines;
  lines.reserve(byKey.size());
  for (const auto& [key, member] : byKey) {
    lines.push_back(key + " " + member->Name + " " + std::to_string(member->Stars));
  }
  return lines;
}

// "id: board/key/name/stars ..." for each difference, the records in the order given.
std::vector<std::string> describeDifferences(const MergedBoard& merged) {
  std::vector<std::string> lines;
  for (const kestry::MemberDifference& difference : merged.Differences) {
    std::string line = std::to_string(difference.ID);
    line += ':';
    for (const kestry::MemberSighting& seen : difference.Seen) {
      line += ' ';
      line += std::to_string(seen.Board);
      line += '/';
      line += seen.Key;
      line += '/';
      line += seen.Name;
      line += '/';
      line += std::to_string(seen.Stars);
    }
    lines.push_back(line);
  }
  return lines;
}

// --- Places and points counted out plainly over the union ----------------------------------

// The union as one would make it by hand: the boards in order of fetch, each board's members in
// order of key, each record replacing the one before it.
std::map<std::string, Member> plainUnion(const std::vector<Leaderboard>& boards) {
  std::vector<const Leaderboard*> byFetch;
  byFetch.reserve(boards.size());
  for (const Leaderboard& board : boards) byFetch.push_back(&board);
  std::stable_sort(byFetch.begin(), byFetch.end(), [](const Leaderboard* a, const Leaderboard* b) {
    return a->LastFetch.Wall < b->LastFetch.Wall;
  });
  std::map<std::string, Member> members;
  for (const Leaderboard* board : byFetch) {
    const std::map<std::string, Member> byKey(board->Members.begin(), board->Members.end());
    for (const auto& [key, member] : byKey) members[std::to_string(member.ID)] = member;
  }
  return members;
}

// Each star's place among the members of the union who have it: one more than those who got
// it earlier (instant, then index, then key); keyed by member key, day and part.
using Places = std::map<std::tuple<std::string, std::int64_t, std::size_t>, std::int64_t>;
Places plainPlaces(const std::map<std::string, Member>& members) {
  Places places;
  for (const auto& [key, member] : members) {
    for (const DayStars& day : member.Days) {
      for (std::size_t part = 0; part < 2; ++part) {
        const Star* mine = starOf(member, day.Day, part);
        if (mine == nullptr) continue;
        std::int64_t ahead = 0;
        for (const auto& [otherKey, other] : members) {
          const Star* theirs = starOf(other, day.Day, part);
          if (theirs != nullptr && std::tie(theirs->At, theirs->Index, otherKey) <
                                       std::tie(mine->At, mine->Index, key)) {
            ++ahead;
          }
        }
        places[{key, day.Day, part}] = ahead + 1;
      }
    }
  }
  return places;
}

// The merged board against the union made by hand: each member's record, their local score,
// and every finisher's place and points over all the members of the union.
void expectCountedOverTheUnion(const std::vector<Leaderboard>& boards, const MergedBoard& merged) {
  const std::map<std::string, Member> members = plainUnion(boards);
  const auto n = static_cast<std::int64_t>(members.size());

  const Places places = plainPlaces(members);
  std::map<std::string, std::int64_t> scores;
  for (const auto& [where, place] : places) scores[std::get<0>(where)] += n + 1 - place;

  const kestry::Standings standings = ComputeStandings(merged.Board, kYear);
  expectSameStandings(merged.Standings, standings);
  ASSERT_EQ(merged.MemberCount(), members.size());
  for (const auto& [key, member] : members) {
    const Member& mergedMember = merged.Board.Members.at(key);
    Member record = member;
    record.LocalScore = mergedMember.LocalScore;
    EXPECT_EQ(mergedMember, record) << key;
    EXPECT_EQ(mergedMember.LocalScore, scores[key]) << key;
    EXPECT_EQ(standings.Members.at(key).LocalScore, scores[key]) << key;
    EXPECT_EQ(merged.Standings.Members.at(key).ServiceLocalScore, scores[key]) << key;
  }
  std::size_t finishers = 0;
  for (const kestry::DayStandings& day : standings.Days) {
    for (std::size_t part = 0; part < 2; ++part) {
      for (const kestry::Finisher& finisher : day.Parts.at(part)) {
        const std::int64_t place = places.at({finisher.MemberKey, day.Day, part});
        EXPECT_EQ(finisher.Position, place) << finisher.MemberKey << " day " << day.Day;
        EXPECT_EQ(finisher.Points, n + 1 - place) << finisher.MemberKey << " day " << day.Day;
        ++finishers;
      }
    }
  }
  EXPECT_EQ(finishers, places.size());
}

struct MergeCase {
  const char* name;
  std::vector<Leaderboard> boards;
  std::vector<std::string> members;
  std::vector<std::string> differences;
  std::vector<RekeyedMember> rekeyed;
};

std::vector<MergeCase> mergeCases() {
  Leaderboard otherScores = boardOf(200, {listed(2, "bob", 4), listed(3, "cy", 1)});
  otherScores.Members.at("2").LocalScore = 77;  // each board counts its own
  return {
      {"NoBoards", {}, {}, {}, {}},
      {"SharedAndDistinctMembers",
       {boardOf(100, {listed(1, "ann", 2), listed(2, "bob", 4)}), otherScores},
       {"1 ann 2", "2 bob 4", "3 cy 1"},
       {},
       {}},
      // The board fetched later comes first in the span: the instant decides, not the place.
      {"MoreStarsOnTheBoardFetchedLater",
       {boardOf(200, {listed(2, "bob", 5)}), boardOf(100, {listed(2, "bob", 3)})},
       {"2 bob 5"},
       {"2: 1/2/bob/3 0/2/bob/5"},
       {}},
      {"FewerStarsOnTheBoardFetchedLater",
       {boardOf(100, {listed(2, "bob", 5)}), boardOf(200, {listed(2, "bob", 3)})},
       {"2 bob 3"},
       {"2: 0/2/bob/5 1/2/bob/3"},
       {}},
      {"FetchedAtOneInstantTheLaterInTheSpanWins",
       {boardOf(100, {listed(2, "bob", 5)}), boardOf(100, {listed(2, "bob", 3)}),
        boardOf(50, {listed(2, "bob", 4)})},
       {"2 bob 3"},
       {"2: 2/2/bob/4 0/2/bob/5 1/2/bob/3"},
       {}},
      // bob's three stars of the later board score over all three members, his fifth nothing.
      {"ConflictingStarsBesideOthers",
       {boardOf(100, {listed(1, "ann", 4), listed(2, "bob", 5)}),
        boardOf(200, {listed(2, "bob", 3), listed(3, "cy", 2)})},
       {"1 ann 4", "2 bob 3", "3 cy 2"},
       {"2: 0/2/bob/5 1/2/bob/3"},
       {}},
      // Matched by id like everyone: a name given or taken back later is what the merge shows.
      {"AnonymousMembers",
       {boardOf(100, {listed(7, "", 2), listed(8, "", 1), listed(9, "eve", 3)}),
        boardOf(200, {listed(7, "", 2), listed(8, "dee", 1), listed(9, "", 3)})},
       {"7  2", "8 dee 1", "9  3"},
       {"8: 0/8//1 1/8/dee/1", "9: 0/9/eve/3 1/9//3"},
       {}},
      {"OneKeyNamingDifferentIdsOnTwoBoards",
       {boardOf(100, {{"7", withStars(7, "gus", 1)}}),
        boardOf(200, {{"7", withStars(8, "hal", 2)}})},
       {"7 gus 1", "8 hal 2"},
       {},
       {{1, "7", 8}}},
      // One board naming an id twice: the greater key goes last ("05" before "5").
      {"OneIdUnderTwoKeysOfOneBoard",
       {boardOf(100, {{"5", withStars(5, "ivy", 1)}, {"05", withStars(5, "ivy", 2)}})},
       {"5 ivy 1"},
       {"5: 0/05/ivy/2 0/5/ivy/1"},
       {{0, "05", 5}}},
  };
}

TEST(MergeBoards, UnionByIdWithTheRecordFetchedLastRankedAsOneBoard) {
  for (const MergeCase& c : mergeCases()) {
    // The boards themselves, and pointers to them as a program holding them elsewhere has.
    std::vector<const Leaderboard*> pointers;
    for (const Leaderboard& board : c.boards) pointers.push_back(&board);
    for (const kestry::Result<MergedBoard>& merged :
         {MergeBoards(c.boards, kYear), MergeBoards(pointers, kYear)}) {
      ASSERT_TRUE(merged) << c.name << ": " << merged.error().message;
      EXPECT_EQ(merged->BoardCount, c.boards.size()) << c.name;
      EXPECT_EQ(merged->MemberCount(), c.members.size()) << c.name;
      EXPECT_EQ(describeMembers(merged->Board), c.members) << c.name;
      EXPECT_EQ(describeDifferences(*merged), c.differences) << c.name;
      EXPECT_EQ(merged->Rekeyed, c.rekeyed) << c.name;
      SCOPED_TRACE(c.name);
      expectCountedOverTheUnion(c.boards, *merged);
    }
  }
}

TEST(MergeBoards, OneBoardIsThatBoardWithScoresCountedOnIt) {
  Leaderboard board = boardOf(300, {listed(4, "ann", 6), listed(11, "", 3), listed(60, "cy", 6)});
  board.OwnerID = 99;
  board.LastFetch.Source = kestry::BoardSource::DiskCache;
  board.LastFetch.Monotonic = std::chrono::steady_clock::time_point(std::chrono::seconds(5));
  for (auto& [key, member] : board.Members) member.LocalScore = 1000;  // not what stars give

  const kestry::Result<MergedBoard> merged = MergeBoards({&board, 1}, kYear);
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(merged->Board.OwnerID, 99);
  EXPECT_EQ(merged->Board.Event, "2021");
  EXPECT_EQ(merged->Board.LastFetch.Wall, board.LastFetch.Wall);
  EXPECT_EQ(merged->Board.LastFetch.Monotonic, board.LastFetch.Monotonic);
  EXPECT_EQ(merged->Board.LastFetch.Source, kestry::BoardSource::DiskCache);
  EXPECT_TRUE(merged->Differences.empty());
  EXPECT_TRUE(merged->Rekeyed.empty());

  const kestry::Standings standings = ComputeStandings(board, kYear);
  std::unordered_map<std::string, Member> expected = board.Members;
  for (auto& [key, member] : expected) member.LocalScore = standings.Members.at(key).LocalScore;
  EXPECT_EQ(merged->Board.Members, expected);
  // 4 and 60 have 6 stars each, 4 always first; 11 comes between them on its 3 stars.
  EXPECT_EQ(merged->Board.Members.at("4").LocalScore, 6 * 3);
  EXPECT_EQ(merged->Board.Members.at("11").LocalScore, 3 * 2);
  EXPECT_EQ(merged->Board.Members.at("60").LocalScore, 3 * 1 + 3 * 2);
}

TEST(MergeBoards, OwnerIsTheCommonOneAndTheFetchTheStalest) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> fetched;  // one board each, in the span's order
    std::vector<std::int64_t> owners;
    std::int64_t owner;
    std::size_t stalest;  // the board whose LastFetch the merged board has
  };
  for (const Case& c : std::vector<Case>{
           {"OneOwner", {300, 100, 200}, {5, 5, 5}, 5, 1},
           {"SeveralOwners", {300, 100, 200}, {5, 6, 5}, 0, 1},
           {"EqualInstantsTheFirstInTheSpan", {100, 200, 100}, {5, 5, 6}, 0, 0},
       }) {
    std::vector<Leaderboard> boards;
    for (std::size_t i = 0; i < c.fetched.size(); ++i) {
      Leaderboard& board = boards.emplace_back(boardOf(c.fetched[i], {}));
      board.OwnerID = c.owners[i];
      board.LastFetch.Monotonic = std::chrono::steady_clock::time_point(std::chrono::hours(i));
    }
    const kestry::Result<MergedBoard> merged = MergeBoards(boards, kYear);
    ASSERT_TRUE(merged) << c.name << ": " << merged.error().message;
    EXPECT_EQ(merged->Board.OwnerID, c.owner) << c.name;
    EXPECT_EQ(merged->Board.Event, "2021") << c.name;
    EXPECT_EQ(merged->Board.LastFetch.Wall, boards[c.stalest].LastFetch.Wall) << c.name;
    EXPECT_EQ(merged->Board.LastFetch.Monotonic, boards[c.stalest].LastFetch.Monotonic) << c.name;
    EXPECT_EQ(merged->BoardCount, boards.size()) << c.name;
    EXPECT_EQ(merged->MemberCount(), 0U) << c.name;
  }
  const kestry::Result<MergedBoard> none = MergeBoards(std::vector<Leaderboard>{}, kYear);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Board.OwnerID, 0);
  EXPECT_EQ(none->Board.Event, "");
  EXPECT_EQ(none->Board.LastFetch.Wall, wall(0));
}

TEST(MergeBoards, BoardsOfDifferentEventsAreRefused) {
  struct Case {
    std::vector<std::string> events;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"2021", "2021", "2022"},
            R"(boards 1 and 3 are of different events, "2021" and "2022": only boards of one )"
            R"(event merge)"},
           {{"", "2021"},
            R"(boards 1 and 2 are of different events, "" and "2021": only boards of one )"
            R"(event merge)"},
           // What the service sent, made printable: the message stays one line.
           {{"2021", "20\n21"},
            "boards 1 and 2 are of different events, \"2021\" and \"20\xEF\xBF\xBD"
            "21\": only boards of one event merge"},
       }) {
    std::vector<Leaderboard> boards;
    for (const std::string& event : c.events) {
      boards.push_back(boardOf(100, {listed(1, "ann", 1)}));
      boards.back().Event = event;
    }
    const kestry::Result<MergedBoard> merged = MergeBoards(boards, kYear);
    ASSERT_FALSE(merged) << c.message;
    EXPECT_EQ(merged.error().Kind, ErrorKind::Usage);
    EXPECT_EQ(merged.error().message, c.message);
  }
}

TEST(MergeBoards, AMissingBoardIsRefused) {
  const Leaderboard board = boardOf(100, {listed(1, "ann", 1)});
  const std::vector<const Leaderboard*> boards = {&board, nullptr};
  const kestry::Result<MergedBoard> merged = MergeBoards(boards, kYear);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().Kind, ErrorKind::Usage);
  EXPECT_EQ(merged.error().message, "board 2 is missing");
}

// The calendar of the board fetched last is the merged board's, and its standings follow it as
// one board's do: a star on a day outside it counts among the member's stars and nowhere else.
TEST(MergedStandings, FollowTheCalendarOfTheBoardFetchedLast) {
  constexpr std::int64_t kShortYear = 2026;         // 12 days by the year's rule
  constexpr std::int64_t kDec1Of2026 = 1796101200;  // 2026-12-01T05:00:00Z
  constexpr std::int64_t kDec12 = kDec1Of2026 + 11 * kDay;
  const auto star = [](std::int64_t instant, std::int64_t index) {
    return Star{at(instant), index};
  };
  // ann has day 12 on the board fetched first, days 12 and 13 on the one fetched last; bob is
  // on the later board only, first on day 13; cy on the earlier only, second on day 12.
  const auto member = [](std::int64_t id, const char* name, std::vector<DayStars> days) {
    const auto stars = static_cast<std::int64_t>(days.size());
    return std::pair{std::to_string(id), memberOf(id, name, stars, 0, std::move(days))};
  };
  const DayStars ann12{12, {star(kDec12 + 60, 1), std::nullopt}};
  const DayStars ann13{13, {star(kDec12 + kDay + 100, 4), std::nullopt}};
  const DayStars bob13{13, {star(kDec12 + kDay + 50, 3), std::nullopt}};
  const DayStars cy12{12, {star(kDec12 + 90, 2), std::nullopt}};

  struct BoardCalendar {
    std::optional<std::int64_t> days;
    std::optional<sys_seconds> first;
  };
  struct Case {
    const char* name;
    BoardCalendar earlier;  // of the board fetched first
    BoardCalendar later;    // of the board fetched last, which comes first in the span
    std::map<std::string, std::int64_t> scores;
    std::vector<std::int64_t> days;  // of the merged standings
  };
  for (const Case& c : std::vector<Case>{
           {"TheYearsRule", {}, {}, {{"1", 3}, {"2", 0}, {"3", 2}}, {12}},
           {"ThirteenDaysOnTheLaterBoard",
            {},
            {13, std::nullopt},
            {{"1", 3 + 2}, {"2", 3}, {"3", 2}},
            {12, 13}},
           {"ThirteenDaysOnTheEarlierBoardOnly",
            {13, std::nullopt},
            {},
            {{"1", 3}, {"2", 0}, {"3", 2}},
            {12}},
           // Each day opening a day later: day 13's stars are still before its opening.
           {"OpeningsOfTheLaterBoard",
            {13, std::nullopt},
            {13, at(kDec1Of2026 + kDay)},
            {{"1", 3 + 2}, {"2", 3}, {"3", 2}},
            {12, 13}},
       }) {
    std::vector<Leaderboard> boards = {
        boardOf(200, {member(1, "ann", {ann12, ann13}), member(2, "bob", {bob13})}),
        boardOf(100, {member(1, "ann", {ann12}), member(3, "cy", {cy12})})};
    boards[0].DayCount = c.later.days;
    boards[0].FirstOpening = c.later.first;
    boards[1].DayCount = c.earlier.days;
    boards[1].FirstOpening = c.earlier.first;
    const kestry::Result<MergedBoard> merged = MergeBoards(boards, kShortYear);
    ASSERT_TRUE(merged) << c.name << ": " << merged.error().message;
    EXPECT_EQ(merged->Board.DayCount, c.later.days) << c.name;
    EXPECT_EQ(merged->Board.FirstOpening, c.later.first) << c.name;

    std::map<std::string, std::int64_t> scores;
    for (const auto& [key, member] : merged->Board.Members) scores[key] = member.LocalScore;
    EXPECT_EQ(scores, c.scores) << c.name;
    EXPECT_EQ(merged->Board.Members.at("1").Stars, 2) << c.name;
    std::vector<std::int64_t> days;
    for (const kestry::DayStandings& day : merged->Standings.Days) days.push_back(day.Day);
    EXPECT_EQ(days, c.days) << c.name;

    // The same members on one board with that calendar.
    Leaderboard one = boardOf(300, {member(1, "ann", {ann12, ann13}), member(2, "bob", {bob13}),
                                    member(3, "cy", {cy12})});
    one.DayCount = c.later.days;
    one.FirstOpening = c.later.first;
    SCOPED_TRACE(c.name);
    expectSameStandings(merged->Standings, ComputeStandings(one, kShortYear));
  }
}

// --- Generated boards against a plain count over the union -----------------------------------

// Five boards of one event fetched on different days, 40 of 90 people on each, so that most
// people are on two or more and a board fetched later has seen more of their stars. Ids run
// from 1 to 900, so key order ("100" before "99") is not id order; some people are anonymous
// and a few stars share an instant and index, so the key decides.
std::vector<Leaderboard> generatedBoards() {
  std::mt19937_64 random(20211225);
  auto between = [&random](std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random);
  };
  struct Person {
    std::int64_t id;
    std::string name;
    std::vector<std::tuple<std::int64_t, std::size_t, Star>> stars;  // day, part, star
  };
  std::vector<Person> people;
  for (std::int64_t p = 0; p < 90; ++p) {
    Person& person = people.emplace_back();
    person.id = p * 10 + between(1, 9);
    person.name = between(0, 9) == 0 ? "" : "Person " + std::to_string(p);
    for (std::int64_t day = 1; day <= 12; ++day) {
      if (between(0, 9) < 3) continue;
      const std::int64_t first = kDec1 + (day - 1) * kDay + between(1, 40) * 60;
      person.stars.emplace_back(day, 0, Star{at(first), first - kDec1});
      if (between(0, 9) < 7) {
        const std::int64_t second = first + between(1, 40) * 60;
        person.stars.emplace_back(day, 1, Star{at(second), second - kDec1});
      }
    }
  }
  for (std::size_t i = 11; i < people.size(); i += 13) people[i].stars = people[i - 11].stars;

  std::vector<Leaderboard> boards;
  for (const std::int64_t fetchedOnDay : {9, 4, 12, 7, 9}) {
    const std::int64_t fetched = kDec1 + fetchedOnDay * kDay + between(0, kDay - 1);
    std::vector<std::pair<std::string, Member>> members;
    std::vector<std::size_t> chosen(people.size());
    std::iota(chosen.begin(), chosen.end(), std::size_t{0});
    std::shuffle(chosen.begin(), chosen.end(), random);
    chosen.resize(40);
    for (const std::size_t p : chosen) {
      Member member = memberOf(people[p].id, people[p].name, 0, between(0, 500));
      for (const auto& [day, part, star] : people[p].stars) {
        if (star.At > at(fetched)) continue;
        if (member.Days.empty() || member.Days.back().Day != day) member.Days.push_back({day, {}});
        member.Days.back().Parts.at(part) = star;
        ++member.Stars;
      }
      members.emplace_back(std::to_string(member.ID), std::move(member));
    }
    boards.push_back(boardOf(fetched, std::move(members)));
  }
  return boards;
}

TEST(MergedStandings, AgreeWithPlacesCountedOverTheUnion) {
  const std::vector<Leaderboard> boards = generatedBoards();
  const kestry::Result<MergedBoard> merged = MergeBoards(boards, kYear);
  ASSERT_TRUE(merged) << merged.error().message;
  ASSERT_GT(merged->MemberCount(), 40U);  // more than any one board holds
  EXPECT_FALSE(merged->Differences.empty());
  expectCountedOverTheUnion(boards, *merged);
}

}  // namespace
