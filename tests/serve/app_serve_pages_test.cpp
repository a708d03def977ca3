// The pages of `kestry serve` across a day's opening, in process: the board holder and the real
// renderer, a board of the event of 2026 decoded from its body, and the command's clock moved
// through its seam. Once the day opens the holder is no longer ready: the next request waits
// while the pages are made again, with no fetch.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <kestry/leaderboard.h>

#include "common/clock.h"
#include "serve/answers.h"
#include "serve/holder.h"
#include "serve/render.h"

namespace {

using kestry::app::BoardHolder;
using kestry::app::BoardState;
using kestry::app::Snapshot;
using ::testing::HasSubstr;
using ::testing::Not;

// The real clock moved by an offset the test sets.
class MovedClock final : public kestry::app::CommandClock {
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

// The holder's renderings as they are published, so that the test waits for one, not for time.
class Renderings {
 public:
  void add() {
    {
      const std::scoped_lock lock(mutex);
      ++count;
    }
    changed.notify_all();
  }
  // Whether `made` have been published.
  bool waitFor(int made) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return count >= made; });
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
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

// The holder of the board `body` decodes to, for the event of 2026, fetched at the clock's time
// and run on a thread of its own, as the server runs it.
class HeldBoard {
 public:
  explicit HeldBoard(std::string body)
      : body(std::move(body)),
        holder(
            [this] {
              ++fetches;
              auto board = std::make_shared<kestry::Leaderboard>();
              EXPECT_TRUE(kestry::DecodeLeaderboard(this->body, *board));
              board->LastFetch.Wall = kestry::app::commandClock()->WallNow();
              return kestry::app::BoardHolder::Fetched(std::move(board));
            },
            [this](const BoardState& state) {
              return kestry::app::renderSnapshot(settings, state);
            },
            [](const BoardState& /*state*/, bool /*changed*/) {}) {
    holder.onRendered([this] { renderings.add(); });
  }
  ~HeldBoard() {
    holder.stop();
    if (fetcher.joinable()) fetcher.join();
  }
  HeldBoard(const HeldBoard&) = delete;
  HeldBoard& operator=(const HeldBoard&) = delete;
  HeldBoard(HeldBoard&&) = delete;
  HeldBoard& operator=(HeldBoard&&) = delete;

  void start() {
    fetcher = std::thread([this] { holder.run(); });
  }

  const std::string body;
  const kestry::app::RenderSettings settings{{"4711", 2026, "", ""}, 60, "", false};
  std::atomic<int> fetches{0};
  Renderings renderings;
  BoardHolder holder;

 private:
  std::thread fetcher;
};

TEST(ServePages, MadeAgainOnceTheNextDayOpensWithoutAFetch) {
  const auto clock = std::make_shared<MovedClock>();
  kestry::app::setCommandClock(clock);
  clock->moveTo(kDec6 - 120);  // two minutes before day 6 opens

  HeldBoard held(kBoard);
  BoardHolder& holder = held.holder;
  Renderings& renderings = held.renderings;
  const std::atomic<int>& fetches = held.fetches;
  EXPECT_FALSE(holder.ready());  // before the first fetch has ended
  held.start();

  ASSERT_TRUE(renderings.waitFor(1));
  EXPECT_TRUE(holder.ready());
  const std::shared_ptr<const Snapshot> before = holder.snapshot();
  ASSERT_EQ(before->dayPages.size(), 12U);
  EXPECT_THAT(before->dayPages.at(5).identity.body, HasSubstr("Day 6, opens <time"));
  EXPECT_THAT(before->dayPages.at(5).identity.body, Not(HasSubstr("no star this day")));
  EXPECT_THAT(before->page.identity.body, HasSubstr("id=\"next-opening\">Day 6 opens "));
  EXPECT_TRUE(holder.ready());
  EXPECT_EQ(holder.snapshot(), before);  // the same bytes while they hold
  const std::uint64_t version = holder.version();

  clock->moveTo(kDec6 + 60);  // within the 15 minutes: no fetch is due
  holder.askIfDue();
  EXPECT_FALSE(holder.ready());  // the pages of the day before answer no more
  ASSERT_TRUE(renderings.waitFor(2));
  EXPECT_TRUE(holder.ready());
  EXPECT_NE(holder.version(), version);
  const std::shared_ptr<const Snapshot> after = holder.snapshot();
  EXPECT_NE(after, before);
  EXPECT_THAT(after->dayPages.at(5).identity.body, HasSubstr("Day 6, opened <time"));
  EXPECT_THAT(after->dayPages.at(5).identity.body, HasSubstr("1 member has no star this day."));
  EXPECT_THAT(after->page.identity.body, HasSubstr("id=\"next-opening\">Day 7 opens "));
  // Every answer made again, the gzip copies and their tags with them.
  for (const auto& [old, made] : {std::pair{&before->page, &after->page},
                                  std::pair{&before->dayPages.at(5), &after->dayPages.at(5)},
                                  std::pair{&before->statusJson, &after->statusJson}}) {
    ASSERT_TRUE(old->gzip && made->gzip);
    EXPECT_NE(made->identity.etag, old->identity.etag);
    EXPECT_NE(made->gzip->etag, old->gzip->etag);
    EXPECT_NE(made->gzip->etag, made->identity.etag);
    EXPECT_EQ(std::optional(made->gzip->body), kestry::app::gzipped(made->identity.body));
  }
  EXPECT_EQ(holder.snapshot(), after);
  EXPECT_EQ(fetches, 1);

  // Past the last day there is nothing to count down to, and nothing to make again.
  clock->moveTo(kDec6 + std::int64_t{6} * 86400 + 60);
  EXPECT_FALSE(holder.ready());
  ASSERT_TRUE(renderings.waitFor(3));
  const std::shared_ptr<const Snapshot> over = holder.snapshot();
  EXPECT_THAT(over->page.identity.body, Not(HasSubstr("next-opening")));
  clock->moveTo(kDec6 + std::int64_t{60} * 86400);
  EXPECT_TRUE(holder.ready());
  EXPECT_EQ(holder.snapshot(), over);
  EXPECT_EQ(fetches, 1);
}

// A board whose own calendar opens in 9999, past the end of the clock's time points (2262):
// its pages hold until then, rather than being due again at every request.
TEST(ServePages, AnOpeningPastTheClocksEndIsNeverDue) {
  const auto clock = std::make_shared<MovedClock>();
  kestry::app::setCommandClock(clock);
  clock->moveTo(kDec6);
  std::string body = kBoard;
  body.insert(1, R"("day1_ts": 253399640400, )");  // 9999-12-01T05:00:00Z

  HeldBoard held(body);
  held.start();
  ASSERT_TRUE(held.renderings.waitFor(1));
  const std::shared_ptr<const Snapshot> rendered = held.holder.snapshot();
  EXPECT_THAT(
      rendered->page.identity.body,
      HasSubstr("id=\"next-opening\">Day 1 opens <time datetime=\"9999-12-01T05:00:00Z\">"));
  EXPECT_TRUE(held.holder.ready());
  clock->moveTo(std::int64_t{7'000'000'000});  // in 2191, within what the clock holds
  EXPECT_TRUE(held.holder.ready());
  EXPECT_EQ(held.holder.snapshot(), rendered);
}

}  // namespace
