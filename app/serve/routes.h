#pragma once

// Which bytes answer a request of `kestry serve`: the request rules of serve_request.h applied
// to a parsed head, then the route's document from the board's latest rendering, by encoding
// and entity tag. No socket here: the server writes what these return.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/answers.h"
#include "serve/render.h"
#include "serve/request.h"

namespace kestry::app {

// The answer to `request`, a head that parsed, from `snapshot`, which the reply keeps alive.
// `mayKeepOpen` false: the connection closes after this answer whatever the request asks.
Reply respond(const Request& request, const std::shared_ptr<const Snapshot>& snapshot,
              const std::vector<std::string>& acceptedHosts, bool mayKeepOpen);

// The refusal of `request` by the request rules, if they refuse it; `keepOpen` is set either way
// to whether the connection stays open after the answer.
std::optional<Reply> refused(const Request& request, const std::vector<std::string>& acceptedHosts,
                             bool mayKeepOpen, bool& keepOpen);

// The answer from `snapshot` to a request the rules let through, for `path` among the board's
// documents ("/" its page), which may be a part of the request's path.
Reply answerFrom(const Request& request, std::string_view path,
                 const std::shared_ptr<const Snapshot>& snapshot, bool keepOpen);

// `document`, or 304 when the request names its entity tag; `owner` keeps its bytes alive.
Reply answerWith(const Request& request, const Document& document,
                 std::shared_ptr<const void> owner, bool keepOpen);

Reply notFound(const Request& request, bool keepOpen);

// The answer to a head that parseHead refused (400, 431, 505); it closes the connection.
Reply refusal(int status);

// The answer to a new connection from an address that has all it may have, none of them idle.
Reply tooManyConnections();

}  // namespace kestry::app
