// Linked only into kestry_loopback, in place of app/notify_route.cpp: points the watcher's
// webhook deliveries at a loopback receiver, as the environment says. Certificate verification
// stays on, against the receiver's own root.
//
// KESTRY_TEST_NOTIFY_CA_FILE  PEM file of the only root the deliveries trust
// KESTRY_TEST_NOTIFY_RESOLVE  comma-separated "host:port:127.0.0.1" entries

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "notify_route.h"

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

}  // namespace kestry::app
