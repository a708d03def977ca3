// Linked only into kestry_loopback, in place of app/watch/notify_route.cpp: points the watcher's
// webhook deliveries at a loopback receiver, as the environment says. Certificate verification
// stays on, against the receiver's own root.
//
// KESTRY_TEST_NOTIFY_CA_FILE  PEM file of the only root the deliveries trust
// KESTRY_TEST_NOTIFY_RESOLVE  comma-separated "host:port:127.0.0.1" entries
// KESTRY_TEST_POST_LOG        a file to note, as each POST begins, the command's steady clock
//                             in milliseconds, one line each

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "common/clock.h"
#include "watch/notify_route.h"

namespace kestry::app {
namespace {

std::optional<NotifyRoute> routeFromEnvironment() {
  const char* caFile = std::getenv("KESTRY_TEST_NOTIFY_CA_FILE");
  const char* resolve = std::getenv("KESTRY_TEST_NOTIFY_RESOLVE");
  if (caFile == nullptr || resolve == nullptr) {
    return std::nullopt;
  }
  std::ifstream ca(caFile, std::ios::binary);
  if (!ca) {
    static_cast<void>(std::fprintf(stderr, "kestry_loopback: cannot read %s\n", caFile));
    std::exit(3);
  }
  NotifyRoute route;
  route.caPem.assign(std::istreambuf_iterator<char>(ca), std::istreambuf_iterator<char>());
  std::istringstream entries(resolve);
  for (std::string entry; std::getline(entries, entry, ',');) {
    route.resolve.push_back(entry);
  }
  return route;
}

}  // namespace

const NotifyRoute* notifyRoute() {
  static const std::optional<NotifyRoute> kRoute = routeFromEnvironment();
  return kRoute ? &*kRoute : nullptr;
}

void notePost() {
  const char* log = std::getenv("KESTRY_TEST_POST_LOG");
  if (log == nullptr) {
    return;
  }
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      commandClock()->SteadyNow().time_since_epoch());
  if (std::FILE* file = std::fopen(log, "a")) {
    static_cast<void>(std::fprintf(file, "%lld\n", static_cast<long long>(now.count())));
    static_cast<void>(std::fclose(file));
  }
}

}  // namespace kestry::app
