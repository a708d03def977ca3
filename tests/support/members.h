#pragma once

// Members built as records, for the suites that start from a board rather than from its JSON.

#include <kestry/leaderboard.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestry::testing {

// The last star is left at none ("0", the epoch): suites that rank by it set it themselves.
inline Member memberOf(std::int64_t id, std::string name, std::int64_t stars, std::int64_t score,
                       std::vector<DayStars> days = {}) {
  Member member;
  member.ID = id;
  member.Name = std::move(name);
  member.Stars = stars;
  member.LocalScore = score;
  member.Days = std::move(days);
  return member;
}

// The member's star of `part` (0 for part 1) of `day`, or null.
inline const Star* starOf(const Member& member, std::int64_t day, std::size_t part) {
  for (const DayStars& stars : member.Days) {
    if (stars.Day == day && stars.Parts.at(part)) return &*stars.Parts.at(part);
  }
  return nullptr;
}

}  // namespace kestry::testing
