#pragma once

// Webhook deliveries: one HTTPS POST of a JSON payload per call, over libcurl directly.
//
// The webhook URL is a secret (whoever has it can post to the channel), so nothing here puts
// more of it than the scheme and host into a message.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <kestry/error.h>

namespace kestry::app {

// Refuses anything but an absolute https URL with a host. The message never holds the URL.
Result<void> checkNotifyUrl(std::string_view url);

// "https://hooks.example": all of the URL that may appear in a log line or an error.
std::string redactedUrl(std::string_view url);

// What came of one POST to the webhook.
struct WebhookAnswer {
  enum class Outcome : std::uint8_t {
    Delivered,    // a 2xx
    TryLater,     // 429, a 5xx, or no answer (network, TLS, time limits)
    Refused,      // a 3xx or any other 4xx: the webhook will not take it, however often asked
    Interrupted,  // `interrupted` asked to stop while it was on its way
  };
  Outcome outcome = Outcome::TryLater;
  int status = 0;                         // the HTTP status, when there was an answer
  std::optional<std::string> retryAfter;  // the answer's Retry-After header, as sent
  std::string reason;                     // for a log line: never more of the URL than its host
};

// What a webhook's status means for the entry posted.
WebhookAnswer::Outcome outcomeOf(long status);

// POSTs `body` as application/json to `url` with no cookie and without following redirects:
// a 3xx could carry the payload elsewhere. `userAgent` as the library's. `interrupted` is asked
// about once a second at least while the exchange runs; when it says yes, the exchange ends.
WebhookAnswer postJson(const std::string& url, std::string_view body, const std::string& userAgent,
                       const std::function<bool()>& interrupted);

}  // namespace kestry::app
