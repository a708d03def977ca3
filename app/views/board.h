#pragma once

// The board view of `kestry show`, between a board and its text: the order and the three
// formats.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include <kestry/calendar.h>
#include <kestry/leaderboard.h>
#include <kestry/standings.h>

#include "common/options.h"

namespace kestry::app {

// A member of a board, by reference, and the key it has in the board; with what the
// standings add: the rank change over the 24 hours before the instant shown, and the local
// score its stars give (none when not computed).
struct Ranked {
  const std::string* key;
  const Member* member;
  std::int64_t rankChange = 0;
  std::optional<std::int64_t> computedScore;
};

// The members, first place first: by local score, then stars (byStars: the other way round),
// both descending; ties go to the earlier last star, then to the lower member key.
std::vector<Ranked> rankMembers(const Leaderboard& board, bool byStars);

// rankMembers with what the standings add: each member's rank change from `standing` (the board
// at the instant shown) and the score their stars give. A board as it stood at an instant
// (`asItStood`) holds the computed scores already.
std::vector<Ranked> rankWithStandings(const Leaderboard& board, bool byStars,
                                      const std::vector<RankedAt>& standing,
                                      const Standings& standings, bool asItStood);

// The days the grid of stars shows: day 1 to the last on which anyone has a star, within the
// calendar. A star on another day is shown in no grid; JSON has it.
std::int64_t gridDays(const std::vector<Ranked>& ranked, const Calendar& calendar);

// How many parts of `day` were earned: 0, 1 or 2.
int partsEarned(const DayStars& day);

// "+2" for a member who climbed two places, "-1" for one who fell one; nothing for neither.
std::string rankChangeText(std::int64_t change);

// `text` right-aligned in `width` columns, appended to `out`.
void appendPadded(std::string& out, std::string_view text, std::size_t width);

// Whether the table is coloured for --color `choice`.
bool useColor(std::string_view choice);

// A name as the table and TSV show it: made printable, and "(anonymous user #ID)" for a member
// the service names null (decoded as empty), as the service's own pages do.
std::string displayName(const Member& member);

// `at` as RFC 3339 in UTC, or null for an instant the format cannot hold.
boost::json::value utcOrNull(std::chrono::sys_seconds at);

// `root` as every JSON view prints it: one line, then a newline.
std::string jsonDocument(const boost::json::object& root);

std::string formatTable(const std::vector<Ranked>& ranked, const Calendar& calendar, bool color);
std::string formatTsv(const std::vector<Ranked>& ranked);
// `at`: the instant of a board shown as it stood then, given as "at". "days" and
// "first_opening" are the board's calendar.
std::string formatJson(const CommonOptions& common, const Leaderboard& board,
                       const std::vector<Ranked>& ranked,
                       std::optional<std::chrono::sys_seconds> at = std::nullopt);

}  // namespace kestry::app
