#pragma once

// Member keys in the paths of `kestry serve`, /member/KEY and /member/KEY.json. A key is
// whatever text the service put in its "members" object: digits as a rule, but any bytes at
// all, "/", "%", ".." and bytes past ASCII among them. One encoding writes every link and one
// decoding reads every request, so that each key has its page and no two keys share one.

#include <optional>
#include <string>
#include <string_view>

namespace kestry::app {

// The path segment of `key`: ASCII letters, digits, '-', '_' and '~' as they are, every other
// byte as %XX in capitals. The dot too, so that the segment of "x.json" is not that of the JSON
// of "x".
std::string memberSegment(std::string_view key);

// The key `segment` names: %XX (either case) is the byte XX, any other byte is itself, '+'
// included. None for a '%' without two hex digits after it, and for a '/': the key's page has
// no pages below it.
std::optional<std::string> memberKeyOf(std::string_view segment);

// "/member/" and the segment of `key`, or nothing for a key whose page a browser cannot ask
// for: a segment that decodes to "." or ".." is resolved away by a browser, escaped or not.
std::string memberHref(std::string_view key);

}  // namespace kestry::app
