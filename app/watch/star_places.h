#pragma once

// Where each new star stands, from the library's standings of the board it was seen on: the
// place on its day's part and the time from the day's opening, as `kestry show --day` gives
// them, and the member's stars and points just after it, as the score timeline has them.

#include <cstdint>
#include <optional>
#include <vector>

#include <kestry/leaderboard.h>

namespace kestry::app {

struct StarPlace {
  std::optional<std::int64_t> position;  // 1 for the first; none for a change that is no star
  std::optional<std::int64_t> elapsed;   // seconds from the opening; none for a day without one
  std::int64_t starsThen = 0;            // the member's stars just after this one
  std::int64_t pointsThen = 0;           // and their points, computed as the standings do
};

// One StarPlace per change, in the same order, for changes from Changes(..., latest).
std::vector<StarPlace> placesOf(const std::vector<Change>& changes, const Leaderboard& latest,
                                std::int64_t year);

}  // namespace kestry::app
