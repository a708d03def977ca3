#include "serve/holder.h"

#include <algorithm>
#include <utility>

#include "common/clock.h"

namespace kestry::app {
namespace {

// A board the disk cache hands out long after its fetch (because a request failed since) must
// not make every page view ask again.
constexpr std::chrono::minutes kLeastWait{1};

}  // namespace

BoardHolder::BoardHolder(Fetch fetch, Render render, Log log, std::chrono::seconds interval)
    : fetch(std::move(fetch)), render(std::move(render)), log(std::move(log)), interval(interval) {
  rendered = this->render(state);
  holdsUntil = rendered.until.time_since_epoch().count();
}

std::shared_ptr<const Snapshot> BoardHolder::snapshot() {
  const std::scoped_lock lock(mutex);
  return rendered.snapshot;
}

bool BoardHolder::ready() { return attemptedFlag.load(std::memory_order_acquire) && upToDate(); }

bool BoardHolder::upToDate() {
  if (commandClock()->WallNow().time_since_epoch().count() <
      holdsUntil.load(std::memory_order_acquire)) {
    return true;
  }
  const std::scoped_lock lock(mutex);
  if (commandClock()->WallNow() < rendered.until) return true;  // made again meanwhile
  if (!renderWanted) {
    renderWanted = true;
    tell();
  }
  return false;
}

void BoardHolder::tell() {
  changed.notify_all();
  if (wish) wish();
}

BoardHolder::Pending BoardHolder::pending() {
  const std::scoped_lock lock(mutex);
  return {wanted, renderWanted};
}

BoardState BoardHolder::current() {
  const std::scoped_lock lock(mutex);
  return state;
}

void BoardHolder::askIfDue() {
  if (!attemptedFlag.load(std::memory_order_acquire) ||
      wantedFlag.load(std::memory_order_relaxed) ||
      commandClock()->WallNow().time_since_epoch().count() <
          nextFetchAt.load(std::memory_order_relaxed)) {
    return;
  }
  const std::scoped_lock lock(mutex);
  if (attempted && !wanted && commandClock()->WallNow() >= state.nextFetch) {
    wanted = true;
    wantedFlag = true;
    tell();
  }
}

void BoardHolder::run() {
  fetchOnce();
  for (;;) {
    bool fetchWanted = false;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [this] { return wanted || renderWanted || stopping; });
      if (stopping) return;
      fetchWanted = wanted;
    }
    if (fetchWanted) {
      fetchOnce();
    } else {
      renderAgain();
    }
  }
}

void BoardHolder::stop() {
  const std::scoped_lock lock(mutex);
  stopping = true;
  changed.notify_all();
}

void BoardHolder::publish(Rendering next) {
  rendered = std::move(next);
  holdsUntil = rendered.until.time_since_epoch().count();
  renderWanted = false;
  ++published;
  changed.notify_all();
}

void BoardHolder::renderAgain() {
  BoardState now;
  {
    const std::scoped_lock lock(mutex);
    now = state;
  }
  // Only this thread changes the state, so it is still the one rendered once the lock is taken
  // again.
  Rendering again = render(now);
  {
    const std::scoped_lock lock(mutex);
    publish(std::move(again));
  }
  if (whenRendered) whenRendered();
}

void BoardHolder::fetchOnce() {
  const auto asked = commandClock()->WallNow();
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
    next.nextFetch = std::max(next.board->LastFetch.Wall + interval, asked + kLeastWait);
  } else {
    next.failure = fetched.error().message;
    // A failed request counts against the 15 minutes as well, or as long as the service's
    // Retry-After asked.
    next.nextFetch = std::max(fetched.error().retryAt, asked + interval);
  }
  Rendering snapshot = render(next);
  {
    const std::scoped_lock lock(mutex);
    state = next;
    attempted = true;
    wanted = false;
    nextFetchAt = next.nextFetch.time_since_epoch().count();
    wantedFlag = false;
    attemptedFlag = true;
    publish(std::move(snapshot));
  }
  if (whenRendered) whenRendered();
  // Once the pages show it, so that whoever reads the log finds them up to date.
  log(next, boardChanged);
}

}  // namespace kestry::app
