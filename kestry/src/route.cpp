/*
 * Keeps one optional route for the whole process, which setTestRoute replaces and the readers
 * consult afresh at each call.
 */
#include "route.h"

#include <utility>

#include "build_config.h"

namespace kestry::http {
namespace {

std::optional<TestRoute>& route() {
  static std::optional<TestRoute> route;
  return route;
}

}  // namespace

void setTestRoute(std::optional<TestRoute> route) { http::route() = std::move(route); }

const TestRoute* testRoute() { return route() ? &*route() : nullptr; }

// The view points into the stored route, so setting another can leave it dangling.
std::string_view serviceOrigin() {
  const TestRoute* route = testRoute();
  return route != nullptr ? std::string_view(route->origin)
                          : std::string_view(build::kServiceOrigin);
}

}  // namespace kestry::http
