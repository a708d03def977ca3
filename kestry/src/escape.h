#pragma once

// Private: a board id made safe to put into a path.

#include <string>
#include <string_view>

namespace kestry {

// `text` percent-encoded so that it stays one path segment: only ASCII letters, digits and
// "-._~" are kept as they are, so `/`, `?`, `#` or `..` cannot change which address is asked for.
std::string escapeSegment(std::string_view text);

}  // namespace kestry
