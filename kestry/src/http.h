#pragma once

// Private: one HTTPS GET with this library's redirect and cookie policy.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <kestry/clock.h>
#include <kestry/error.h>

namespace kestry::http {

// The most an answer's body may hold once decompressed: far above any real board (100,000
// members with every member's days are about 31 MB), and low enough that no server, by sending
// without end or by a small gzip stream that inflates without end, can exhaust memory.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{256} << 20;

// The longest wait a Retry-After is taken for; a longer one is cut to this.
inline constexpr std::chrono::seconds kLongestRetryAfter{60 * 60};

// The final answer of an exchange.
struct Answer {
  long status = 0;
  std::string body;
  // What its Retry-After asks for, counted from the answer's own Date when it has a valid one,
  // else from now; at most kLongestRetryAfter. None without one of a valid form, or with two.
  std::optional<std::chrono::seconds> retryAfter;
};

// What bounds one exchange besides the built-in limits.
struct Limits {
  std::string_view userAgent;  // userAgentFor({}) when empty
  // The whole exchange, every redirect included, measured on `clock`; zero: no limit.
  std::chrono::seconds timeout{0};
  const Clock* clock = nullptr;  // SystemClock() when null
  // Polled at least every 100 ms while the exchange goes on; true ends it with "interrupted".
  std::function<bool()> interrupted;
};

// GETs `url` and returns the final answer, whatever its status. The session goes out as the
// "session" cookie, only over https and only to the URL's host or its subdomains. Redirects are
// followed up to nine times; the tenth redirect answer fails the exchange. A body past
// kMaxBodyBytes fails it with "answer larger than 256 MiB", as soon as its length is announced
// or its bytes go past the limit. Every failure has its kind: Network, Tls, HttpAnswer,
// TooLarge, Interrupted, OutOfMemory, or Internal when libcurl cannot be set up.
// `session` must hold no control bytes: it goes onto the wire as it is; nor must the user agent.
// `heard`, when given, gets the status of the last answer a server began to send, whatever the
// outcome: 0 when none began (no name, no connection, TLS refused, or stopped before an answer).
Result<Answer> get(const std::string& url, std::string_view session, const Limits& limits = {},
                   long* heard = nullptr) noexcept;

// "kestry/<version>", followed by " (+<contact>)" when a contact is given.
std::string userAgentFor(std::string_view contact);

}  // namespace kestry::http
