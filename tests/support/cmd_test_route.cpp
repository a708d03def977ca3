// Linked only into cmd_loopback, the front end as the tests run it: before main, points the
// library at the test server named by the environment. Certificate verification stays on,
// against the test CA.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

#include "route.h"
#include "trust.h"

namespace {

[[noreturn]] void fail(const char* what) {
  static_cast<void>(std::fprintf(stderr, "cmd_loopback: %s\n", what));
  std::exit(3);
}

// KESTRY_TEST_ORIGIN   origin to use instead of the built-in one, e.g. https://board.test:4443
// KESTRY_TEST_RESOLVE  comma-separated "host:port:127.0.0.1" entries
// KESTRY_TEST_CA_FILE  PEM file of the only root to trust; unset: the system's roots
void routeFromEnvironment() {
  const char* origin = std::getenv("KESTRY_TEST_ORIGIN");
  const char* resolve = std::getenv("KESTRY_TEST_RESOLVE");
  if (origin == nullptr || resolve == nullptr) {
    fail("KESTRY_TEST_ORIGIN and KESTRY_TEST_RESOLVE must be set");
  }
  kestry::http::TestRoute route;
  route.origin = origin;
  std::istringstream entries(resolve);
  for (std::string entry; std::getline(entries, entry, ',');) {
    route.resolve.push_back(entry);
  }
  kestry::http::setTestRoute(std::move(route));

  if (const char* caFile = std::getenv("KESTRY_TEST_CA_FILE")) {
    std::ifstream ca(caFile, std::ios::binary);
    if (!ca) {
      fail("cannot read KESTRY_TEST_CA_FILE");
    }
    kestry::http::TestTrust trust;
    trust.caPem.assign(std::istreambuf_iterator<char>(ca), std::istreambuf_iterator<char>());
    kestry::http::setTestTrust(std::move(trust));
  }
}

bool setUp() {
  routeFromEnvironment();
  return true;
}

[[maybe_unused]] const bool ready = setUp();

}  // namespace
