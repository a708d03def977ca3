#pragma once

// Private: one HTTPS GET with this library's redirect and cookie policy.

#include <string>
#include <string_view>

#include <kestry/error.h>

namespace kestry::http {

// GETs `url` and returns the body of the final answer, whatever its status. The session goes
// out as the "session" cookie, only over https and only to the URL's host or its subdomains.
// Redirects are followed up to nine times; the tenth redirect answer fails the exchange.
// `session` must hold no control bytes: it goes onto the wire as it is; nor must `userAgent`,
// which is userAgentFor({}) when left empty.
Result<std::string> get(const std::string& url, std::string_view session,
                        std::string_view userAgent = {});

// "kestry/<version>", followed by " (+<contact>)" when a contact is given.
std::string userAgentFor(std::string_view contact);

}  // namespace kestry::http
