/*
 * Keeps the one clock the process uses and implements its waits for a stop signal. watchClock()
 * hands out the object held by current(), a RealClock until useShiftedClock() swaps in another.
 * Both kinds take signals through waitReally(), and SIGINT and SIGTERM have to be blocked before
 * that, or their usual action runs instead of the wait returning them. A swap destroys the earlier
 * clock, so a reference to it must not be kept across one.
 */
#include "watch_clock.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <utility>

namespace kestry::app {
namespace {

int waitReally(std::chrono::milliseconds timeout) {
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGTERM);
  // A deadline already past gives a negative timeout; as zero it still picks up a pending signal.
  const auto total = std::max(timeout, std::chrono::milliseconds::zero());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(total);
  timespec limit{};
  limit.tv_sec = static_cast<time_t>(seconds.count());
  limit.tv_nsec = static_cast<long>(std::chrono::nanoseconds(total - seconds).count());
  for (;;) {
    const int signal = sigtimedwait(&wanted, nullptr, &limit);
    if (signal > 0) {
      return signal;
    }
    // EINTR comes from a signal nobody waits for, e.g. SIGCHLD; the remaining time is not
    // reported, so the wait restarts whole, which only ever lengthens it.
    if (errno != EINTR) {
      return 0;
    }
  }
}

class RealClock final : public WatchClock {
 public:
  std::chrono::system_clock::time_point wallNow() override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steadyNow() override {
    return std::chrono::steady_clock::now();
  }
  int waitForSignal(std::chrono::milliseconds timeout) override { return waitReally(timeout); }
};

class ShiftedClock final : public WatchClock {
 public:
  ShiftedClock(std::chrono::seconds offset, bool instantWaits,
               std::function<void(std::chrono::seconds)> onAdvance)
      : offset(offset), instantWaits(instantWaits), onAdvance(std::move(onAdvance)) {
    // The parameter of the same name was moved from above, so only the member can be tested and
    // called.
    if (this->onAdvance) {
      this->onAdvance(offset);
    }
  }
  std::chrono::system_clock::time_point wallNow() override {
    return std::chrono::system_clock::now() + offset;
  }
  // Shifted by the same offset as the wall time, so deadlines kept on either clock come due
  // together.
  std::chrono::steady_clock::time_point steadyNow() override {
    return std::chrono::steady_clock::now() + offset;
  }
  // With instant waits a pending signal wins and time stays put; otherwise 1500 ms moves the
  // offset by 2 s without sleeping.
  int waitForSignal(std::chrono::milliseconds timeout) override {
    if (!instantWaits) {
      return waitReally(timeout);
    }
    if (const int signal = waitReally(std::chrono::milliseconds::zero()); signal != 0) {
      return signal;
    }
    // Rounded up, so that whatever the wait was for is due once it returns.
    offset += std::chrono::ceil<std::chrono::seconds>(timeout);
    if (onAdvance) {
      onAdvance(offset);
    }
    return 0;
  }

 private:
  std::chrono::seconds offset;
  bool instantWaits;
  std::function<void(std::chrono::seconds)> onAdvance;
};

std::unique_ptr<WatchClock>& current() {
  static std::unique_ptr<WatchClock> clock = std::make_unique<RealClock>();
  return clock;
}

}  // namespace

WatchClock& watchClock() { return *current(); }

void useShiftedClock(std::chrono::seconds offset, bool instantWaits,
                     std::function<void(std::chrono::seconds)> onAdvance) {
  current() = std::make_unique<ShiftedClock>(offset, instantWaits, std::move(onAdvance));
}

}  // namespace kestry::app
