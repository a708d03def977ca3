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

#include "http.h"

namespace {

[[noreturn]] void fail(const char* what) {
  static_cast<void>(std::fprintf(stderr, "cmd_loopback: %s\n", what));
  std::exit(3);
}

// KESTRY_TEST_ORIGIN   origin to use instead of the built-in one, e.g. https://board.test:4443
// KESTRY_TEST_CA_FILE  PEM file of the only root to trust
// KESTRY_TEST_RESOLVE  comma-separated "host:port:127.0.0.1" entries
bool routeFromEnvironment() {
  const char* origin = std::getenv("KESTRY_TEST_ORIGIN");
  const char* caFile = std::getenv("KESTRY_TEST_CA_FILE");
  const char* resolve = std::getenv("KESTRY_TEST_RESOLVE");
  if (origin == nullptr || caFile == nullptr || resolve == nullptr) {
    fail("KESTRY_TEST_ORIGIN, KESTRY_TEST_CA_FILE and KESTRY_TEST_RESOLVE must be set");
  }

  kestry::http::TestRoute route;
  route.origin = origin;
  std::ifstream ca(caFile, std::ios::binary);
  if (!ca) {
    fail("cannot read KESTRY_TEST_CA_FILE");
  }
  route.caPem.assign(std::istreambuf_iterator<char>(ca), std::istreambuf_iterator<char>());
  std::istringstream entries(resolve);
  for (std::string entry; std::getline(entries, entry, ',');) {
    route.resolve.push_back(entry);
  }
  kestry::http::SetTestRoute(std::move(route));
  return true;
}

[[maybe_unused]] const bool routed = routeFromEnvironment();

}  // namespace
