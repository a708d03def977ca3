// Linked only into kestry_loopback, the command as the tests run it: before main, moves the
// command's one clock, which its client reads too, as the environment says. (The webhook's
// route: notify_test_route.cpp.)

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "watch_clock.h"

namespace {

using kestry::app::WatchClock;

// The real clock moved by an offset; with instant waits, a wait that no signal ends returns at
// once and moves the clock on by its timeout.
class ShiftedClock final : public WatchClock {
 public:
  ShiftedClock(std::chrono::seconds offset, bool instantWaits)
      : offset(offset.count()), instantWaits(instantWaits) {}
  [[nodiscard]] std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::now() + shift();
  }
  [[nodiscard]] std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::now() + shift();
  }
  int waitForSignal(std::chrono::milliseconds timeout) override {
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
  [[nodiscard]] std::chrono::seconds shift() const { return std::chrono::seconds(offset.load()); }

  std::atomic<std::int64_t> offset;  // seconds
  bool instantWaits;
};

// KESTRY_TEST_CLOCK_OFFSET    seconds to add to the command's clock
// KESTRY_TEST_INSTANT_WAITS   "1": waits return at once and move the clock on instead
bool routeFromEnvironment() {
  const char* offset = std::getenv("KESTRY_TEST_CLOCK_OFFSET");
  const char* instant = std::getenv("KESTRY_TEST_INSTANT_WAITS");
  const bool instantWaits = instant != nullptr && std::string(instant) == "1";
  if (offset != nullptr || instantWaits) {
    const std::chrono::seconds shift(offset != nullptr ? std::stoll(offset) : 0);
    kestry::app::setWatchClock(std::make_shared<ShiftedClock>(shift, instantWaits));
  }
  return true;
}

[[maybe_unused]] const bool kRouted = routeFromEnvironment();

}  // namespace
