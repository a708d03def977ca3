#include "star_order.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "check.h"

namespace kestry {
namespace {

// A stable LSD radix sort of `keys` on their bits from `low` up to `high`, with digits of up to
// 12 bits but no wider than the number of keys calls for: the counters of a digit stay in the
// L1 cache, and clearing them costs no more than the pass itself.
void radixSort(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& buffer, unsigned low,
               unsigned high) {
  constexpr unsigned kMostDigitBits = 12;
  const unsigned mostBits =
      std::clamp(static_cast<unsigned>(std::bit_width(keys.size())), 8U, kMostDigitBits);
  const unsigned passes = (high - low + mostBits - 1) / mostBits;
  if (passes == 0) return;
  const unsigned digitBits = (high - low + passes - 1) / passes;
  const std::uint64_t digitMask = (std::uint64_t{1} << digitBits) - 1;
  buffer.resize(keys.size());
  // Only the counters of one digit are cleared, not all 4,096 of them for every group.
  std::array<std::uint32_t, std::size_t{1} << kMostDigitBits> room;
  const std::span<std::uint32_t> counts(room.data(), std::size_t{1} << digitBits);
  for (unsigned shift = low; shift < high; shift += digitBits) {
    std::fill(counts.begin(), counts.end(), 0);
    for (const std::uint64_t key : keys) ++counts[(key >> shift) & digitMask];
    std::uint32_t start = 0;
    for (std::uint32_t& count : counts) start += std::exchange(count, start);
    for (const std::uint64_t key : keys) buffer[counts[(key >> shift) & digitMask]++] = key;
    keys.swap(buffer);
  }
}

// What finishingOrder promises: each position once, in ascending order by comesBefore.
void checkFinishingOrder(std::span<const GroupedStar> group,
                         const std::vector<std::uint32_t>& order) {
  if (!kChecked) return;
  KESTRY_CHECK(order.size() == group.size());
  std::vector<bool> seen(group.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    KESTRY_CHECK(order[i] < group.size() && !seen[order[i]]);
    seen[order[i]] = true;
    KESTRY_CHECK(i == 0 || comesBefore(group[order[i - 1]].star, order[i - 1], group[order[i]].star,
                                       order[i]));
  }
}

// A group's instants nearly always span less than a few weeks, so instant and position pack
// into one 64-bit key that a radix sort orders in two or three passes; then the runs of equal
// instants, short but on a board built to have them, are put in order of index. Whether the
// group packed: one of few stars, or whose instants lie too far apart, is left to be compared.
bool packedOrder(std::span<const GroupedStar> group, std::vector<std::uint32_t>& order,
                 OrderScratch& scratch) {
  constexpr std::size_t kFewStars = 64;
  constexpr std::ptrdiff_t kShortRun = 16;
  const std::size_t count = group.size();
  if (count < kFewStars) return false;
  const auto [earliest, latest] = std::minmax_element(
      group.begin(), group.end(),
      [](const GroupedStar& a, const GroupedStar& b) { return a.star.At < b.star.At; });
  // An offset from the least instant, in unsigned arithmetic, which cannot overflow.
  const std::int64_t least = earliest->star.At.time_since_epoch().count();
  const auto offset = [least](const GroupedStar& entry) {
    return static_cast<std::uint64_t>(entry.star.At.time_since_epoch().count()) -
           static_cast<std::uint64_t>(least);
  };
  const auto instantBits = static_cast<unsigned>(std::bit_width(offset(*latest)));
  const auto positionBits = static_cast<unsigned>(std::bit_width(count - 1));
  if (instantBits + positionBits > 64) return false;

  std::vector<std::uint64_t>& keys = scratch.keys;
  keys.resize(count);
  for (std::size_t i = 0; i < count; ++i) keys[i] = (offset(group[i]) << positionBits) | i;
  // The positions are in order already: a stable sort on the bits above them keeps it.
  radixSort(keys, scratch.buffer, positionBits, positionBits + instantBits);
  const std::uint64_t positionMask = (std::uint64_t{1} << positionBits) - 1;
  for (std::size_t i = 0; i < count; ++i) {
    order[i] = static_cast<std::uint32_t>(keys[i] & positionMask);
  }
  const auto byIndex = [group](std::uint32_t a, std::uint32_t b) {
    return std::tie(group[a].star.Index, a) < std::tie(group[b].star.Index, b);
  };
  for (std::size_t first = 0; first < count;) {
    std::size_t end = first + 1;
    while (end < count && (keys[end] >> positionBits) == (keys[first] >> positionBits)) ++end;
    const auto begin = order.begin() + static_cast<std::ptrdiff_t>(first);
    const auto runEnd = order.begin() + static_cast<std::ptrdiff_t>(end);
    if (runEnd - begin > kShortRun) {
      std::sort(begin, runEnd, byIndex);
    } else {
      // By insertion, which keeps equal indices in order of position.
      for (auto next = begin + 1; next < runEnd; ++next) {
        const std::uint32_t star = *next;
        auto into = next;
        for (; into != begin && group[*(into - 1)].star.Index > group[star].star.Index; --into) {
          *into = *(into - 1);
        }
        *into = star;
      }
    }
    first = end;
  }
  return true;
}

}  // namespace

// The members in order of key. Each is sorted with the first eight bytes of its key as one
// number, big-endian and padded with zeros, which orders any two keys that differ there as
// their bytes do; only keys alike in those bytes are compared whole. Comparing every key whole
// read each from its member's node, a cache miss each time.
std::vector<KeyedMember> membersByKey(const Leaderboard& board) {
  struct Sortable {
    std::uint64_t prefix;
    KeyedMember entry;
  };
  std::vector<Sortable> sortable;
  sortable.reserve(board.Members.size());
  for (const auto& [key, member] : board.Members) {
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      const auto byte = i < key.size() ? static_cast<unsigned char>(key[i]) : 0U;
      prefix = (prefix << 8U) | byte;
    }
    sortable.push_back({prefix, {&key, &member}});
  }
  std::sort(sortable.begin(), sortable.end(), [](const Sortable& a, const Sortable& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : *a.entry.key < *b.entry.key;
  });
  std::vector<KeyedMember> members;
  members.reserve(sortable.size());
  for (const Sortable& entry : sortable) members.push_back(entry.entry);
  for (std::size_t m = 1; kChecked && m < members.size(); ++m) {
    KESTRY_CHECK(*members[m - 1].key < *members[m].key);
  }
  return members;
}

// The days, at most Calendar::kMostDays, are counted in a table indexed by day (sorting every
// member's days was a third of the work on a common board, and searching for each one's place a
// twentieth), then the stars are counted out into their groups, member after member.
StarGroups groupStars(const std::vector<KeyedMember>& members, const Calendar& calendar) {
  StarGroups groups;
  std::array<std::uint32_t, (Calendar::kMostDays + 1) * 2> counts{};  // of day d's part p
  for (const KeyedMember& entry : members) {
    for (const DayStars& day : entry.member->Days) {
      const bool placed = calendar.Has(day.Day);
      for (std::size_t part = 0; part < 2; ++part) {
        if (!day.Parts[part]) continue;
        ++groups.total;
        if (placed) ++counts[static_cast<std::size_t>(day.Day) * 2 + part];
      }
    }
  }
  groups.places.fill(StarGroups::kNoPlace);
  groups.starts.push_back(0);
  for (std::int64_t day = 1; day <= Calendar::kMostDays; ++day) {
    const auto d = static_cast<std::size_t>(day);
    if (counts[d * 2] + counts[d * 2 + 1] == 0) continue;
    groups.places[d] = static_cast<std::uint32_t>(groups.days.size());
    groups.days.push_back(day);
    for (std::size_t part = 0; part < 2; ++part) {
      groups.starts.push_back(groups.starts.back() + counts[d * 2 + part]);
    }
  }
  groups.stars.resize(groups.starts.back());
  std::vector<std::uint32_t> next(groups.starts.begin(), groups.starts.end() - 1);
  std::uint32_t number = 0;
  for (std::size_t m = 0; m < members.size(); ++m) {
    for (const DayStars& day : members[m].member->Days) {
      const std::uint32_t place = groups.placeOf(day.Day);
      for (std::size_t part = 0; part < 2; ++part) {
        if (!day.Parts[part]) continue;
        if (place != StarGroups::kNoPlace) {
          groups.stars[next[std::size_t{place} * 2 + part]++] = {
              *day.Parts[part], static_cast<std::uint32_t>(m), number};
        }
        ++number;
      }
    }
  }
  for (std::size_t g = 0; kChecked && g + 1 < groups.starts.size(); ++g) {
    for (std::uint32_t i = groups.starts[g] + 1; i < groups.starts[g + 1]; ++i) {
      const GroupedStar& before = groups.stars[i - 1];
      const GroupedStar& after = groups.stars[i];
      KESTRY_CHECK(std::tie(before.owner, before.number) < std::tie(after.owner, after.number));
    }
  }
  KESTRY_CHECK(number == groups.total);
  return groups;
}

void finishingOrder(std::span<const GroupedStar> group, std::vector<std::uint32_t>& order,
                    OrderScratch& scratch) {
  order.resize(group.size());
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  if (!packedOrder(group, order, scratch)) {
    std::sort(order.begin(), order.end(), [group](std::uint32_t a, std::uint32_t b) {
      return comesBefore(group[a].star, a, group[b].star, b);
    });
  }
  checkFinishingOrder(group, order);
}

}  // namespace kestry
