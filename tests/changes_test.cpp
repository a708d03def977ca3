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

#include "support/members.h"

namespace kestry {

// Readable failures: one change per line.
void PrintTo(const Change& change, std::ostream* out) {
  // Indexed by the numeric value of ChangeKind, so the names must stay in the order of its
  // enumerators, and a new kind needs an entry here before it can be printed.
  static constexpr const char* kKinds[] = {"Joined", "Renamed", "Star", "Left"};
  *out << kKinds[static_cast<int>(change.Kind)] << " key=" << change.MemberKey
       << " id=" << change.ID << " name=" << change.Name << " old=" << change.OldName
       << " stars=" << change.Stars << " score=" << change.LocalScore << " day=" << change.Day
       << " part=" << change.Part << " at=" << change.Earned.At.time_since_epoch().count()
       << " index=" << change.Earned.Index;
}

namespace {

using ::kestry::testing::memberOf;
using std::chrono::seconds;
using std::chrono::sys_seconds;

constexpr std::int64_t kT = 1638334800;  // 2021-12-01 05:00:00 UTC

// Offsets are seconds from kT and may be negative, which puts a star before the opening of day 1.
// The index is independent of the time, so a case can vary one and keep the other.
Star at(std::int64_t offset, std::int64_t index) {
  return {sys_seconds(seconds(kT + offset)), index};
}

// Slot 0 holds part 1 and slot 1 part 2. Either may be empty without the other: a day can have
// only its second star, or none at all.
DayStars day(std::int64_t number, std::optional<Star> first,
             std::optional<Star> second = std::nullopt) {
  return {number, {first, second}};
}

// Insertion keeps the first entry of a repeated key and drops later ones, so the keys in a case
// must differ. The order of the list does not survive in the map.
Leaderboard boardOf(const std::vector<std::pair<std::string, Member>>& members) {
  Leaderboard board;
  board.Members.insert(members.begin(), members.end());
  return board;
}

// Copies the identity and the totals but not the member's days, and leaves OldName, Day, Part and
// Earned at their defaults. That is why expected changes can be built from members written without
// their stars.
Change whole(ChangeKind kind, std::string key, const Member& member) {
  Change change;
  change.Kind = kind;
  change.MemberKey = std::move(key);
  change.ID = member.ID;
  change.Name = member.Name;
  change.Stars = member.Stars;
  change.LocalScore = member.LocalScore;
  return change;
}

// Takes the member as it is after the renaming, so Name holds the new name and the previous one is
// passed separately.
Change renamed(std::string key, const Member& member, std::string oldName) {
  Change change = whole(ChangeKind::Renamed, std::move(key), member);
  change.OldName = std::move(oldName);
  return change;
}

// The totals are those of the later board, not a running count at the moment of the star. Both of
// Ada's new stars below therefore carry 3 stars and a score of 30.
Change earned(std::string key, const Member& member, std::int64_t onDay, std::int64_t part,
              Star star) {
  Change change = whole(ChangeKind::Star, std::move(key), member);
  change.Day = onDay;
  change.Part = part;
  change.Earned = star;
  return change;
}

// Ada as she was, and as she is after a day 2 and another star on day 1.
const Member kAda = memberOf(7, "Ada", 1, 10, {day(1, at(0, 3))});
const Member kAdaLater =
    memberOf(7, "Ada", 3, 30, {day(1, at(0, 3), at(50, 9)), day(2, at(900, 20))});
const Member kBob = memberOf(8, "Bob", 2, 12, {day(1, at(10, 4), at(20, 5))});

// The expected list is compared element by element, so its order is as much a part of a case as
// its content.
struct Case {
  std::string name;
  Leaderboard before;
  Leaderboard after;
  std::vector<Change> expected;
};

std::vector<Case> allCases() {
  std::vector<Case> cases;
  cases.push_back({"EmptyBoards", {}, {}, {}});
  cases.push_back(
      {"Unchanged", boardOf({{"7", kAda}, {"8", kBob}}), boardOf({{"7", kAda}, {"8", kBob}}), {}});
  // A newcomer is reported as joined and then once for each star already held, so Bob with two
  // stars gives three changes.
  cases.push_back({"JoinedBringsEachStarInOrderOfTime",
                   {},
                   boardOf({{"8", kBob}}),
                   {whole(ChangeKind::Joined, "8", kBob), earned("8", kBob, 1, 1, at(10, 4)),
                    earned("8", kBob, 1, 2, at(20, 5))}});
  cases.push_back({"JoinedWithoutStars",
                   boardOf({{"7", kAda}}),
                   boardOf({{"7", kAda}, {"9", memberOf(9, "Cy", 0, 0)}}),
                   {whole(ChangeKind::Joined, "9", memberOf(9, "Cy", 0, 0))}});
  // The later board no longer has Bob, so his totals can only come from the earlier one.
  cases.push_back({"LeftWithTheTotalsItHad",
                   boardOf({{"7", kAda}, {"8", kBob}}),
                   boardOf({{"7", kAda}}),
                   {whole(ChangeKind::Left, "8", kBob)}});
  // The keys go in as 8 and then 7 but are expected as 7 and then 8: departures follow the key,
  // not the insertion.
  cases.push_back({"EveryoneLeft",
                   boardOf({{"8", kBob}, {"7", kAda}}),
                   {},
                   {whole(ChangeKind::Left, "7", kAda), whole(ChangeKind::Left, "8", kBob)}});
  // Day 1 part 1 is the same in both boards and is left out. What remains is ordered by time,
  // offset 50 before offset 900.
  cases.push_back(
      {"NewPartAndNewDay",
       boardOf({{"7", kAda}}),
       boardOf({{"7", kAdaLater}}),
       {earned("7", kAdaLater, 1, 2, at(50, 9)), earned("7", kAdaLater, 2, 1, at(900, 20))}});
  // Days have to be matched by their number. Paired by position, the new day 2 would meet the old
  // day 3, and day 3 would wrongly count as new.
  cases.push_back(
      {"NewDayBetweenOldDays",
       boardOf({{"7", memberOf(7, "Ada", 2, 5, {day(1, at(0, 1)), day(3, at(5, 2))})}}),
       boardOf({{"7", memberOf(7, "Ada", 3, 9,
                               {day(1, at(0, 1)), day(2, at(9, 3)), day(3, at(5, 2))})}}),
       {earned("7", memberOf(7, "Ada", 3, 9), 2, 1, at(9, 3))}});
  // The star is the same before and after, so a new name alone must not report it again.
  cases.push_back({"RenamedKeepsItsStars",
                   boardOf({{"7", kAda}}),
                   boardOf({{"7", memberOf(7, "Ada L.", 1, 10, {day(1, at(0, 3))})}}),
                   {renamed("7", memberOf(7, "Ada L.", 1, 10), "Ada")}});
  // A changed time makes the star count as new, but as a single change with the later time;
  // nothing is reported for the reading it replaces.
  cases.push_back({"StarWithAnotherTimeOnceWithTheNewTime",
                   boardOf({{"7", kAda}}),
                   boardOf({{"7", memberOf(7, "Ada", 1, 10, {day(1, at(60, 3))})}}),
                   {earned("7", memberOf(7, "Ada", 1, 10), 1, 1, at(60, 3))}});
  // The index goes from 3 to 44 while the time stays, and nothing is reported: the time alone
  // decides whether a star already held counts as new.
  cases.push_back({"StarWithOnlyAnotherIndex",
                   boardOf({{"7", kAda}}),
                   boardOf({{"7", memberOf(7, "Ada", 1, 10, {day(1, at(0, 44))})}}),
                   {}});
  // Ada goes from 3 stars back to 1. Lost stars have no kind of change, so the result is empty
  // although her totals differ.
  cases.push_back({"VanishedStarAndDay",
                   boardOf({{"7", kAdaLater}}),
                   boardOf({{"7", memberOf(7, "Ada", 1, 10, {day(1, at(0, 3))})}}),
                   {}});
  // The two parts are compared slot by slot, so losing part 1 neither hides the new part 2 nor
  // gets mentioned.
  cases.push_back({"PartOneVanishedPartTwoNew",
                   boardOf({{"7", memberOf(7, "Ada", 1, 1, {day(4, at(0, 1))})}}),
                   boardOf({{"7", memberOf(7, "Ada", 1, 1, {day(4, std::nullopt, at(7, 2))})}}),
                   {earned("7", memberOf(7, "Ada", 1, 1), 4, 2, at(7, 2))}});
  // The same ID under another key is another member.
  cases.push_back({"MatchedByKeyNotByID",
                   boardOf({{"7", memberOf(7, "Ada", 0, 0)}}),
                   boardOf({{"x7", memberOf(7, "Ada", 0, 0)}}),
                   {whole(ChangeKind::Joined, "x7", memberOf(7, "Ada", 0, 0)),
                    whole(ChangeKind::Left, "7", memberOf(7, "Ada", 0, 0))}});
  {
    // Joins, then renames, then stars (time, key, day, part), then departures; each by key.
    const Member zed = memberOf(3, "Zed", 2, 4, {day(2, at(100, 1)), day(1, std::nullopt)});
    // Amy's three stars and Zed's one fall at the same instant, so the key must break the tie.
    // Zed's index of 1 is the lowest of the four, yet his star comes after all of Amy's: the index
    // plays no part in the order.
    const Member amy =
        memberOf(4, "Amy", 3, 6, {day(1, at(100, 2), at(100, 3)), day(2, at(100, 4))});
    const Member cat = memberOf(5, "Cat", 1, 2, {day(5, at(-50, 5))});
    // Renamed and with one new star: both are reported, in separate groups. The star at offset -50
    // is unchanged and must stay out, although it is the earliest of all.
    const Member catRenamed = memberOf(5, "Kat", 2, 3, {day(5, at(-50, 5)), day(6, at(100, 6))});
    const Member dan = memberOf(6, "Dan", 1, 1, {day(1, at(1, 1))});
    const Member eve = memberOf(1, "Eve", 0, 0);
    const Member fay = memberOf(2, "Fay", 1, 1, {day(1, at(2, 2))});
    const Member fayRenamed = memberOf(2, "Faye", 1, 1, {day(1, at(2, 2))});
    // Within each kind the IDs run against the keys, so sorting by ID would fail: Amy has key "a"
    // and ID 4, Zed key "z" and ID 3. Zed's empty day 1 gives no change, and neither does the star
    // Dan takes with him when he leaves.
    cases.push_back({"OrderOfKindsAndTies",
                     boardOf({{"c", cat}, {"d", dan}, {"f", fay}, {"e", eve}}),
                     boardOf({{"z", zed}, {"f", fayRenamed}, {"a", amy}, {"c", catRenamed}}),
                     {whole(ChangeKind::Joined, "a", amy), whole(ChangeKind::Joined, "z", zed),
                      renamed("c", catRenamed, "Cat"), renamed("f", fayRenamed, "Fay"),
                      earned("a", amy, 1, 1, at(100, 2)), earned("a", amy, 1, 2, at(100, 3)),
                      earned("a", amy, 2, 1, at(100, 4)), earned("c", catRenamed, 6, 1, at(100, 6)),
                      earned("z", zed, 2, 1, at(100, 1)), whole(ChangeKind::Left, "d", dan),
                      whole(ChangeKind::Left, "e", eve)}});
  }
  return cases;
}

class ChangesBetween : public ::testing::TestWithParam<Case> {};

TEST_P(ChangesBetween, ListsWhatHappenedInOrder) {
  EXPECT_THAT(Changes(GetParam().before, GetParam().after),
              ::testing::ElementsAreArray(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChangesBetween, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

// Many members whose stars all fall at one instant: only key, day and part tell them apart, and
// the map's own order, which changes with its bucket count, must not show through.
TEST(Changes, OrderDoesNotDependOnTheMapOrder) {
  Leaderboard after;
  for (int i = 0; i < 300; ++i) {
    // 7919 shares no factor with 1000, so the 300 keys are all different, as the count below
    // needs; emplace would silently drop a repeated one. They also come scattered: 0, 919, 838,
    // 757 for the first four.
    after.Members.emplace(
        std::to_string(i * 7919 % 1000),
        memberOf(i, "Member " + std::to_string(i), 2, 2, {day(1, at(0, 1), at(0, 2))}));
  }
  Leaderboard rehashed = after;
  // Same entries in far more buckets, which can change the order of iteration without changing the
  // content.
  rehashed.Members.rehash(4096);
  Leaderboard rebuilt;
  // Inserting in the iteration order of the first map gives the same entries another insertion
  // history.
  for (const auto& [key, member] : after.Members) {
    rebuilt.Members.emplace(key, member);
  }

  const std::vector<Change> changes = Changes({}, after);

  // Against an empty board each of the 300 members gives one joining and two stars: 300 + 600 =
  // 900.
  ASSERT_EQ(changes.size(), 900U);
  EXPECT_EQ(Changes({}, rehashed), changes);
  EXPECT_EQ(Changes({}, rebuilt), changes);
  // Joinings fill the first 300 places. Keys compare as text, not as numbers, so "100" sorts
  // before "99".
  EXPECT_TRUE(
      std::is_sorted(changes.begin(), changes.begin() + 300,
                     [](const Change& a, const Change& b) { return a.MemberKey < b.MemberKey; }));
  // Starts after the joinings and compares neighbours strictly, so a repeated star fails as well
  // as a misplaced one. Time and day are equal throughout, which leaves the key and then the part
  // to decide.
  for (std::size_t i = 300; i + 1 < changes.size(); ++i) {
    const Change& a = changes[i];
    const Change& b = changes[i + 1];
    EXPECT_LT(std::tie(a.MemberKey, a.Part), std::tie(b.MemberKey, b.Part)) << i;
  }
}

}  // namespace
}  // namespace kestry
