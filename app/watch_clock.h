#pragma once

// The watcher's clock and its waits, behind one seam so that the tests can move time instead of
// sleeping. Only the loopback test build installs anything but the real clock.

#include <chrono>
#include <memory>

namespace kestry::app {

class WatchClock {
 public:
  WatchClock() = default;
  WatchClock(const WatchClock&) = delete;
  WatchClock& operator=(const WatchClock&) = delete;
  WatchClock(WatchClock&&) = delete;
  WatchClock& operator=(WatchClock&&) = delete;
  virtual ~WatchClock() = default;

  virtual std::chrono::system_clock::time_point wallNow() = 0;
  virtual std::chrono::steady_clock::time_point steadyNow() = 0;
  // Waits up to `timeout` for SIGINT or SIGTERM, which the caller has blocked; returns the
  // signal, or 0 when the time ran out. A timeout of zero only looks for a pending one.
  virtual int waitForSignal(std::chrono::milliseconds timeout) = 0;
};

// The clock in use: the real one unless a test installed another.
WatchClock& watchClock();

// Puts `clock` in place of the real one. For the loopback test build only.
void setWatchClock(std::unique_ptr<WatchClock> clock);

// Waits up to `timeout` for SIGINT or SIGTERM, which the caller has blocked; returns the
// signal, or 0 when the time ran out. What the real clock's waits do.
int waitForStopSignal(std::chrono::milliseconds timeout);

}  // namespace kestry::app
