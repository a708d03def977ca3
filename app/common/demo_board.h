#pragma once

// A made-up board to try the programs on without an account: 30 members with every kind of name
// the service sends, whose stars come in as the event goes on. It is made as the JSON body the
// service would send and read by the library's own decoder, so that everything after that is
// the path a real board takes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <kestry/clock.h>
#include <kestry/error.h>
#include <kestry/leaderboard.h>

namespace kestry::app {

// The id the demo board goes by in labels and documents.
inline constexpr std::string_view kDemoBoardId = "demo";

// The body of the demo board of the event of `year` as it stands at `at`: each member's stars
// are fixed instants after their day's opening, drawn from the member, the day and the part
// alone, and the body holds those at or before `at`; so the same instant gives the same body,
// and a later one only adds stars. Scores are those the stars give, as the service counts them.
std::string demoBoardBody(std::int64_t year, std::chrono::sys_seconds at);

// The demo board of `year` as `clock` says it stands now, decoded from demoBoardBody and
// stamped as fetched now. A year outside 2015 to the clock's own is refused, as the service's
// client refuses it.
Result<std::shared_ptr<Leaderboard>> demoBoard(std::int64_t year, const Clock& clock);

}  // namespace kestry::app
