// Linked only into kestry_loopback, in place of app/watch/notify_route.cpp: points the watcher's
// webhook deliveries at a loopback receiver, as the environment says. Certificate verification
// stays on, against the receiver's own root.
//
// KESTRY_TEST_NOTIFY_CA_FILE  PEM file of the only root the deliveries trust
// KESTRY_TEST_NOTIFY_RESOLVE  comma-separated "host:port:127.0.0.1" entries
// KESTRY_TEST_POST_LOG        a file to note, as each POST begins, the command's steady clock
//                             in milliseconds, one line each
// KESTRY_TEST_POLL_LOG        a file to note, as each poll begins, the board and the command's
//                             steady clock in milliseconds, one line each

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

namespace {

// Appends "<prefix><now>\n" to the file the variable `log` names, if it names one.
void noteNow(const char* log, std::string_view prefix) {
  const char* file = std::getenv(log);
  if (file == nullptr) {
    return;
  }
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      commandClock()->SteadyNow().time_since_epoch());
  if (std::FILE* out = std::fopen(file, "a")) {
    static_cast<void>(std::fprintf(out, "%.*s%lld\n", static_cast<int>(prefix.size()),
                                   prefix.data(), static_cast<long long>(now.count())));
    static_cast<void>(std::fclose(out));
  }
}

}  // namespace

void notePost() { noteNow("KESTRY_TEST_POST_LOG", ""); }

void notePoll(std::string_view board) { noteNow("KESTRY_TEST_POLL_LOG", std::string(board) + " "); }

}  // namespace kestry::app
