#pragma once

// Points the library's HTTP layer at loopback test servers, and says what it trusts there, for
// the lifetime of one object. Where to connect and what to trust are set apart, so that a test
// can reach loopback while trusting only what users trust: the system's roots.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "route.h"
#include "support/test_server.h"
#include "trust.h"

namespace kestry::testing {

// The names a route resolves to loopback; every one of them is covered by the test servers'
// default certificate. A name with a trailing dot is looked up as written.
inline const std::vector<std::string> kRoutedHosts = {"board.test", "board.test.", "sub.board.test",
                                                      "other.test", "evilboard.test"};

// While it lives, the service origin is "https://board.test:<port of `server`>", and the routed
// hosts lead to 127.0.0.1 on that port and on `morePorts` (for a second server, such as a plain
// http one). Requests go through `proxy` when one is given, else through none.
class ScopedRoute {
 public:
  explicit ScopedRoute(const TestServer& server, const std::vector<int>& morePorts = {},
                       std::string proxy = {}) {
    http::TestRoute route{server.origin(), {}, std::move(proxy)};
    std::vector<int> ports = morePorts;
    ports.insert(ports.begin(), server.port());
    for (const std::string& host : kRoutedHosts) {
      for (int port : ports) {
        route.resolve.push_back(host + ":" + std::to_string(port) + ":127.0.0.1");
      }
    }
    http::setTestRoute(std::move(route));
  }
  ~ScopedRoute() { http::setTestRoute(std::nullopt); }
  ScopedRoute(const ScopedRoute&) = delete;
  ScopedRoute& operator=(const ScopedRoute&) = delete;
};

// While it lives, the route in place sends the service's requests to `origin` instead, with
// `resolve` entries added ("host:port:127.0.0.1"); then it is as it was. For requests that must
// go elsewhere than the test's server: a port that refuses, a name no one knows, another server.
class ScopedOrigin {
 public:
  explicit ScopedOrigin(std::string origin, const std::vector<std::string>& resolve = {}) {
    if (const http::TestRoute* current = http::testRoute()) {
      saved = *current;
    }
    http::TestRoute changed = saved.value_or(http::TestRoute{});
    changed.origin = std::move(origin);
    changed.resolve.insert(changed.resolve.end(), resolve.begin(), resolve.end());
    http::setTestRoute(std::move(changed));
  }
  ~ScopedOrigin() { http::setTestRoute(saved); }
  ScopedOrigin(const ScopedOrigin&) = delete;
  ScopedOrigin& operator=(const ScopedOrigin&) = delete;

 private:
  std::optional<http::TestRoute> saved;
};

// While it lives, the only trusted roots are `caPem`, or those in the hashed `caDirectory` with
// `caPem` as its bundle (see http::TestTrust).
class ScopedTrust {
 public:
  explicit ScopedTrust(std::string caPem, std::string caDirectory = {}) {
    http::setTestTrust(http::TestTrust{std::move(caPem), std::move(caDirectory)});
  }
  ~ScopedTrust() { http::setTestTrust(std::nullopt); }
  ScopedTrust(const ScopedTrust&) = delete;
  ScopedTrust& operator=(const ScopedTrust&) = delete;
};

// Both: requests go to `server` on loopback, and only its root is trusted.
class ScopedTestRoute {
 public:
  explicit ScopedTestRoute(const TestServer& server, const std::vector<int>& morePorts = {},
                           std::string proxy = {})
      : route(server, morePorts, std::move(proxy)), trust(server.caPem()) {}

 private:
  ScopedRoute route;
  ScopedTrust trust;
};

}  // namespace kestry::testing
