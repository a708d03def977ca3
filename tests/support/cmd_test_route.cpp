// Linked only into cmd_loopback, the front end as the tests run it: before main, points the
// library at the test server named by the environment. Certificate verification stays on,
// against the test CA.

#include <sys/prctl.h>
#include <sys/resource.h>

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

// KESTRY_TEST_ADDRESS_SPACE  a limit on the address space, in bytes (RLIMIT_AS)
void limitFromEnvironment() {
  if (const char* bytes = std::getenv("KESTRY_TEST_ADDRESS_SPACE")) {
    const rlimit limit{std::strtoull(bytes, nullptr, 10), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
      fail("cannot limit the address space");
    }
  }
}

// KESTRY_TEST_CORE_REPORT  a file that gets, as the program ends, whether it could dump core:
//                          "dumpable <0 or 1> core limit <bytes>"
std::string coreReport;

void reportCore() {
  rlimit core{};
  getrlimit(RLIMIT_CORE, &core);
  if (std::FILE* file = std::fopen(coreReport.c_str(), "w")) {
    static_cast<void>(std::fprintf(file, "dumpable %d core limit %llu\n", prctl(PR_GET_DUMPABLE),
                                   static_cast<unsigned long long>(core.rlim_cur)));
    static_cast<void>(std::fclose(file));
  }
}

bool setUp() {
  routeFromEnvironment();
  limitFromEnvironment();
  if (const char* path = std::getenv("KESTRY_TEST_CORE_REPORT")) {
    coreReport = path;
    static_cast<void>(std::atexit(reportCore));
  }
  return true;
}

[[maybe_unused]] const bool kReady = setUp();

}  // namespace
