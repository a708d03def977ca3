#pragma once

// The board behind `kestry serve`: fetched through the library's client (and so through the
// disk cache shared with show and watch), or made as the demo board, one fetch at a time, on a
// thread of its own, only when a viewer asks and 15 minutes (a minute for the demo) have
// passed; rendered on that thread once per change and once per day that opens, so that a
// request only copies bytes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <kestry/error.h>
#include <kestry/leaderboard.h>

#include "common/board_feed.h"
#include "common/failure.h"

namespace kestry::app {

// The least time between two fetches: the service's own limit.
inline constexpr std::chrono::minutes kFetchInterval = BoardFeed::kServiceInterval;

// What a page shows besides the board: whether the last fetch failed, and the times.
struct BoardState {
  std::shared_ptr<const Leaderboard> board;  // the last good one; null before the first
  std::optional<std::string> failure;        // the last fetch's failure, if it failed
  std::chrono::system_clock::time_point nextFetch{};
};

// Whatever the renderer makes of a state; opaque to the holder.
struct Snapshot;

// A rendering, and the instant until which it holds without a new board: a day that opens
// changes what the pages say, and the next request after that has them made again.
struct Rendering {
  std::shared_ptr<const Snapshot> snapshot;
  std::chrono::system_clock::time_point until = std::chrono::system_clock::time_point::max();
};

class BoardHolder {
 public:
  // A board, or what the failure table made of the failure.
  using Fetched = tl::expected<std::shared_ptr<Leaderboard>, Failure>;
  using Fetch = std::function<Fetched()>;
  using Render = std::function<Rendering(const BoardState&)>;
  using Log = std::function<void(const BoardState&, bool changed)>;

  // `interval`: the least time between two fetches, the service's 15 minutes unless the
  // board comes from elsewhere.
  BoardHolder(Fetch fetch, Render render, Log log, std::chrono::seconds interval = kFetchInterval);

  // The latest rendering. Never waits: a server asks ready() first.
  std::shared_ptr<const Snapshot> snapshot();
  // Changes with every rendering, so that a caller keeping a snapshot knows when to ask again.
  [[nodiscard]] std::uint64_t version() const { return published.load(std::memory_order_acquire); }
  // Whether the latest rendering can answer now: a first fetch has ended, well or not, and no
  // day has opened since it was made. When one has, asks for the pages to be made again, with
  // no fetch, and says no until they are: viewers wait for the pages of the day that opened
  // rather than get those of the day before. Cheap enough for every request.
  bool ready();
  // Asks for a fetch when one is due; cheap enough for every request.
  void askIfDue();
  // Called after each rendering, from the fetching thread.
  void onRendered(std::function<void()> call) { whenRendered = std::move(call); }

  // Fetches now, then whenever asked and a fetch is due, until stop(); in between, makes the
  // pages again when ready() asks.
  void run();
  void stop();

  // For one thread that drives several holders instead of run(): `call` is told, from any
  // thread and under the holder's lock, whenever the holder wants a fetch or its pages made
  // again; pending() says which, and the driver then calls fetchOnce() or renderAgain().
  struct Pending {
    bool fetch = false;
    bool render = false;
  };
  void onWish(std::function<void()> call) { wish = std::move(call); }
  Pending pending();
  void fetchOnce();
  void renderAgain();
  // Whether the latest rendering still holds: as ready(), but a holder with no first fetch yet
  // holds its rendering that says so.
  bool upToDate();
  // The state last rendered.
  BoardState current();
  // Whether a first fetch has ended, well or not.
  [[nodiscard]] bool attemptedOnce() const { return attemptedFlag.load(std::memory_order_acquire); }

 private:
  // Under the lock: `next` in place of the rendering, and whoever waits told.
  void publish(Rendering next);
  // Under the lock: the thread that drives the holder told that there is work.
  void tell();

  Fetch fetch;
  Render render;
  Log log;
  std::chrono::seconds interval;
  std::function<void()> whenRendered;
  std::function<void()> wish;

  std::mutex mutex;
  std::condition_variable changed;
  BoardState state;
  Rendering rendered;
  bool attempted = false;  // a first fetch has ended, well or not
  bool wanted = false;
  bool renderWanted = false;  // a day opened since the rendering was made
  bool stopping = false;
  // What askIfDue and ready read without the lock: mirrors of the above.
  std::atomic<std::uint64_t> published{0};
  std::atomic<bool> attemptedFlag{false};
  std::atomic<bool> wantedFlag{false};
  std::atomic<std::chrono::system_clock::rep> nextFetchAt{0};
  std::atomic<std::chrono::system_clock::rep> holdsUntil{0};  // rendered.until
};

// The latest rendering of a holder as one thread last saw it: asking the holder again only when
// it changed keeps the threads off its lock.
class SeenSnapshot {
 public:
  const std::shared_ptr<const Snapshot>& get(BoardHolder& holder) {
    const std::uint64_t version = holder.version();
    if (version != seen || !held) {
      held = holder.snapshot();
      seen = version;
    }
    return held;
  }

 private:
  std::uint64_t seen = 0;
  std::shared_ptr<const Snapshot> held;
};

}  // namespace kestry::app
