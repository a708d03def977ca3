#pragma once

// Private: where requests go. The service origin is built in; tests may send every request to a
// loopback server instead, which changes where to connect and nothing about what is trusted.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestry::http {

struct TestRoute {
  std::string origin;  // replaces the built-in origin
  // "host:port:127.0.0.1" entries, as for CURLOPT_RESOLVE. Without a proxy, any other name
  // (a numeric address too) fails to resolve: no test reaches the real resolver.
  std::vector<std::string> resolve;
  std::string proxy;  // as for CURLOPT_PROXY; empty: no proxy at all
};

// Not part of the public library: nothing outside the tests sets it.
void setTestRoute(std::optional<TestRoute> route);

// The route tests have set, or none.
const TestRoute* testRoute();

// The scheme, host and port every request starts from: the one built in, or a test route's.
std::string_view serviceOrigin();

}  // namespace kestry::http
