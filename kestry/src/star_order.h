#pragma once

// Private: how the standings find their orders fast. standings.cpp states the rules; this gives
// it the members in order of key, the calendar's days with stars and the stars grouped by day
// and part, and each group's finishing order, each with the order it promises. Together they
// make the rules' tie order: members are numbered in order of key and a group holds its stars
// in order of member, so that a star's position in its group orders equal stars as their
// members' keys do.

#include <kestry/calendar.h>
#include <kestry/leaderboard.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace kestry {

struct KeyedMember {
  const std::string* key;
  const Member* member;
};

// The board's members in ascending order of key (std::string's <), numbered by their place here.
std::vector<KeyedMember> membersByKey(const Leaderboard& board);

// A star on one of the standings' days, with its member's number and its own number among all
// the stars of the members, counted member by member, day by day (as in the member's Days) and
// part by part, those on days outside the calendar included.
struct GroupedStar {
  Star star;
  std::uint32_t owner;
  std::uint32_t number;
};

// The calendar's days on which a member has a star, ascending, each once, with the place of
// each among them; and the stars on them, grouped by day and part: group place * 2 + part.
struct StarGroups {
  static constexpr std::uint32_t kNoPlace = std::numeric_limits<std::uint32_t>::max();

  // The place of `day` among the days; kNoPlace for a day without a star or outside the
  // calendar.
  [[nodiscard]] std::uint32_t placeOf(std::int64_t day) const {
    if (day < 1 || day > Calendar::kMostDays) return kNoPlace;
    return places[static_cast<std::size_t>(day)];
  }
  // The stars of one day and part, in ascending order of owner, then of number: the members'
  // order, and for a member whose days name one day twice, the order of their days.
  [[nodiscard]] std::span<const GroupedStar> group(std::size_t place, std::size_t part) const {
    const std::uint32_t first = starts[place * 2 + part];
    return std::span(stars).subspan(first, starts[place * 2 + part + 1] - first);
  }

  std::vector<std::int64_t> days;
  std::array<std::uint32_t, Calendar::kMostDays + 1> places{};  // the place of day d
  std::vector<std::uint32_t> starts;  // group g is from starts[g] to starts[g + 1]
  std::vector<GroupedStar> stars;
  std::uint32_t total = 0;  // the members' stars, those outside the calendar included
};

// The days and groups of `members`' stars by `calendar`. Time and memory are linear in the stars.
StarGroups groupStars(const std::vector<KeyedMember>& members, const Calendar& calendar);

// Whether star `a` at position `positionA` comes before star `b` at `positionB`: the earlier
// instant, then the lower index, then the lower position.
[[nodiscard]] inline bool comesBefore(const Star& a, std::size_t positionA, const Star& b,
                                      std::size_t positionB) {
  return std::tie(a.At, a.Index, positionA) < std::tie(b.At, b.Index, positionB);
}

// Room that ordering one group after another reuses.
struct OrderScratch {
  std::vector<std::uint64_t> keys;
  std::vector<std::uint64_t> buffer;
};

// Sets `order` to the positions in `group`, 0 to group.size() - 1, each once, in the finishing
// order: ascending by comesBefore, so by instant, then index, then position. Time is linear in
// the group's stars when their instants lie close enough together to pack and few are equal,
// n log n at worst.
void finishingOrder(std::span<const GroupedStar> group, std::vector<std::uint32_t>& order,
                    OrderScratch& scratch);

}  // namespace kestry
