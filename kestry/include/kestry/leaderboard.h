#pragma once

// The records in which a private board is handed out, its JSON decoding and the ranking order.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <kestry/error.h>

namespace kestry {

// Where a board handed out by the client came from.
enum class BoardSource : std::uint8_t {
  Service,    // this client asked the service for it
  DiskCache,  // read from ClientOptions::CacheDirectory, where some client had stored it
};

// When the service was asked for a board: the wall-clock instant, and a monotonic reading so that
// the age of a cached board does not depend on changes to the wall clock; and where it came from.
// A board the service sent after instant X is one with Source == Service and Wall > X (the
// in-memory cache hands out the same object again, with the same FetchTime).
struct FetchTime {
  std::chrono::system_clock::time_point Wall{};
  std::chrono::steady_clock::time_point Monotonic{};
  BoardSource Source = BoardSource::Service;
};

// One star of one part of one day: when it was earned, and the service's running index of it.
struct Star {
  std::chrono::sys_seconds At{};
  std::int64_t Index = 0;

  friend bool operator==(const Star&, const Star&) = default;
};

// The stars a member earned on one day of the event.
struct DayStars {
  std::int64_t Day = 0;  // 1, 2, ...: no fixed number of days per event is assumed
  std::array<std::optional<Star>, 2> Parts;  // Parts[0] is part 1, Parts[1] part 2

  friend bool operator==(const DayStars&, const DayStars&) = default;
};

// One member of a board. Times are instants in seconds since the Unix epoch (UTC); present them
// in the machine's local time zone.
struct Member {
  std::int64_t ID = 0;
  std::string Name;
  std::int64_t Stars = 0;
  // The time of the last star as the service sent it; "0" when there is none.
  std::string RawStarTs = "0";
  std::int64_t LocalScore = 0;
  std::int64_t GlobalScore = 0;
  // RawStarTs as an instant; the epoch itself when RawStarTs is not a whole number of seconds.
  std::chrono::sys_seconds LastStarTs{};
  // Never filled by this library.
  std::string SlackID;
  // The member's stars day by day, in ascending order of day, each day once and with at least
  // one part; from "completion_day_level", read leniently (entries of another shape are left out).
  std::vector<DayStars> Days;

  friend bool operator==(const Member&, const Member&) = default;
};

// One private board of one year's event.
struct Leaderboard {
  std::int64_t OwnerID = 0;
  std::string Event;
  // Keyed as in the service's "members" object; the map has no order of its own.
  std::unordered_map<std::string, Member> Members;
  FetchTime LastFetch{};
  // The event's own count of days and day 1's opening (seconds since the epoch), when the body
  // has them at its top level: the last integer given as "num_days" and as "day1_ts", in any
  // range (Calendar decides which it takes). A value of another kind is skipped, as null is;
  // neither ever fails a board.
  std::optional<std::int64_t> DayCount;
  std::optional<std::chrono::sys_seconds> FirstOpening;
};

// Fills `board` from the JSON body of the service's answer, adding to board.Members. On failure
// the board holds a partial result and should be discarded. A body that is not JSON at all but,
// say, an HTML page fails with exactly "invalid character '<' looking for beginning of value".
// Failures are ErrorKind::NotABoard, or OutOfMemory.
KESTRY_API Result<void> DecodeLeaderboard(std::string_view body, Leaderboard& board);

// What happened on a board between two of its fetches.
enum class ChangeKind : std::uint8_t {
  Joined,   // a member key that `before` did not have
  Renamed,  // same member key, another name; OldName holds the earlier one
  Star,     // a star `before` did not have, or whose time has changed since
  Left,     // a member key that `after` no longer has
};

struct Change {
  ChangeKind Kind = ChangeKind::Star;
  std::string MemberKey;  // the key in the board's "members" object; members are matched by it
  std::int64_t ID = 0;
  std::string Name;     // as in `after`; as in `before` for Left
  std::string OldName;  // Renamed only
  // The member's totals in `after` (in `before` for Left).
  std::int64_t Stars = 0;
  std::int64_t LocalScore = 0;
  // Star only.
  std::int64_t Day = 0;
  std::int64_t Part = 0;
  Star Earned{};

  friend bool operator==(const Change&, const Change&) = default;
};

// The changes from `before` to `after`, two boards of the same board and year. Joins come first,
// then renames, each by member key; then stars, by instant, then member key, day and part; then
// departures by member key. A member who joins brings each of their stars as a Star change.
KESTRY_API std::vector<Change> Changes(const Leaderboard& before, const Leaderboard& after);

// Members in ranking order: fewest stars first, among equal stars the lower local score first,
// so the leader comes last. Members equal in both keep no defined order between them.
struct ByStarsThenScore {
  std::vector<Member> Members;

  // Copies the members out of a board, in no particular order.
  KESTRY_API static ByStarsThenScore FromBoard(const Leaderboard& board);
  // Moves them out instead, for a board nothing else needs, so a large one is not held twice.
  KESTRY_API static ByStarsThenScore FromBoard(Leaderboard&& board);

  [[nodiscard]] std::size_t Len() const noexcept { return Members.size(); }
  // Positions run from 0 to Len() - 1; others throw std::out_of_range.
  [[nodiscard]] bool Less(std::size_t i, std::size_t j) const {
    return RanksBefore(Members.at(i), Members.at(j));
  }
  void Swap(std::size_t i, std::size_t j) { std::swap(Members.at(i), Members.at(j)); }

  // Sorts Members in place; not stable.
  KESTRY_API void Sort();

  [[nodiscard]] static bool RanksBefore(const Member& a, const Member& b) noexcept {
    if (a.Stars == b.Stars) {
      return a.LocalScore < b.LocalScore;
    }
    return a.Stars < b.Stars;
  }
};

}  // namespace kestry
