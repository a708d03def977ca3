#pragma once

// The headers every answer of `kestry serve` carries, and answers written straight to a socket
// for the cases httplib never reaches: a request head too large to parse, or no room for one
// more connection.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestry::app {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kCssType = "text/css; charset=utf-8";
inline constexpr std::string_view kScriptType = "text/javascript; charset=utf-8";

// Content-Security-Policy, X-Content-Type-Options and Referrer-Policy, in that order.
const std::vector<std::pair<std::string, std::string>>& securityHeaders();

// A whole HTTP/1.1 answer with a short text body that closes the connection, e.g. (431,
// "Request Header Fields Too Large", "request head larger than 8 KiB").
std::string closingAnswer(int status, std::string_view reason, std::string_view text);

}  // namespace kestry::app
