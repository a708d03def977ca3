#pragma once

// The seam through which the loopback tests point webhook deliveries at their own receiver. The
// shipped command links app/watch/notify_route.cpp, which has no route and no way to set one; only
// kestry_loopback links tests/watch/notify_test_route.cpp in its place.

#include <string>
#include <string_view>
#include <vector>

namespace kestry::app {

// The root to trust instead of the system's, and "host:port:127.0.0.1" entries as for
// CURLOPT_RESOLVE. Certificate verification stays on.
struct NotifyRoute {
  std::string caPem;
  std::vector<std::string> resolve;
};

// The route deliveries take; nullptr: the one the URL names, verified by the system's roots.
const NotifyRoute* notifyRoute();

// Called as each POST begins: the loopback build notes the instant on the command's clock, by
// which the tests measure the spacing of POSTs; the shipped command does nothing.
void notePost();

// Called as each poll of a board begins: the loopback build notes the board and the instant on
// the command's clock, by which the tests measure the spacing of polls; the shipped command does
// nothing.
void notePoll(std::string_view board);

}  // namespace kestry::app
