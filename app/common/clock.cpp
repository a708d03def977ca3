/*
 * Takes SIGINT and SIGTERM by waiting for them instead of through handlers, and holds the clock
 * the command runs on. The signals have to be blocked before a wait, since an unblocked one would
 * act on the process at once. The real clock passes its waits on to waitForStopSignal, and an
 * installed one replaces both time and waits.
 */
#include "common/clock.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <utility>

#include "common/output.h"

namespace kestry::app {
namespace {

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

void blockStopSignals() {
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void unblockStopSignals() {
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

bool stopSignalPending() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) {
    // A failed look counts as no signal; a later wait can still take one.
    return false;
  }
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

void logStopSignal(int signal) {
  logLine(std::string("received ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ", stopping");
}

int waitForStopSignal(std::chrono::milliseconds timeout) {
  const sigset_t wanted = stopSignals();
  // A negative timeout becomes zero, which makes the call below a mere look.
  const auto total = std::max(timeout, std::chrono::milliseconds::zero());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(total);
  timespec limit{};
  limit.tv_sec = static_cast<time_t>(seconds.count());
  // tv_nsec must stay below one second, so it takes just the remainder: 1500 ms becomes 1 s and
  // 500,000,000 ns.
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

namespace {

class RealClock final : public CommandClock {
 public:
  [[nodiscard]] std::chrono::system_clock::time_point WallNow() const override {
    return SystemClock()->WallNow();
  }
  [[nodiscard]] std::chrono::steady_clock::time_point SteadyNow() const override {
    return SystemClock()->SteadyNow();
  }
  int waitForSignal(std::chrono::milliseconds timeout) override {
    return waitForStopSignal(timeout);
  }
};

std::shared_ptr<CommandClock>& current() {
  // Made on first use, so it is there even for code that runs before main.
  static std::shared_ptr<CommandClock> clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace

const std::shared_ptr<CommandClock>& commandClock() { return current(); }

void setCommandClock(std::shared_ptr<CommandClock> clock) { current() = std::move(clock); }

}  // namespace kestry::app
