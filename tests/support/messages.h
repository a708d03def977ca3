#pragma once

// Messages the tests expect, written out once and independently of the library's own constants,
// so that a slip in the library's text shows up as a failure.

#include <string_view>

namespace kestry::testing {

// What decoding says about an HTML page where a board should be.
inline constexpr std::string_view kPageMessage =
    "invalid character '<' looking for beginning of value";

// What the exchange says about an answer whose body goes past the limit.
inline constexpr const char* kTooLargeMessage = "answer larger than 256 MiB";

// What verification says about a certificate from a root that is not trusted.
inline constexpr const char* kUnknownIssuerMessage =
    "SSL certificate problem: unable to get local issuer certificate";

}  // namespace kestry::testing
