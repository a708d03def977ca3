// The demo board, read back through the library: its members and names, stars that only ever
// come in and never before their day opens or after the instant asked for, and scores that are
// those the stars give.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kestry/calendar.h>
#include <kestry/leaderboard.h>
#include <kestry/standings.h>

#include "common/demo_board.h"
#include "support/scoped_variable.h"

namespace {

using kestry::Calendar;
using kestry::Leaderboard;
using std::chrono::sys_seconds;

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kDec1Of2026 = 1796101200;  // 2026-12-01T05:00:00Z, day 1 opens

sys_seconds at(std::int64_t seconds) { return sys_seconds{std::chrono::seconds{seconds}}; }

Leaderboard decoded(std::int64_t year, std::int64_t instant) {
  Leaderboard board;
  const auto result =
      kestry::DecodeLeaderboard(kestry::app::demoBoardBody(year, at(instant)), board);
  EXPECT_TRUE(result) << result.error().message;
  return board;
}

// A clock that stands still at one instant.
class StoppedClock final : public kestry::Clock {
 public:
  explicit StoppedClock(std::int64_t seconds) : wall(std::chrono::seconds{seconds}) {}
  [[nodiscard]] std::chrono::system_clock::time_point WallNow() const override { return wall; }
  [[nodiscard]] std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::now();
  }

 private:
  std::chrono::system_clock::time_point wall;
};

TEST(DemoBoard, ThirtyMembersWithEveryKindOfName) {
  const Leaderboard board = decoded(2026, kDec1Of2026 + 20 * kDay);
  ASSERT_EQ(board.Members.size(), 30U);
  EXPECT_EQ(board.Event, "2026");
  EXPECT_TRUE(board.Members.contains(std::to_string(board.OwnerID)));
  const auto count = [&board](auto&& kind) {
    return std::count_if(board.Members.begin(), board.Members.end(),
                         [&kind](const auto& entry) { return kind(entry.second.Name); });
  };
  const auto has = [](std::string_view text) {
    return [text](const std::string& name) { return name.find(text) != std::string::npos; };
  };
  EXPECT_GE(count([](const std::string& name) { return name.empty(); }), 2) << "anonymous";
  EXPECT_GE(count([](const std::string& name) {
              return std::any_of(name.begin(), name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
            }),
            5)
      << "beyond ASCII";
  EXPECT_GE(count([](const std::string& name) { return name.size() > 100; }), 1) << "long";
  for (const std::string_view markup : {"<", "&", "\"", "\\", "{{", "@", "*", "`", "]("}) {
    EXPECT_GE(count(has(markup)), 1) << markup;
  }
  for (const auto& [key, member] : board.Members) {
    EXPECT_EQ(key, std::to_string(member.ID));
  }
}

// From before the event to long after it, every six hours: the same instant gives the same
// body; each star, once in, stays with the same instant and index; a day's stars come after it
// opens and by the instant asked for; the totals are those of the stars; the scores those the
// library computes from them.
TEST(DemoBoard, StarsOnlyComeInAndScoresAreTheStars) {
  struct Year {
    std::int64_t year;
    std::int64_t dayOne;  // 05:00 UTC on December 1
  };
  for (const Year year : {Year{2026, kDec1Of2026}, Year{2024, 1733029200}}) {
    const Calendar calendar = Calendar::OfYear(year.year);
    Leaderboard before = decoded(year.year, year.dayOne - 6 * kHour);
    std::int64_t stars = 0;
    for (const auto& [key, member] : before.Members) stars += member.Stars;
    EXPECT_EQ(stars, 0) << "before the first day opened";
    std::int64_t grew = 0;
    for (std::int64_t instant = year.dayOne; instant < year.dayOne + 60 * kDay;
         instant += 6 * kHour) {
      SCOPED_TRACE(instant);
      EXPECT_EQ(kestry::app::demoBoardBody(year.year, at(instant)),
                kestry::app::demoBoardBody(year.year, at(instant)));
      const Leaderboard after = decoded(year.year, instant);
      ASSERT_EQ(after.Members.size(), before.Members.size());
      for (const auto& [key, member] : after.Members) {
        const kestry::Member& earlier = before.Members.at(key);
        std::int64_t parts = 0;
        sys_seconds last{};
        for (const kestry::DayStars& day : member.Days) {
          ASSERT_TRUE(calendar.Has(day.Day)) << day.Day;
          for (const auto& star : day.Parts) {
            if (!star) continue;
            ++parts;
            last = std::max(last, star->At);
            EXPECT_GE(star->At, *calendar.Opening(day.Day));
            EXPECT_LE(star->At, at(instant));
          }
          ASSERT_TRUE(day.Parts[0]) << "part 2 without part 1";
        }
        EXPECT_EQ(member.Stars, parts);
        EXPECT_EQ(member.LastStarTs, last);
        for (const kestry::DayStars& day : earlier.Days) {
          const auto same = std::find_if(member.Days.begin(), member.Days.end(),
                                         [&day](const auto& d) { return d.Day == day.Day; });
          ASSERT_NE(same, member.Days.end()) << key << " lost day " << day.Day;
          for (std::size_t part = 0; part < 2; ++part) {
            if (day.Parts.at(part)) {
              EXPECT_EQ(same->Parts.at(part), day.Parts.at(part)) << key;
            }
          }
        }
        grew += member.Stars - earlier.Stars;
      }
      const kestry::Standings standings = kestry::ComputeStandings(after, year.year);
      for (const auto& [key, member] : after.Members) {
        EXPECT_EQ(standings.Members.at(key).LocalScore, member.LocalScore) << key;
      }
      before = after;
    }
    // Most of what 30 members can earn, though not all: some days are never done.
    EXPECT_GT(grew, calendar.Days() * 30);
    EXPECT_LT(grew, calendar.Days() * 30 * 2);
  }
}

TEST(DemoBoard, TheClientsYearsOnly) {
  const kestry::testing::ScopedVariable utc("TZ", "UTC0");
  const StoppedClock clock(kDec1Of2026 + 20 * kDay);
  for (const std::int64_t year : {2014, 2027}) {
    const auto board = kestry::app::demoBoard(year, clock);
    ASSERT_FALSE(board) << year;
    EXPECT_EQ(board.error().Kind, kestry::ErrorKind::Usage);
  }
  for (const std::int64_t year : {2015, 2026}) {
    const auto board = kestry::app::demoBoard(year, clock);
    ASSERT_TRUE(board) << year;
    EXPECT_EQ((*board)->LastFetch.Wall, clock.WallNow());
    EXPECT_EQ((*board)->Members.size(), 30U);
    EXPECT_EQ(Calendar::OfBoard(**board, year), Calendar::OfYear(year));
  }
}

}  // namespace
