#pragma once

// Synthetic boards shaped like the service's answers, the same bytes on every run.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <kestry/leaderboard.h>

namespace kestry::bench {

struct BoardShape {
  std::size_t members = 0;
  // Each member's "completion_day_level" object, as the service sends it, which the decoder
  // reads into the member's days; leaving it out gives the lean board of the other fields.
  bool completionDays = true;
  std::uint64_t seed = 2021;
};

// The JSON body of a board of that shape; the same shape always gives the same text.
std::string makeBoard(const BoardShape& shape);

enum class DayOrder : std::uint8_t { Ascending, Descending };

// A board of one member whose "completion_day_level" holds days 1 to `days`, one star each, in
// the given order: far more days than the service sends, as a hostile answer may.
std::string makeLongMember(std::size_t days, DayOrder order);

// A decoded board of `members` members with both parts of days 1 to `days` of 2021, at times
// spread over ten hours after each opening, with the service's running star index: a full board
// of the kind a team follows, the same on every run.
Leaderboard fullBoard(std::size_t members, std::int64_t days = 25);

// Full boards as a club too large for one board has them, fetched a minute apart in order:
// `sharedPercent` of each board's members (an even number of them) are also on one other
// board, the rest on none; every other one of those is a star short on one of their two
// boards, as when a star came between the two fetches.
struct ClubShape {
  std::size_t boards = 10;
  std::size_t members = 200;  // on each board
  std::size_t sharedPercent = 20;
  std::int64_t days = 25;
};
std::vector<Leaderboard> clubBoards(const ClubShape& shape);

}  // namespace kestry::bench
