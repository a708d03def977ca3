#pragma once

// The pieces of `kestry show` between a board and its text: the order and the three formats.

#include <string>
#include <string_view>
#include <vector>

#include <kestry/leaderboard.h>

#include "common.h"

namespace kestry::app {

// Days past this one are left out of the table's grid, so that a board claiming a star on day
// 1000000 cannot make every line a megabyte long. JSON has them all.
constexpr std::int64_t kMaxGridDays = 50;

// A member of a board, by reference, and the key it has in the board.
struct Ranked {
  const std::string* key;
  const Member* member;
};

// The members, first place first: by local score, then stars (byStars: the other way round),
// both descending; ties go to the earlier last star, then to the lower member key.
std::vector<Ranked> rankMembers(const Leaderboard& board, bool byStars);

// Whether the table is coloured for --color `choice`.
bool useColor(std::string_view choice);

std::string formatTable(const std::vector<Ranked>& ranked, bool color);
std::string formatTsv(const std::vector<Ranked>& ranked);
std::string formatJson(const CommonOptions& common, const Leaderboard& board,
                       const std::vector<Ranked>& ranked);

}  // namespace kestry::app
