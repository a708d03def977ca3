// What changed between two boards: each kind of change, which stars count as new, and an order
// that does not depend on the order of the members' map.

#include <kestry/leaderboard.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kestry {

// Readable failures: one change per line.
void PrintTo(const Change& change, std::ostream* out) {
  static constexpr const char* kKinds[] = {"Joined", "Renamed", "Star", "Left"};
  *out << kKinds[static_cast<int>(change.Kind)] << " key=" << change.MemberKey
       << " id=" << change.ID << " name=" << change.Name << " old=" << change.OldName
       << " stars=" << change.Stars << " score=" << change.LocalScore << " day=" << change.Day
       << " part=" << change.Part << " at=" << change.Earned.At.time_since_epoch().count()
       << " index=" << change.Earned.Index;
}

namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

constexpr std::int64_t kT = 1638334800;  // 2021-12-01 05:00:00 UTC

Star At(std::int64_t offset, std::int64_t index) {
  return {sys_seconds(seconds(kT + offset)), index};
}

DayStars Day(std::int64_t day, std::optional<Star> first,
             std::optional<Star> second = std::nullopt) {
  return {day, {first, second}};
}

Member Of(std::int64_t id, std::string name, std::int64_t stars, std::int64_t score,
          std::vector<DayStars> days = {}) {
  Member member;
  member.ID = id;
  member.Name = std::move(name);
  member.Stars = stars;
  member.LocalScore = score;
  member.Days = std::move(days);
  return member;
}

Leaderboard Board(const std::vector<std::pair<std::string, Member>>& members) {
  Leaderboard board;
  board.Members.insert(members.begin(), members.end());
  return board;
}

Change Whole(ChangeKind kind, std::string key, const Member& member) {
  Change change;
  change.Kind = kind;
  change.MemberKey = std::move(key);
  change.ID = member.ID;
  change.Name = member.Name;
  change.Stars = member.Stars;
  change.LocalScore = member.LocalScore;
  return change;
}

Change Renamed(std::string key, const Member& member, std::string oldName) {
  Change change = Whole(ChangeKind::Renamed, std::move(key), member);
  change.OldName = std::move(oldName);
  return change;
}

Change Earned(std::string key, const Member& member, std::int64_t day, std::int64_t part,
              Star star) {
  Change change = Whole(ChangeKind::Star, std::move(key), member);
  change.Day = day;
  change.Part = part;
  change.Earned = star;
  return change;
}

// Ada as she was, and as she is after a day 2 and another star on day 1.
const Member kAda = Of(7, "Ada", 1, 10, {Day(1, At(0, 3))});
const Member kAdaLater = Of(7, "Ada", 3, 30, {Day(1, At(0, 3), At(50, 9)), Day(2, At(900, 20))});
const Member kBob = Of(8, "Bob", 2, 12, {Day(1, At(10, 4), At(20, 5))});

struct Case {
  std::string name;
  Leaderboard before;
  Leaderboard after;
  std::vector<Change> expected;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  cases.push_back({"EmptyBoards", {}, {}, {}});
  cases.push_back(
      {"Unchanged", Board({{"7", kAda}, {"8", kBob}}), Board({{"7", kAda}, {"8", kBob}}), {}});
  cases.push_back({"JoinedBringsEachStarInOrderOfTime",
                   {},
                   Board({{"8", kBob}}),
                   {Whole(ChangeKind::Joined, "8", kBob), Earned("8", kBob, 1, 1, At(10, 4)),
                    Earned("8", kBob, 1, 2, At(20, 5))}});
  cases.push_back({"JoinedWithoutStars",
                   Board({{"7", kAda}}),
                   Board({{"7", kAda}, {"9", Of(9, "Cy", 0, 0)}}),
                   {Whole(ChangeKind::Joined, "9", Of(9, "Cy", 0, 0))}});
  cases.push_back({"LeftWithTheTotalsItHad",
                   Board({{"7", kAda}, {"8", kBob}}),
                   Board({{"7", kAda}}),
                   {Whole(ChangeKind::Left, "8", kBob)}});
  cases.push_back({"EveryoneLeft",
                   Board({{"8", kBob}, {"7", kAda}}),
                   {},
                   {Whole(ChangeKind::Left, "7", kAda), Whole(ChangeKind::Left, "8", kBob)}});
  cases.push_back(
      {"NewPartAndNewDay",
       Board({{"7", kAda}}),
       Board({{"7", kAdaLater}}),
       {Earned("7", kAdaLater, 1, 2, At(50, 9)), Earned("7", kAdaLater, 2, 1, At(900, 20))}});
  cases.push_back(
      {"NewDayBetweenOldDays",
       Board({{"7", Of(7, "Ada", 2, 5, {Day(1, At(0, 1)), Day(3, At(5, 2))})}}),
       Board({{"7", Of(7, "Ada", 3, 9, {Day(1, At(0, 1)), Day(2, At(9, 3)), Day(3, At(5, 2))})}}),
       {Earned("7", Of(7, "Ada", 3, 9), 2, 1, At(9, 3))}});
  cases.push_back({"RenamedKeepsItsStars",
                   Board({{"7", kAda}}),
                   Board({{"7", Of(7, "Ada L.", 1, 10, {Day(1, At(0, 3))})}}),
                   {Renamed("7", Of(7, "Ada L.", 1, 10), "Ada")}});
  cases.push_back({"StarWithAnotherTimeOnceWithTheNewTime",
                   Board({{"7", kAda}}),
                   Board({{"7", Of(7, "Ada", 1, 10, {Day(1, At(60, 3))})}}),
                   {Earned("7", Of(7, "Ada", 1, 10), 1, 1, At(60, 3))}});
  cases.push_back({"StarWithOnlyAnotherIndex",
                   Board({{"7", kAda}}),
                   Board({{"7", Of(7, "Ada", 1, 10, {Day(1, At(0, 44))})}}),
                   {}});
  cases.push_back({"VanishedStarAndDay",
                   Board({{"7", kAdaLater}}),
                   Board({{"7", Of(7, "Ada", 1, 10, {Day(1, At(0, 3))})}}),
                   {}});
  cases.push_back({"PartOneVanishedPartTwoNew",
                   Board({{"7", Of(7, "Ada", 1, 1, {Day(4, At(0, 1))})}}),
                   Board({{"7", Of(7, "Ada", 1, 1, {Day(4, std::nullopt, At(7, 2))})}}),
                   {Earned("7", Of(7, "Ada", 1, 1), 4, 2, At(7, 2))}});
  // The same ID under another key is another member.
  cases.push_back({"MatchedByKeyNotByID",
                   Board({{"7", Of(7, "Ada", 0, 0)}}),
                   Board({{"x7", Of(7, "Ada", 0, 0)}}),
                   {Whole(ChangeKind::Joined, "x7", Of(7, "Ada", 0, 0)),
                    Whole(ChangeKind::Left, "7", Of(7, "Ada", 0, 0))}});
  {
    // Joins, then renames, then stars (time, key, day, part), then departures; each by key.
    const Member zed = Of(3, "Zed", 2, 4, {Day(2, At(100, 1)), Day(1, std::nullopt)});
    const Member amy = Of(4, "Amy", 3, 6, {Day(1, At(100, 2), At(100, 3)), Day(2, At(100, 4))});
    const Member cat = Of(5, "Cat", 1, 2, {Day(5, At(-50, 5))});
    const Member catRenamed = Of(5, "Kat", 2, 3, {Day(5, At(-50, 5)), Day(6, At(100, 6))});
    const Member dan = Of(6, "Dan", 1, 1, {Day(1, At(1, 1))});
    const Member eve = Of(1, "Eve", 0, 0);
    const Member fay = Of(2, "Fay", 1, 1, {Day(1, At(2, 2))});
    const Member fayRenamed = Of(2, "Faye", 1, 1, {Day(1, At(2, 2))});
    cases.push_back({"OrderOfKindsAndTies",
                     Board({{"c", cat}, {"d", dan}, {"f", fay}, {"e", eve}}),
                     Board({{"z", zed}, {"f", fayRenamed}, {"a", amy}, {"c", catRenamed}}),
                     {Whole(ChangeKind::Joined, "a", amy), Whole(ChangeKind::Joined, "z", zed),
                      Renamed("c", catRenamed, "Cat"), Renamed("f", fayRenamed, "Fay"),
                      Earned("a", amy, 1, 1, At(100, 2)), Earned("a", amy, 1, 2, At(100, 3)),
                      Earned("a", amy, 2, 1, At(100, 4)), Earned("c", catRenamed, 6, 1, At(100, 6)),
                      Earned("z", zed, 2, 1, At(100, 1)), Whole(ChangeKind::Left, "d", dan),
                      Whole(ChangeKind::Left, "e", eve)}});
  }
  return cases;
}

class ChangesBetween : public ::testing::TestWithParam<Case> {};

TEST_P(ChangesBetween, ListsWhatHappenedInOrder) {
  EXPECT_THAT(Changes(GetParam().before, GetParam().after),
              ::testing::ElementsAreArray(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChangesBetween, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

// Many members whose stars all fall at one instant: only key, day and part tell them apart, and
// the map's own order, which changes with its bucket count, must not show through.
TEST(Changes, OrderDoesNotDependOnTheMapOrder) {
  Leaderboard after;
  for (int i = 0; i < 300; ++i) {
    after.Members.emplace(std::to_string(i * 7919 % 1000),
                          Of(i, "Member " + std::to_string(i), 2, 2, {Day(1, At(0, 1), At(0, 2))}));
  }
  Leaderboard rehashed = after;
  rehashed.Members.rehash(4096);
  Leaderboard rebuilt;
  for (const auto& [key, member] : after.Members) {
    rebuilt.Members.emplace(key, member);
  }

  const std::vector<Change> changes = Changes({}, after);

  ASSERT_EQ(changes.size(), 900U);
  EXPECT_EQ(Changes({}, rehashed), changes);
  EXPECT_EQ(Changes({}, rebuilt), changes);
  EXPECT_TRUE(
      std::is_sorted(changes.begin(), changes.begin() + 300,
                     [](const Change& a, const Change& b) { return a.MemberKey < b.MemberKey; }));
  for (std::size_t i = 300; i + 1 < changes.size(); ++i) {
    const Change& a = changes[i];
    const Change& b = changes[i + 1];
    EXPECT_LT(std::tie(a.MemberKey, a.Part), std::tie(b.MemberKey, b.Part)) << i;
  }
}

}  // namespace
}  // namespace kestry
