#pragma once

// Private: one HTTPS GET with this library's redirect and cookie policy.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kestry/error.h>

namespace kestry::http {

// The scheme, host and port every request starts from: the one built in, or a test route's.
std::string_view ServiceOrigin();

// `text` percent-encoded so that it stays one path segment: only ASCII letters, digits and
// "-._~" are kept as they are.
std::string EscapeSegment(std::string_view text);

// GETs `url` and returns the body of the final answer, whatever its status. The session goes
// out as the "session" cookie, only over https and only to the URL's host or its subdomains.
// Redirects are followed up to nine times; the tenth redirect answer fails the exchange.
// `session` must hold no control bytes: it goes onto the wire as it is; nor must `userAgent`,
// which is userAgentFor({}) when left empty.
Result<std::string> Get(const std::string& url, std::string_view session,
                        std::string_view userAgent = {});

// "kestry/<version>", followed by " (+<contact>)" when a contact is given.
std::string userAgentFor(std::string_view contact);

// Whether `directory` holds roots under the names OpenSSL looks them up by, "<subject hash>.<n>".
// The system's directory is used, instead of the bundle file, only when it does.
bool IsHashedCertificateDirectory(const std::string& directory);

// Lets tests reach a server on loopback, with certificate verification still on. Not part of
// the public library: nothing outside the tests sets it.
struct TestRoute {
  std::string origin;                // replaces the built-in origin
  std::string caPem;                 // the only trusted root, in PEM
  std::vector<std::string> resolve;  // "host:port:127.0.0.1" entries, as for CURLOPT_RESOLVE
  // When set, the roots are looked up in this hashed directory first, as the system's are, and
  // caPem (if any) plays the system's bundle file, tried when the directory vouches for nothing.
  std::string caDirectory;
};
void SetTestRoute(std::optional<TestRoute> route);

}  // namespace kestry::http
