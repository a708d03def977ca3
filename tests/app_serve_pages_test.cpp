// The pages of `kestry serve` across a day's opening, in process: the board holder and the real
// renderer, a board of the event of 2026 decoded from its body, and the command's clock moved
// through its seam. The day that opens makes the pages again at the next request, with no fetch.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <kestry/leaderboard.h>

#include "serve_board.h"
#include "serve_render.h"
#include "watch_clock.h"

namespace {

using kestry::app::BoardHolder;
using kestry::app::BoardState;
using kestry::app::Snapshot;
using ::testing::HasSubstr;
using ::testing::Not;

// The real clock moved by an offset the test sets.
class MovedClock final : public kestry::app::WatchClock {
 public:
  [[nodiscard]] std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::now() + std::chrono::seconds(offset.load());
  }
  [[nodiscard]] std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::now() + std::chrono::seconds(offset.load());
  }
  int waitForSignal(std::chrono::milliseconds /*timeout*/) override { return 0; }
  // From now on, the wall clock reads `seconds` since the epoch.
  void moveTo(std::int64_t seconds) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    offset = seconds - now.time_since_epoch().count();
  }

 private:
  std::atomic<std::int64_t> offset{0};
};

constexpr std::int64_t kDec6 = 1796533200;  // 2026-12-06T05:00:00Z

// Ada has both parts of days 1 to 5 of the event of 2026.
constexpr const char* kBoard = R"({"owner_id": 1, "event": "2026", "members": {
  "1": {"id": 1, "name": "Ada", "stars": 10, "local_score": 10, "global_score": 0,
        "last_star_ts": 1796447100, "completion_day_level": {
    "1": {"1": {"get_star_ts": 1796101500, "star_index": 1},
          "2": {"get_star_ts": 1796101800, "star_index": 2}},
    "5": {"1": {"get_star_ts": 1796446800, "star_index": 9},
          "2": {"get_star_ts": 1796447100, "star_index": 10}}}}}})";

TEST(ServePages, MadeAgainOnceTheNextDayOpensWithoutAFetch) {
  const auto clock = std::make_shared<MovedClock>();
  kestry::app::setWatchClock(clock);
  clock->moveTo(kDec6 - 120);  // two minutes before day 6 opens

  std::atomic<int> fetches{0};
  const kestry::app::RenderSettings settings{{"4711", 2026, "", ""}, 60};
  BoardHolder holder(
      [&] {
        ++fetches;
        auto board = std::make_shared<kestry::Leaderboard>();
        EXPECT_TRUE(kestry::DecodeLeaderboard(kBoard, *board));
        board->LastFetch.Wall = clock->WallNow();
        return kestry::Result<std::shared_ptr<kestry::Leaderboard>>(std::move(board));
      },
      [&settings](const BoardState& state) { return kestry::app::renderSnapshot(settings, state); },
      [](const BoardState& /*state*/, bool /*changed*/) {});
  std::thread fetcher([&holder] { holder.run(); });

  const std::shared_ptr<const Snapshot> before = holder.snapshot();
  ASSERT_EQ(before->dayPages.size(), 12U);
  EXPECT_THAT(before->dayPages.at(5).body, HasSubstr("Day 6, opens <time"));
  EXPECT_THAT(before->dayPages.at(5).body, Not(HasSubstr("no star this day")));
  EXPECT_THAT(before->page.body, HasSubstr("id=\"next-opening\">Day 6 opens "));
  EXPECT_EQ(holder.snapshot(), before);  // the same bytes while they hold

  clock->moveTo(kDec6 + 60);  // within the 15 minutes: no fetch is due
  const std::shared_ptr<const Snapshot> after = holder.snapshot();
  EXPECT_NE(after, before);
  EXPECT_THAT(after->dayPages.at(5).body, HasSubstr("Day 6, opened <time"));
  EXPECT_THAT(after->dayPages.at(5).body, HasSubstr("1 member has no star this day."));
  EXPECT_THAT(after->page.body, HasSubstr("id=\"next-opening\">Day 7 opens "));
  EXPECT_EQ(holder.snapshot(), after);
  EXPECT_EQ(fetches, 1);

  // Past the last day there is nothing to count down to, and nothing to make again.
  clock->moveTo(kDec6 + std::int64_t{6} * 86400 + 60);
  const std::shared_ptr<const Snapshot> over = holder.snapshot();
  EXPECT_THAT(over->page.body, Not(HasSubstr("next-opening")));

  holder.stop();
  fetcher.join();
}

}  // namespace
