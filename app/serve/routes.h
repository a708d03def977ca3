#pragma once

// Which bytes answer a request of `kestry serve`: the request rules of serve_request.h applied
// to a parsed head, then the route's document from the board's latest rendering, by encoding
// and entity tag. No socket here: the server writes what these return.

#include <memory>
#include <string>
#include <vector>

#include "serve/answers.h"
#include "serve/render.h"
#include "serve/request.h"

namespace kestry::app {

// The answer to `request`, a head that parsed, from `snapshot`, which the reply keeps alive.
// `mayKeepOpen` false: the connection closes after this answer whatever the request asks.
Reply respond(const Request& request, const std::shared_ptr<const Snapshot>& snapshot,
              const std::vector<std::string>& acceptedHosts, bool mayKeepOpen);

// The answer to a head that parseHead refused (400, 431, 505); it closes the connection.
Reply refusal(int status);

// The answer to a new connection from an address that has all it may have, none of them idle.
Reply tooManyConnections();

}  // namespace kestry::app
