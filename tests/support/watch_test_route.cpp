// Linked only into kestry_loopback, the command as the tests run it: before main, points the
// watcher's webhook deliveries at a loopback receiver and moves its clock, as the environment
// says. Certificate verification stays on, against the receiver's own root.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

#include "clock.h"
#include "notify.h"
#include "watch_clock.h"

namespace {

[[noreturn]] void fail(const char* what) {
  static_cast<void>(std::fprintf(stderr, "kestry_loopback: %s\n", what));
  std::exit(3);
}

// KESTRY_TEST_NOTIFY_CA_FILE  PEM file of the only root the deliveries trust
// KESTRY_TEST_NOTIFY_RESOLVE  comma-separated "host:port:127.0.0.1" entries
// KESTRY_TEST_CLOCK_OFFSET    seconds to add to the watcher's clock (and the library's)
// KESTRY_TEST_INSTANT_WAITS   "1": waits return at once and move the clock on instead
bool routeFromEnvironment() {
  const char* caFile = std::getenv("KESTRY_TEST_NOTIFY_CA_FILE");
  const char* resolve = std::getenv("KESTRY_TEST_NOTIFY_RESOLVE");
  if (caFile != nullptr && resolve != nullptr) {
    kestry::app::NotifyRoute route;
    std::ifstream ca(caFile, std::ios::binary);
    if (!ca) {
      fail("cannot read KESTRY_TEST_NOTIFY_CA_FILE");
    }
    route.caPem.assign(std::istreambuf_iterator<char>(ca), std::istreambuf_iterator<char>());
    std::istringstream entries(resolve);
    for (std::string entry; std::getline(entries, entry, ',');) {
      route.resolve.push_back(entry);
    }
    kestry::app::setNotifyRoute(std::move(route));
  }
  const char* offset = std::getenv("KESTRY_TEST_CLOCK_OFFSET");
  const char* instant = std::getenv("KESTRY_TEST_INSTANT_WAITS");
  const bool instantWaits = instant != nullptr && std::string(instant) == "1";
  if (offset != nullptr || instantWaits) {
    const std::chrono::seconds shift(offset != nullptr ? std::stoll(offset) : 0);
    // The library's clock follows, so its cache ages with the watcher's waits.
    kestry::app::useShiftedClock(shift, instantWaits, [](std::chrono::seconds now) {
      kestry::clock::setOffsetForTests(now);
    });
  }
  return true;
}

[[maybe_unused]] const bool routed = routeFromEnvironment();

}  // namespace
