#include "serve_board.h"

#include <algorithm>
#include <utility>

#include "watch_clock.h"

namespace kestry::app {
namespace {

// A board the disk cache hands out long after its fetch (because a request failed since) must
// not make every page view ask again.
constexpr std::chrono::minutes kLeastWait{1};

// Before the first board, a viewer waits this long at most for it.
constexpr std::chrono::seconds kFirstBoardWait{30};

}  // namespace

BoardHolder::BoardHolder(Fetch fetch, Render render, Log log)
    : fetch(std::move(fetch)), render(std::move(render)), log(std::move(log)) {
  rendered = this->render(state);
}

std::shared_ptr<const Snapshot> BoardHolder::snapshot() {
  std::unique_lock lock(mutex);
  if (attempted && !wanted && watchClock()->WallNow() >= state.nextFetch) {
    wanted = true;
    changed.notify_all();
  }
  if (!attempted) {
    changed.wait_for(lock, kFirstBoardWait, [this] { return attempted || stopping; });
  }
  // Once a day: made here, under the lock, so that the requests meanwhile wait for the pages of
  // the day that opened rather than get those of the day before.
  if (watchClock()->WallNow() >= rendered.until) rendered = render(state);
  return rendered.snapshot;
}

void BoardHolder::run() {
  fetchOnce();
  for (;;) {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [this] { return wanted || stopping; });
      if (stopping) return;
    }
    fetchOnce();
  }
}

void BoardHolder::stop() {
  const std::scoped_lock lock(mutex);
  stopping = true;
  changed.notify_all();
}

void BoardHolder::fetchOnce() {
  const auto asked = watchClock()->WallNow();
  auto fetched = fetch();

  BoardState next;
  {
    const std::scoped_lock lock(mutex);
    next = state;
  }
  bool boardChanged = false;
  if (fetched) {
    boardChanged = *fetched != next.board;
    next.board = std::move(*fetched);
    next.failure.reset();
    next.nextFetch = std::max(next.board->LastFetch.Wall + kFetchInterval, asked + kLeastWait);
  } else {
    next.failure = fetched.error().message;
    // A failed request counts against the 15 minutes as well.
    next.nextFetch = asked + kFetchInterval;
  }
  Rendering snapshot = render(next);
  {
    const std::scoped_lock lock(mutex);
    state = next;
    rendered = std::move(snapshot);
    attempted = true;
    wanted = false;
    changed.notify_all();
  }
  // Once the pages show it, so that whoever reads the log finds them up to date.
  log(next, boardChanged);
}

}  // namespace kestry::app
