/*
 * Generates made-up leaderboards for benchmarks, in two forms. makeBoard() and makeLongMember()
 * write JSON text piece by piece, while fullBoard() fills Leaderboard objects, from which
 * clubBoards() deals out overlapping boards. The numbers come from seeded generators, so equal
 * arguments give equal boards. That depends on the order of the draws too: adding, dropping or
 * moving one changes the data generated after it.
 */
#include "board.h"

#include <array>
#include <chrono>
#include <string_view>
#include <utility>

namespace kestry::bench {
namespace {

// splitmix64: tiny, and unlike the standard distributions it gives the same numbers everywhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state(seed) {}

  // Relies on unsigned wraparound. between() and percent() use up one draw each; between() needs
  // lo <= hi and less than the full 64-bit range, or its divisor wraps to 0.
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // A number in [lo, hi].
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + next() % (hi - lo + 1); }
  // True with probability percent / 100.
  bool percent(unsigned percent) { return next() % 100 < percent; }

 private:
  std::uint64_t state;
};

// Pieces of display names; the non-ASCII ones are 2, 3 and 4 bytes long in UTF-8.
constexpr std::array<std::string_view, 8> kNonAscii = {
    "\xC3\xA9",          // é
    "\xC3\xBC",          // ü
    "\xC3\x9F",          // ß
    "\xE4\xB8\xAD",      // 中
    "\xE6\x96\x87",      // 文
    "\xF0\x9F\x8E\x84",  // 🎄
    "\xF0\x9F\x8C\x9F",  // 🌟
    "\xD0\x96",          // Ж
};
// Holds no quote or backslash, so names go into the JSON without escaping.
constexpr std::string_view kNameChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _-.";

// The length counts characters, not bytes: 25 of the 4-byte ones make 100 bytes. An ASCII name
// takes one draw per character, the others two, as && skips the second.
void appendName(std::string& out, Random& random) {
  const std::size_t length = random.between(5, 25);
  const bool nonAscii = random.percent(15);
  for (std::size_t i = 0; i < length; ++i) {
    if (nonAscii && random.percent(25)) {
      out += kNonAscii[random.between(0, kNonAscii.size() - 1)];
    } else {
      out += kNameChars[random.between(0, kNameChars.size() - 1)];
    }
  }
}

// 2021-12-01 05:00:00 UTC, when the first puzzle of the event opened.
constexpr std::uint64_t kEventStart = 1638334800;

// When each puzzle part was solved, as "day": {"part": {...}}.
std::string dayLevels(std::uint64_t stars, Random& random) {
  std::string out = "{";
  // The star count only decides between no days and some: a member with 50 stars still lists at
  // most three.
  const std::uint64_t days = stars == 0 ? 0 : random.between(1, 3);
  for (std::uint64_t d = 0; d < days; ++d) {
    // Each round has its own three days, 1 to 3, 4 to 6 and 7 to 9, so keys ascend and never
    // repeat.
    const std::uint64_t day = 1 + d * 3 + random.between(0, 2);
    out += d > 0 ? ",\"" : "\"";
    out += std::to_string(day) + R"(":{)";
    const std::uint64_t parts = random.between(1, 2);
    for (std::uint64_t p = 1; p <= parts; ++p) {
      out += p > 1 ? ",\"" : "\"";
      out += std::to_string(p) + R"(":{"get_star_ts":)";
      out += std::to_string(kEventStart + (day - 1) * 86400 + random.between(60, 86400));
      out += R"(,"star_index":)";
      out += std::to_string(random.between(0, 2000000));
      out += '}';
    }
    out += '}';
  }
  out += '}';
  return out;
}

}  // namespace

std::string makeBoard(const BoardShape& shape) {
  Random random(shape.seed);
  std::string out;
  out.reserve(shape.members * (shape.completionDays ? 320 : 150) + 64);
  out += R"({"owner_id":1234567,"event":"2021","members":{)";
  // Distinct 7-digit ids in a scattered order: 7919 is prime to 9,000,000, so m -> id is 1:1.
  const std::uint64_t offset = random.between(0, 8999999);
  for (std::size_t m = 0; m < shape.members; ++m) {
    // With offset 0 the ids run 1000000, 1007919, 1015838 and so on. They stay distinct up to
    // 9,000,000 members; beyond that they repeat.
    const std::string id = std::to_string(1000000 + (offset + m * 7919) % 9000000);
    const std::uint64_t stars = random.between(0, 50);
    out += m > 0 ? ",\"" : "\"";
    out += id;
    out += R"(":{"id":)";
    out += id;
    out += R"(,"name":)";
    if (random.percent(8)) {
      out += "null";  // an anonymous member
    } else {
      out += '"';
      appendName(out, random);
      out += '"';
    }
    out += R"(,"stars":)";
    out += std::to_string(stars);
    out += R"(,"local_score":)";
    out += std::to_string(stars == 0 ? 0 : random.between(stars, 99999));
    out += R"(,"global_score":)";
    out += std::to_string(random.percent(3) ? random.between(1, 3000) : 0);
    out += R"(,"last_star_ts":)";
    // 2160000 seconds are 25 days, counted from the first opening; without stars the time is 0.
    const std::uint64_t lastStar = stars == 0 ? 0 : kEventStart + random.between(0, 2160000);
    // About a tenth of the times are written as strings, so a reader of the board meets both
    // forms.
    if (random.percent(10)) {
      out += '"' + std::to_string(lastStar) + '"';
    } else {
      out += std::to_string(lastStar);
    }
    // Drawn either way, so that both shapes hold the same members.
    const std::string days = dayLevels(stars, random);
    if (shape.completionDays) {
      out += R"(,"completion_day_level":)";
      out += days;
    }
    out += '}';
  }
  out += "}}";
  return out;
}

std::string makeLongMember(std::size_t days, DayOrder order) {
  Random random(days);
  std::string out = R"({"owner_id":1234567,"event":"2021","members":{"1234567":{"id":1234567,)"
                    R"("name":"Long","stars":1,"local_score":1,"global_score":0,)"
                    R"("last_star_ts":1638334860,"completion_day_level":{)";
  // An entry takes 57 bytes plus the digits of its day, so 64 is enough for days of up to seven
  // digits and the text is not reallocated.
  out.reserve(out.size() + days * 64 + 8);
  for (std::size_t d = 0; d < days; ++d) {
    const std::size_t day = order == DayOrder::Ascending ? d + 1 : days - d;
    out += d > 0 ? ",\"" : "\"";
    out += std::to_string(day);
    out += R"(":{"1":{"get_star_ts":)";
    out += std::to_string(kEventStart + random.between(60, 86400));
    out += R"(,"star_index":)";
    out += std::to_string(random.between(0, 2000000));
    out += "}}";
  }
  // Closes the days, the member, the members and the board.
  out += "}}}}";
  return out;
}

Leaderboard fullBoard(std::size_t members, std::int64_t days) {
  constexpr std::int64_t kFirstOpening = 1638334800;  // 2021-12-01T05:00:00Z
  // Minutes after the opening, 1 to 600.
  std::uint64_t state = 2021;
  auto minutes = [&state] {
    state = state * 6364136223846793005U + 1442695040888963407U;
    return static_cast<std::int64_t>(state >> 33U) % 600 + 1;
  };
  Leaderboard board;
  std::int64_t index = 0;
  for (std::size_t i = 0; i < members; ++i) {
    Member member;
    // clubBoards() finds people by this same formula, so the two must change together.
    member.ID = 1000000 + static_cast<std::int64_t>(i) * 7919;
    member.Name = "Member number " + std::to_string(i);
    member.Stars = 2 * days;
    member.LocalScore = 5000 - static_cast<std::int64_t>(i);
    for (std::int64_t day = 1; day <= days; ++day) {
      // Part 1 falls 1 to 600 minutes after the day's opening and part 2 another 1 to 600 after
      // that, so the parts are in order and within 20 hours.
      const std::int64_t first = kFirstOpening + (day - 1) * 86400 + 60 * minutes();
      DayStars stars{day, {}};
      stars.Parts[0] = Star{std::chrono::sys_seconds(std::chrono::seconds(first)), index++};
      stars.Parts[1] =
          Star{std::chrono::sys_seconds(std::chrono::seconds(first + 60 * minutes())), index++};
      member.Days.push_back(stars);
    }
    board.Members.emplace(std::to_string(member.ID), std::move(member));
  }
  return board;
}

std::vector<Leaderboard> clubBoards(const ClubShape& shape) {
  const std::size_t boards = shape.boards;
  // For 4 boards of 100 members with 20 percent shared, half is 10, own is 80 and the ring holds
  // 40 people: board 0 takes ring places 0 to 19, board 1 takes 10 to 29, and board 3 takes 30 to
  // 39, then 0 to 9. What the division drops goes to own. sharedPercent must not exceed 100, or
  // the unsigned own wraps.
  const std::size_t half = shape.members * shape.sharedPercent / 200;  // of a board's shared
  const std::size_t own = shape.members - 2 * half;
  // Board b's shared members are those of the ring of shared people from b * half on, so that
  // each of them is on two neighbouring boards.
  const std::size_t ring = boards * half;
  const Leaderboard everyone = fullBoard(boards * own + ring, shape.days);
  // Counts each board's own people first, board after board, then the ring from boards * own on.
  const auto person = [&everyone](std::size_t i) -> const Member& {
    return everyone.Members.at(std::to_string(1000000 + static_cast<std::int64_t>(i) * 7919));
  };
  constexpr std::int64_t kFetched = 1639000000;  // 2021-12-08T21:46:40Z
  std::vector<Leaderboard> result(boards);
  for (std::size_t b = 0; b < boards; ++b) {
    Leaderboard& board = result[b];
    board.OwnerID = 1000 + static_cast<std::int64_t>(b);
    board.Event = "2021";
    board.LastFetch.Wall = std::chrono::system_clock::time_point(
        std::chrono::seconds(kFetched + 60 * static_cast<std::int64_t>(b)));
    for (std::size_t m = 0; m < own; ++m) {
      const Member& member = person(b * own + m);
      board.Members.emplace(std::to_string(member.ID), member);
    }
    for (std::size_t s = 0; s < 2 * half; ++s) {
      // With half at 0 the ring is empty, but the loop does not run, so nothing is divided by
      // zero.
      const std::size_t shared = (b * half + s) % ring;
      Member member = person(boards * own + shared);
      // Makes the two copies of a person differ: in the example above, ring place 10 lacks the
      // last day's part 2 on board 0 (s = 10) but keeps it on board 1 (s = 0). Places with odd
      // numbers stay equal on both. back() needs at least one day.
      if (s >= half && shared % 2 == 0) {
        member.Days.back().Parts[1].reset();
        --member.Stars;
      }
      board.Members.emplace(std::to_string(member.ID), std::move(member));
    }
  }
  return result;
}

}  // namespace kestry::bench
