/*
 * Reads a moment in time and rebuilds a board as of such a moment. parseRfc3339() checks the fixed
 * positions of date and time, then the optional fraction and the zone, and gives whole seconds in
 * UTC. boardAsItStood() takes a ranking worked out beforehand for that moment and joins it with
 * the members' details, keeping the stars won by then.
 */
#include "show/at.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kestry/leaderboard.h>
#include <kestry/standings.h>

namespace kestry::app {
namespace {

// The number in the `length` digits at `pos`, which must all be digits.
std::optional<int> digitsAt(std::string_view text, std::size_t pos, std::size_t length) {
  if (pos + length > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + length; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The offset from UTC at the end of the text: "Z", or "+hh:mm" / "-hh:mm".
std::optional<std::chrono::seconds> offsetOf(std::string_view zone) {
  if (zone == "Z" || zone == "z") return std::chrono::seconds(0);
  // The size is tested first, which keeps the reads at 0 and 3 within the text.
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') {
    return std::nullopt;
  }
  const auto hours = digitsAt(zone, 1, 2);
  const auto minutes = digitsAt(zone, 4, 2);
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  // "+05:30" gives 19800 seconds, "-05:30" the same below zero.
  const std::chrono::seconds offset = std::chrono::hours(*hours) + std::chrono::minutes(*minutes);
  return zone[0] == '-' ? -offset : offset;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parseRfc3339(std::string_view text) {
  // 2021-12-10T05:00:00[.fraction](Z|+hh:mm|-hh:mm)
  constexpr std::size_t kSecondsEnd = 19;
  // 19 characters up to the seconds and at least one for the zone; the direct reads below, up to
  // text[19], rely on it.
  if (text.size() < kSecondsEnd + 1) return std::nullopt;
  const auto year = digitsAt(text, 0, 4);
  const auto month = digitsAt(text, 5, 2);
  const auto day = digitsAt(text, 8, 2);
  const auto hour = digitsAt(text, 11, 2);
  const auto minute = digitsAt(text, 14, 2);
  const auto second = digitsAt(text, 17, 2);
  const char separator = text[10];
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      text[13] != ':' || text[16] != ':' ||
      (separator != 'T' && separator != 't' && separator != ' ')) {
    return std::nullopt;
  }
  // Can hold a date that does not exist, such as 30 February, until ok() refuses it.
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // A leap second, :60, is allowed and lands on the second after :59.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::size_t zone = kSecondsEnd;
  // The fraction is checked but dropped, so 05:00:00.9 counts as 05:00:00. A dot without digits is
  // refused.
  if (text[zone] == '.') {
    ++zone;
    const std::size_t digits = zone;
    while (zone < text.size() && text[zone] >= '0' && text[zone] <= '9') ++zone;
    if (zone == digits) return std::nullopt;
  }
  const auto offset = offsetOf(text.substr(zone));
  if (!offset) return std::nullopt;
  // The offset is subtracted because local time is UTC plus offset: 05:00:00+01:00 is 04:00:00
  // UTC.
  return std::chrono::sys_seconds(std::chrono::sys_days(date)) + std::chrono::hours(*hour) +
         std::chrono::minutes(*minute) + std::chrono::seconds(*second) - *offset;
}

Leaderboard boardAsItStood(const Leaderboard& board, const std::vector<RankedAt>& ranked,
                           std::chrono::sys_seconds at) {
  Leaderboard then;
  then.OwnerID = board.OwnerID;
  then.Event = board.Event;
  then.LastFetch = board.LastFetch;
  then.DayCount = board.DayCount;
  then.FirstOpening = board.FirstOpening;
  then.Members.reserve(ranked.size());
  for (const RankedAt& entry : ranked) {
    // Every key in `ranked` must exist in `board`.
    const Member& now = board.Members.at(entry.MemberKey);
    Member member;
    member.ID = now.ID;
    member.Name = now.Name;
    member.GlobalScore = now.GlobalScore;
    member.SlackID = now.SlackID;
    // Stars, score and last star come from the ranking, which has to be worked out for the same
    // `at` as the days kept below.
    member.Stars = entry.Stars;
    member.LocalScore = entry.LocalScore;
    member.LastStarTs = entry.LastStar;
    member.RawStarTs =
        entry.Stars == 0 ? "0" : std::to_string(entry.LastStar.time_since_epoch().count());
    for (const DayStars& day : now.Days) {
      DayStars kept{day.Day, {}};
      for (std::size_t part = 0; part < kept.Parts.size(); ++part) {
        // Each part is judged by itself, and a star won exactly at `at` still counts.
        const auto& star = day.Parts.at(part);
        if (star && star->At <= at) kept.Parts.at(part) = star;
      }
      // A day without a star by then is left out altogether, not kept empty.
      if (kept.Parts[0] || kept.Parts[1]) member.Days.push_back(kept);
    }
    then.Members.emplace(entry.MemberKey, std::move(member));
  }
  return then;
}

}  // namespace kestry::app
