// Linked only into kestry_loopback, the command as the tests run it: before main, sets what
// `kestry serve` lets a test change, as the environment says.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "common/clock.h"
#include "serve/holder.h"
#include "serve/serve.h"

namespace {

using kestry::app::CommandClock;

// The real clock, moved on by whole steps when told to.
class SteppedClock final : public CommandClock {
 public:
  [[nodiscard]] std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::now() + shift();
  }
  [[nodiscard]] std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::now() + shift();
  }
  int waitForSignal(std::chrono::milliseconds timeout) override {
    return kestry::app::waitForStopSignal(timeout);
  }
  void step(std::chrono::seconds by) { offset += by.count(); }

 private:
  [[nodiscard]] std::chrono::seconds shift() const { return std::chrono::seconds(offset.load()); }

  std::atomic<std::int64_t> offset{0};  // seconds
};

// KESTRY_TEST_SERVE_REFRESH  seconds between the page's requests for /board.json
// KESTRY_TEST_SERVE_STEP     "1": each fetch moves the clock on by 15 minutes once it is done
//                            and a minute, so that the next request of a viewer makes the
//                            next fetch
// KESTRY_TEST_SERVE_DEADLINES  "HEAD,IDLE": milliseconds for a request head and between two
//                            requests, instead of 10 s and 5 s
// KESTRY_TEST_SERVE_FILES    a limit on open files, soft and hard, as a system may set it
bool hookFromEnvironment() {
  kestry::app::ServeTestHooks hooks;
  if (const char* deadlines = std::getenv("KESTRY_TEST_SERVE_DEADLINES")) {
    const std::string text = deadlines;
    hooks.headTime = std::chrono::milliseconds(std::stoll(text));
    hooks.keepAliveTime = std::chrono::milliseconds(std::stoll(text.substr(text.find(',') + 1)));
  }
  if (const char* files = std::getenv("KESTRY_TEST_SERVE_FILES")) {
    const auto count = static_cast<rlim_t>(std::stoll(files));
    const rlimit limit{count, count};
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (const char* refresh = std::getenv("KESTRY_TEST_SERVE_REFRESH")) {
    hooks.refreshSeconds = std::stoi(refresh);
  }
  if (const char* step = std::getenv("KESTRY_TEST_SERVE_STEP"); step && std::string(step) == "1") {
    auto clock = std::make_shared<SteppedClock>();
    kestry::app::setCommandClock(clock);
    hooks.afterFetch = [clock] {
      clock->step(kestry::app::kFetchInterval + std::chrono::minutes(1));
    };
  }
  kestry::app::setServeTestHooks(std::move(hooks));
  return true;
}

[[maybe_unused]] const bool kHooked = hookFromEnvironment();

}  // namespace
