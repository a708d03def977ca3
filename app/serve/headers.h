#pragma once

// The headers every answer of `kestry serve` carries, and the types of what it serves.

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
inline constexpr std::string_view kSvgType = "image/svg+xml; charset=utf-8";

// Content-Security-Policy, X-Content-Type-Options and Referrer-Policy, in that order.
const std::vector<std::pair<std::string, std::string>>& securityHeaders();

}  // namespace kestry::app
