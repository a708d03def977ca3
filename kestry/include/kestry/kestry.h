#pragma once

// The client for one private board at the leaderboard service.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <kestry/leaderboard.h>

namespace kestry {

// Reads one private board, in the name of one user, through that user's session cookie.
// Boards are kept for 15 minutes per year, so asking again within that time sends nothing.
// For one thread at a time.
class Kestry {
 public:
  Kestry(const Kestry&) = delete;
  Kestry& operator=(const Kestry&) = delete;
  Kestry(Kestry&&) noexcept = default;
  Kestry& operator=(Kestry&&) noexcept = default;
  ~Kestry() = default;

  // The board of `year` (2015 up to the current year in local time). The board is shared with
  // the cache and stays valid for the caller after the cache replaces or drops it; changes the
  // caller makes to it are seen by later calls within the 15 minutes.
  // Fails with "Invalid Year", "Invalid Session Cookie" (the service answered with a page, not a
  // board, as it does for an expired session), or the failure of the exchange or the decoding.
  KESTRY_API Result<std::shared_ptr<Leaderboard>> GetLeaderboard(std::int64_t year);

 private:
  friend KESTRY_API Result<Kestry> NewKestry(std::string_view boardId, std::string_view session);
  Kestry(std::string boardId, std::string session);

  Result<std::shared_ptr<Leaderboard>> fetchLeaderboard(std::int64_t year);

  std::string session;
  std::string boardId;
  std::map<std::int64_t, std::shared_ptr<Leaderboard>> boards;
};

// Makes a client; sends nothing. Fails with "Board ID is required", "Session key is required",
// or, for a session holding control characters, "Session key contains control characters".
KESTRY_API Result<Kestry> NewKestry(std::string_view boardId, std::string_view session);

}  // namespace kestry
