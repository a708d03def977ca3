#pragma once

// What a board's stars add up to, computed here rather than taken from the service: who got
// each star in which place and how long after the day opened, the points that gives, each
// member's score over time, and the board as it stood at any instant.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <kestry/calendar.h>
#include <kestry/error.h>
#include <kestry/leaderboard.h>

namespace kestry {

// When day `day` of the event of `year` opens by the year's rule, Calendar::OfYear(year): 05:00
// UTC on December `day`, for days 1 to 25 up to the event of 2024 and days 1 to 12 from 2025 on.
// Any other day, or a year the calendar cannot hold (outside -32767 to 32767), has none. A board
// may say otherwise: Calendar::OfBoard gives the openings its standings use.
KESTRY_API std::optional<std::chrono::sys_seconds> DayOpening(std::int64_t year, std::int64_t day);

// One member's star of one part of one day, placed among the members who have it.
struct Finisher {
  std::string MemberKey;  // the member's key in the board's Members
  Star Earned{};
  std::int64_t Position = 0;  // 1 for the first
  std::int64_t Points = 0;    // N for the first of a board of N members, then N - 1, ...
  // Earned.At minus the day's opening in seconds; negative for a star claimed before it. None
  // for a difference an int64 cannot hold.
  std::optional<std::int64_t> FromOpening;

  friend bool operator==(const Finisher&, const Finisher&) = default;
};

// The finishers of one day, each part in finishing order: earlier instant first, then the
// lower star index, then the lower member key.
struct DayStandings {
  std::int64_t Day = 0;
  std::optional<std::chrono::sys_seconds> Opening;
  std::array<std::vector<Finisher>, 2> Parts;  // Parts[0] is part 1, Parts[1] part 2
};

// One member's day: where each part placed, how long after the opening, the time between
// the parts, and what the day scored. The finishers themselves are in the day's standings.
struct MemberDay {
  std::int64_t Day = 0;
  // Of a part the member does not have, or of a day outside the calendar: position 0, no time
  // from the opening and no points.
  std::array<std::int64_t, 2> Positions{};
  std::array<std::optional<std::int64_t>, 2> FromOpening;  // each part's Finisher::FromOpening
  std::array<std::int64_t, 2> PartPoints{};
  // Part 2's instant minus part 1's, in seconds, when the member has both (and it fits).
  std::optional<std::int64_t> Delta;
  std::int64_t Points = 0;  // both parts together

  friend bool operator==(const MemberDay&, const MemberDay&) = default;
};

// A member's score just after one of their stars.
struct ScorePoint {
  std::chrono::sys_seconds At{};
  std::int64_t Points = 0;  // all points so far
  std::int64_t Stars = 0;   // all stars so far

  friend bool operator==(const ScorePoint&, const ScorePoint&) = default;
};

struct MemberStandings {
  std::int64_t LocalScore = 0;         // computed here from the stars
  std::int64_t ServiceLocalScore = 0;  // as the service sent it; it may count differently
  std::vector<MemberDay> Days;         // as in the member's Days, in ascending order of day
  // One point per star, in order of instant (then star index, day, part): what a chart draws.
  // A star on a day outside the calendar is there too, scoring nothing.
  std::vector<ScorePoint> Timeline;
};

// The orders `kestry show` ranks by: local score then stars, or stars then local score, both
// descending; then the earlier last star; then the lower member key.
enum class RankOrder : std::uint8_t { LocalScore, Stars };

// What a member is ranked on, at an instant or as the service sent it.
struct RankValues {
  std::int64_t Stars = 0;
  std::int64_t LocalScore = 0;
  std::chrono::sys_seconds LastStar{};
  std::string_view MemberKey;
};

// Whether `a` ranks before `b` in `order`; no two members with different keys tie.
[[nodiscard]] inline bool RanksAhead(const RankValues& a, const RankValues& b,
                                     RankOrder order) noexcept {
  const bool byStars = order == RankOrder::Stars;
  const std::int64_t firstA = byStars ? a.Stars : a.LocalScore;
  const std::int64_t firstB = byStars ? b.Stars : b.LocalScore;
  if (firstA != firstB) return firstA > firstB;
  const std::int64_t secondA = byStars ? a.LocalScore : a.Stars;
  const std::int64_t secondB = byStars ? b.LocalScore : b.Stars;
  if (secondA != secondB) return secondA > secondB;
  if (a.LastStar != b.LastStar) return a.LastStar < b.LastStar;
  return a.MemberKey < b.MemberKey;
}

// A member on the board as it stood at an instant.
struct RankedAt {
  std::string MemberKey;
  std::int64_t Rank = 0;  // 1 to N, no two members alike
  // The rank 24 hours earlier minus Rank: positive when the member climbed.
  std::int64_t RankChange = 0;
  std::int64_t Stars = 0;
  std::int64_t LocalScore = 0;
  std::chrono::sys_seconds LastStar{};  // the epoch when the member had no star yet

  friend bool operator==(const RankedAt&, const RankedAt&) = default;
};

struct Standings {
  // Ascending: the days of the calendar on which someone has a star.
  std::vector<DayStandings> Days;
  // Every member of the board, keyed as in its Members.
  std::unordered_map<std::string, MemberStandings> Members;

  // The board at `at`, ranked in `order`: only stars earned at or before `at` count, each with
  // the points it scores on the board now (a later star never changes an earlier one's place).
  // Every member is there, those without a star yet included.
  [[nodiscard]] KESTRY_API std::vector<RankedAt> BoardAt(std::chrono::sys_seconds at,
                                                         RankOrder order) const;
};

// The standings of a board of the event of `year`, by the calendar Calendar::OfBoard gives.
// Nothing about a decoded board makes this fail: members without days, equal instants or star
// indices and stars before their day opened are all placed by the rules above. A star on a day
// outside the calendar has no place and no points: it counts only among the member's stars.
KESTRY_API Standings ComputeStandings(const Leaderboard& board, std::int64_t year);

}  // namespace kestry
