// Linked only into kestry_loopback, the command as the tests run it: before main, moves the
// command's one clock, which its client reads too, as the environment says (and then on each
// SIGUSR1 a test queues), and limits the size of the files it may write. (The webhook's route:
// notify_test_route.cpp.)

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "common/clock.h"

namespace {

using kestry::app::CommandClock;

// Seconds added by SIGUSR1, each queued with the seconds as its value (sigqueue): how a test
// moves the clock of a running command on past an instant without waiting for it.
std::atomic<std::int64_t> signalledShift{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "read in a signal handler");

void moveOn(int /*signal*/, siginfo_t* info, void* /*context*/) {
  signalledShift.fetch_add(info->si_value.sival_int, std::memory_order_relaxed);
}

// The real clock moved by an offset; with instant waits, a wait that no signal ends returns at
// once and moves the clock on by its timeout. Each wait asked for is noted in `waitLog`, when
// one is named, as a line of milliseconds: how tests count the watcher's turns of its loop.
class ShiftedClock final : public CommandClock {
 public:
  ShiftedClock(std::chrono::seconds offset, bool instantWaits, std::string waitLog)
      : offset(offset.count()), instantWaits(instantWaits), waitLog(std::move(waitLog)) {}
  [[nodiscard]] std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::now() + shift();
  }
  [[nodiscard]] std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::now() + shift();
  }
  int waitForSignal(std::chrono::milliseconds timeout) override {
    note(timeout);
    if (!instantWaits) {
      return kestry::app::waitForStopSignal(timeout);
    }
    if (const int signal = kestry::app::waitForStopSignal(std::chrono::milliseconds::zero());
        signal != 0) {
      return signal;
    }
    // Rounded up, so that whatever the wait was for is due once it returns.
    offset += std::chrono::ceil<std::chrono::seconds>(timeout).count();
    return 0;
  }

 private:
  [[nodiscard]] std::chrono::seconds shift() const {
    return std::chrono::seconds(offset.load() + signalledShift.load(std::memory_order_relaxed));
  }

  void note(std::chrono::milliseconds timeout) const {
    if (waitLog.empty()) {
      return;
    }
    if (std::FILE* file = std::fopen(waitLog.c_str(), "a")) {
      static_cast<void>(std::fprintf(file, "%lld\n", static_cast<long long>(timeout.count())));
      static_cast<void>(std::fclose(file));
    }
  }

  std::atomic<std::int64_t> offset;  // seconds
  bool instantWaits;
  std::string waitLog;
};

// KESTRY_TEST_FILE_SIZE  a limit on the size of the files the process writes, in bytes
//                        (RLIMIT_FSIZE), with SIGXFSZ ignored: writes past it fail with EFBIG as
//                        they would with ENOSPC on a full disk
void limitFilesFromEnvironment() {
  if (const char* bytes = std::getenv("KESTRY_TEST_FILE_SIZE")) {
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
    const rlimit limit{std::strtoull(bytes, nullptr, 10), RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      static_cast<void>(std::fprintf(stderr, "kestry_loopback: cannot limit the file size\n"));
      std::exit(3);
    }
  }
}

// KESTRY_TEST_CLOCK_OFFSET    seconds to add to the command's clock
// KESTRY_TEST_INSTANT_WAITS   "1": waits return at once and move the clock on instead
// KESTRY_TEST_WAIT_LOG        a file to note each wait in
// With any of them, SIGUSR1 queued with a value of N moves the clock on by N seconds.
bool routeFromEnvironment() {
  const char* offset = std::getenv("KESTRY_TEST_CLOCK_OFFSET");
  const char* instant = std::getenv("KESTRY_TEST_INSTANT_WAITS");
  const char* waitLog = std::getenv("KESTRY_TEST_WAIT_LOG");
  const bool instantWaits = instant != nullptr && std::string(instant) == "1";
  if (offset != nullptr || instantWaits || waitLog != nullptr) {
    const std::chrono::seconds shift(offset != nullptr ? std::stoll(offset) : 0);
    kestry::app::setCommandClock(std::make_shared<ShiftedClock>(
        shift, instantWaits, waitLog != nullptr ? waitLog : std::string()));
    struct sigaction action {};
    action.sa_sigaction = moveOn;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
  }
  limitFilesFromEnvironment();
  return true;
}

[[maybe_unused]] const bool kRouted = routeFromEnvironment();

}  // namespace
