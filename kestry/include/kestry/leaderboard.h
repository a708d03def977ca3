#pragma once

// The records in which a private board is handed out, its JSON decoding and the ranking order.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#if defined(_WIN32)
#define KESTRY_API
#else
#define KESTRY_API __attribute__((visibility("default")))
#endif

namespace kestry {

// A failure, as one line of text meant for a person. Failures are told apart by their text.
struct Error {
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

// Either a value or the Error that kept it from being made; test it before use.
template <typename T>
using Result = tl::expected<T, Error>;

// When a board was fetched: the wall-clock instant, and a monotonic reading so that the age of a
// cached board does not depend on changes to the wall clock.
struct FetchTime {
  std::chrono::system_clock::time_point Wall{};
  std::chrono::steady_clock::time_point Monotonic{};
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

  friend bool operator==(const Member&, const Member&) = default;
};

// One private board of one year's event.
struct Leaderboard {
  std::int64_t OwnerID = 0;
  std::string Event;
  // Keyed as in the service's "members" object; the map has no order of its own.
  std::unordered_map<std::string, Member> Members;
  FetchTime LastFetch{};
};

// Fills `board` from the JSON body of the service's answer, adding to board.Members. On failure
// the board holds a partial result and should be discarded. A body that is not JSON at all but,
// say, an HTML page fails with exactly "invalid character '<' looking for beginning of value".
KESTRY_API Result<void> DecodeLeaderboard(std::string_view body, Leaderboard& board);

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
