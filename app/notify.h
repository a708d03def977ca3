#pragma once

// Webhook deliveries: one HTTPS POST of a JSON payload per call, over libcurl directly.
//
// The webhook URL is a secret (whoever has it can post to the channel), so nothing here puts
// more of it than the scheme and host into a message.

#include <string>
#include <string_view>

#include <kestry/error.h>

namespace kestry::app {

// Refuses anything but an absolute https URL with a host. The message never holds the URL.
Result<void> checkNotifyUrl(std::string_view url);

// "https://hooks.example": all of the URL that may appear in a log line or an error.
std::string redactedUrl(std::string_view url);

// POSTs `body` as application/json to `url` with no cookie and without following redirects:
// a 3xx could carry the payload elsewhere, so it is a failed delivery like any answer but 2xx.
// `userAgent` as the library's. The message of a failure shows the URL only as redactedUrl.
Result<void> postJson(const std::string& url, std::string_view body, const std::string& userAgent);

}  // namespace kestry::app
