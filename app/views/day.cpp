/*
 * Picks the members with a star on one day, sorts them and writes them as an aligned table, as
 * tab-separated text or as JSON. dayRows comes first, pairing each such member's stars with the
 * same day in the standings; the three formatters then print the rows in the order given, numbered
 * from 1. The rows are bare pointers into the leaderboard and the standings, so both must outlive
 * them unchanged.
 */
#include "views/day.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include <kestry/calendar.h>
#include <kestry/leaderboard.h>
#include <kestry/standings.h>

#include "utc_text.h"
#include "views/board.h"

namespace kestry::app {
namespace {

// A part's instant for the order, a missing part after every instant there is.
std::optional<std::chrono::sys_seconds> instantOf(const DayRow& row, std::size_t part) {
  const auto& star = row.stars->Parts.at(part);
  if (!star) return std::nullopt;
  return star->At;
}

// Below zero when a's instant comes first, above when b's does, zero for neither.
int compareInstants(const std::optional<std::chrono::sys_seconds>& a,
                    const std::optional<std::chrono::sys_seconds>& b) {
  // Two missing parts compare equal here, so past this line at most one side is empty.
  if (a == b) return 0;
  if (!a) return 1;
  if (!b) return -1;
  return *a < *b ? -1 : 1;
}

// A strict order for std::sort, which is not stable: the key decides what points and instants
// leave equal, so the result does not hang on the input order.
bool defaultOrder(const DayRow& a, const DayRow& b) {
  if (a.day->Points != b.day->Points) return a.day->Points > b.day->Points;
  if (const int order = compareInstants(instantOf(a, 1), instantOf(b, 1)); order != 0) {
    return order < 0;
  }
  if (const int order = compareInstants(instantOf(a, 0), instantOf(b, 0)); order != 0) {
    return order < 0;
  }
  return *a.key < *b.key;
}

// Equal deltas, and pairs of rows without one, fall through to defaultOrder. Deltas of 40, none
// and 25 come out as 25, 40, none.
bool deltaOrder(const DayRow& a, const DayRow& b) {
  const auto& x = a.day->Delta;
  const auto& y = b.day->Delta;
  if (x.has_value() != y.has_value()) return x.has_value();
  if (x && *x != *y) return *x < *y;
  return defaultOrder(a, b);
}

std::string secondsOrEmpty(const std::optional<std::int64_t>& seconds) {
  return seconds ? std::to_string(*seconds) : std::string();
}

}  // namespace

boost::json::value dayPartJson(const DayRow& row, std::size_t part) {
  const auto& star = row.stars->Parts.at(part);
  if (!star) return nullptr;
  boost::json::object object;
  object["at"] = utcOrNull(star->At);
  // An earned part with no time since the opening is still an object, with a null "elapsed".
  const auto& elapsed = row.day->FromOpening.at(part);
  object["elapsed"] = elapsed ? boost::json::value(*elapsed) : boost::json::value(nullptr);
  object["position"] = row.day->Positions.at(part);
  object["points"] = row.day->PartPoints.at(part);
  return object;
}

std::string durationOrEmpty(const std::optional<std::int64_t>& seconds) {
  return seconds ? clockDuration(*seconds) : std::string();
}

std::vector<DayRow> dayRows(const Leaderboard& board, const Standings& standings, std::int64_t day,
                            bool byDelta) {
  std::vector<DayRow> rows;
  for (const auto& [key, member] : board.Members) {
    // The binary search needs Days sorted by ascending Day. It lands on the first day not below
    // the one asked for: for day 5 among 3, 4 and 7 it finds 7, and the next check skips the
    // member.
    const auto found = std::lower_bound(
        member.Days.begin(), member.Days.end(), day,
        [](const DayStars& stars, std::int64_t number) { return stars.Day < number; });
    if (found == member.Days.end() || found->Day != day) continue;
    // A day entry without stars makes no row, so formatDayTable counts its member among those
    // without a star.
    if (!found->Parts[0] && !found->Parts[1]) continue;
    // The standings keep the member's days in the same places.
    const MemberDay& placed =
        standings.Members.at(key).Days.at(static_cast<std::size_t>(found - member.Days.begin()));
    rows.push_back({&key, &member, &*found, &placed});
  }
  std::sort(rows.begin(), rows.end(), byDelta ? deltaOrder : defaultOrder);
  return rows;
}

// Hours are not wrapped at a day: 97391 gives 97391 / 3600 = 27, 1623 % 60 = 3 and a rest of 11,
// hence "27:03:11". The sign is written apart, since -300 has 0 hours and a signed hour count
// would lose the minus.
std::string clockDuration(std::int64_t seconds) {
  // The magnitude as unsigned, so that the most negative int64 has one too.
  const std::uint64_t magnitude =
      seconds < 0 ? 0 - static_cast<std::uint64_t>(seconds) : static_cast<std::uint64_t>(seconds);
  const std::uint64_t minutes = magnitude / 60 % 60;
  const std::uint64_t rest = magnitude % 60;
  std::string out = seconds < 0 ? "-" : "";
  out += std::to_string(magnitude / 3600);
  out += minutes < 10 ? ":0" : ":";
  out += std::to_string(minutes);
  out += rest < 10 ? ":0" : ":";
  out += std::to_string(rest);
  return out;
}

std::string formatDayTable(const std::vector<DayRow>& rows, std::int64_t day, std::size_t members,
                           std::optional<std::chrono::sys_seconds> opensLater) {
  constexpr std::array<std::string_view, 5> kHeads = {"Pos", "Part 1", "Part 2", "Delta", "Points"};
  std::vector<std::array<std::string, 5>> cells;
  cells.reserve(rows.size());
  // Each column starts at its heading's width and grows to its widest cell, so all cells are built
  // before the first line is written.
  std::array<std::size_t, 5> widths{};
  for (std::size_t column = 0; column < kHeads.size(); ++column) {
    widths.at(column) = kHeads.at(column).size();
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const MemberDay& placed = *rows[i].day;
    // The number is the row's place in this listing, so tied members still get different numbers.
    cells.push_back({std::to_string(i + 1), durationOrEmpty(placed.FromOpening[0]),
                     durationOrEmpty(placed.FromOpening[1]), durationOrEmpty(placed.Delta),
                     std::to_string(placed.Points)});
    for (std::size_t column = 0; column < kHeads.size(); ++column) {
      widths.at(column) = std::max(widths.at(column), cells.back().at(column).size());
    }
  }
  std::string out;
  for (std::size_t column = 0; column < kHeads.size(); ++column) {
    appendPadded(out, kHeads.at(column), widths.at(column));
    out += ' ';
  }
  out += "Name\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t column = 0; column < kHeads.size(); ++column) {
      appendPadded(out, cells[i].at(column), widths.at(column));
      out += ' ';
    }
    out += displayName(*rows[i].member);
    out += '\n';
  }
  // Nobody can have missed a day that has not opened.
  if (opensLater) {
    out += "Day " + std::to_string(day) + " opens at " + utcWords(*opensLater) + "\n";
    return out;
  }
  // `members` must be at least the number of rows, since the subtraction is unsigned. With 30
  // members and 29 rows the line says "1 member".
  const std::size_t without = members - rows.size();
  out += "Without a star on day " + std::to_string(day) + ": " + std::to_string(without) +
         (without == 1 ? " member\n" : " members\n");
  return out;
}

// Times stay plain seconds here, and a missing one leaves its field empty between the tabs, so the
// later fields keep their columns.
std::string formatDayTsv(const std::vector<DayRow>& rows) {
  std::string out = "pos\tpart1\tpart2\tdelta\tpoints\tname\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const MemberDay& placed = *rows[i].day;
    out += std::to_string(i + 1);
    out += '\t';
    out += secondsOrEmpty(placed.FromOpening[0]);
    out += '\t';
    out += secondsOrEmpty(placed.FromOpening[1]);
    out += '\t';
    out += secondsOrEmpty(placed.Delta);
    out += '\t';
    out += std::to_string(placed.Points);
    out += '\t';
    out += displayName(*rows[i].member);
    out += '\n';
  }
  return out;
}

std::string formatDayJson(const CommonOptions& common, const Leaderboard& board, std::int64_t day,
                          const std::vector<DayRow>& rows,
                          std::optional<std::chrono::sys_seconds> at) {
  boost::json::array members;
  members.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const DayRow& row = rows[i];
    boost::json::object item;
    // This "position" is the row's place in the list; the one inside "part1" and "part2" is the
    // standings' place for that part.
    item["position"] = i + 1;
    item["key"] = *row.key;
    item["id"] = row.member->ID;
    item["name"] = row.member->Name;
    item["points"] = row.day->Points;
    item["part1"] = dayPartJson(row, 0);
    item["part2"] = dayPartJson(row, 1);
    item["delta"] = row.day->Delta ? boost::json::value(*row.day->Delta) : nullptr;
    members.emplace_back(std::move(item));
  }
  boost::json::object root;
  root["board"] = common.board;
  root["year"] = common.year;
  root["day"] = day;
  const auto opening = Calendar::OfBoard(board, common.year).Opening(day);
  root["opens_at"] = opening ? utcOrNull(*opening) : nullptr;
  root["fetched_at"] = utcOrNull(std::chrono::floor<std::chrono::seconds>(board.LastFetch.Wall));
  // Left out altogether when no instant was given, whereas a day without an opening still has
  // "opens_at", as null.
  if (at) root["at"] = utcOrNull(*at);
  root["members"] = std::move(members);
  return jsonDocument(root);
}

}  // namespace kestry::app
