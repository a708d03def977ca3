#pragma once

// Private: one HTTPS GET with this library's redirect and cookie policy.

#include <cstddef>
#include <string>
#include <string_view>

#include <kestry/error.h>

namespace kestry::http {

// The most an answer's body may hold once decompressed: far above any real board (100,000
// members with every member's days are about 31 MB), and low enough that no server, by sending
// without end or by a small gzip stream that inflates without end, can exhaust memory.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{256} << 20;

// GETs `url` and returns the body of the final answer, whatever its status. The session goes
// out as the "session" cookie, only over https and only to the URL's host or its subdomains.
// Redirects are followed up to nine times; the tenth redirect answer fails the exchange. A body
// past kMaxBodyBytes fails it with "answer larger than 256 MiB", as soon as its length is
// announced or its bytes go past the limit.
// `session` must hold no control bytes: it goes onto the wire as it is; nor must `userAgent`,
// which is userAgentFor({}) when left empty.
Result<std::string> get(const std::string& url, std::string_view session,
                        std::string_view userAgent = {}) noexcept;

// "kestry/<version>", followed by " (+<contact>)" when a contact is given.
std::string userAgentFor(std::string_view contact);

}  // namespace kestry::http
