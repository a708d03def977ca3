#pragma once

// `kestry show --at TIME`: the instant read from the command line, and the board as it stood
// then.

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include <kestry/leaderboard.h>
#include <kestry/standings.h>

namespace kestry::app {

// An RFC 3339 date and time, "2021-12-10T05:00:00Z" or with an offset, "2021-12-10T06:00:00+01:00";
// a fraction of a second is dropped. Nothing for any other text, or a date or time that does
// not exist.
std::optional<std::chrono::sys_seconds> parseRfc3339(std::string_view text);

// `board` with each member's days cut to the stars earned at or before `at`, and the member's
// stars, local score and last star those of `ranked`, the board at `at` (every member is in it).
// The rest (names, global scores, the fetch, the calendar) is the board's own.
Leaderboard boardAsItStood(const Leaderboard& board, const std::vector<RankedAt>& ranked,
                           std::chrono::sys_seconds at);

}  // namespace kestry::app
