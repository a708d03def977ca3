#pragma once

// The routes of `kestry serve` and what every request goes through first: the host check, the
// methods, the refusal of bodies, and answers by entity tag.

#include <string>
#include <vector>

#include "serve_board.h"
#include "serve_connection.h"

namespace kestry::app {

struct RouteSettings {
  std::vector<std::string> acceptedHosts;  // lower case, see acceptedHosts()
  bool accessLog = false;
};

// Answers every request on `server` from `holder`, which must outlive it.
void installRoutes(BoundedServer& server, BoardHolder& holder, RouteSettings settings);

}  // namespace kestry::app
