#pragma once

// Points the library's HTTP layer at loopback test servers for the lifetime of one object.

#include <string>
#include <vector>

#include "http.h"
#include "support/test_server.h"

namespace kestry::testing {

// The names a route resolves to loopback; every one of them is covered by the test servers'
// default certificate.
inline const std::vector<std::string> kRoutedHosts = {"board.test", "sub.board.test", "other.test",
                                                      "evilboard.test"};

// While it lives, the service origin is "https://board.test:<port of `server`>", the only trusted
// root is the server's, and the routed hosts lead to 127.0.0.1 on that port and on `morePorts`
// (for a second server, such as a plain http one).
class ScopedTestRoute {
 public:
  explicit ScopedTestRoute(const TestServer& server, const std::vector<int>& morePorts = {}) {
    http::TestRoute route{server.Origin(), server.caPem(), {}, {}};
    std::vector<int> ports = morePorts;
    ports.insert(ports.begin(), server.port());
    for (const std::string& host : kRoutedHosts) {
      for (int port : ports) {
        route.resolve.push_back(host + ":" + std::to_string(port) + ":127.0.0.1");
      }
    }
    http::SetTestRoute(std::move(route));
  }
  ~ScopedTestRoute() { http::SetTestRoute(std::nullopt); }
  ScopedTestRoute(const ScopedTestRoute&) = delete;
  ScopedTestRoute& operator=(const ScopedTestRoute&) = delete;
};

}  // namespace kestry::testing
