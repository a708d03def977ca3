#pragma once

// The board behind `kestry serve`: fetched through the library's client (and so through the
// disk cache shared with show and watch), one fetch at a time, on a thread of its own, only
// when a viewer asks and 15 minutes have passed; rendered once per change, so that a request
// only copies bytes.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <kestry/error.h>
#include <kestry/leaderboard.h>

namespace kestry::app {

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
  using Fetch = std::function<Result<std::shared_ptr<Leaderboard>>()>;
  using Render = std::function<Rendering(const BoardState&)>;
  using Log = std::function<void(const BoardState&, bool changed)>;

  BoardHolder(Fetch fetch, Render render, Log log);

  // The latest rendering, made again first when it no longer holds. Asks for a fetch when one
  // is due; before the first board has been had, waits for the fetch under way instead of
  // answering without one.
  std::shared_ptr<const Snapshot> snapshot();

  // Fetches now, then whenever snapshot() asks and a fetch is due, until stop().
  void run();
  void stop();

 private:
  void fetchOnce();

  Fetch fetch;
  Render render;
  Log log;

  std::mutex mutex;
  std::condition_variable changed;
  BoardState state;
  Rendering rendered;
  bool attempted = false;  // a first fetch has ended, well or not
  bool wanted = false;
  bool stopping = false;
};

// The least time between two fetches: the service's own limit.
inline constexpr std::chrono::minutes kFetchInterval{15};

}  // namespace kestry::app
