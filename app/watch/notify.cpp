#include "watch/notify.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "curl_handles.h"
#include "url_place.h"
#include "watch/notify_route.h"

namespace kestry::app {
namespace {

// A chat service that has not answered within these is treated as down; the entry is retried.
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kTimeoutSeconds = 30;

using curl::append;
using curl::Easy;
using curl::Options;
using curl::Slist;

std::size_t discard(char* /*data*/, std::size_t size, std::size_t count, void* /*sink*/) {
  return size * count;
}

// libcurl's messages name the host at most, but the URL itself is cut out all the same, in case
// a future message quotes it.
std::string scrubbed(std::string message, const std::string& url) {
  const std::string shown = redactedUrl(url);
  for (std::size_t at = 0; !url.empty() && (at = message.find(url, at)) != std::string::npos;) {
    message.replace(at, url.size(), shown);
    at += shown.size();
  }
  std::replace_if(
      message.begin(), message.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return message;
}

// What the callbacks of one exchange share.
struct ExchangeWatch {
  const std::function<bool()>* interrupted;
  std::optional<std::string> retryAfter;
};

int checkInterrupted(void* data, curl_off_t /*downTotal*/, curl_off_t /*down*/,
                     curl_off_t /*upTotal*/, curl_off_t /*up*/) {
  const auto* watch = static_cast<const ExchangeWatch*>(data);
  return *watch->interrupted && (*watch->interrupted)() ? 1 : 0;
}

// Keeps the value of a Retry-After header; a new status line (an interim answer) forgets it.
std::size_t noteHeader(char* data, std::size_t size, std::size_t count, void* sink) {
  auto* watch = static_cast<ExchangeWatch*>(sink);
  const std::string_view line(data, size * count);
  constexpr std::string_view kName = "retry-after:";
  if (line.starts_with("HTTP/")) {
    watch->retryAfter.reset();
  } else if (line.size() >= kName.size() &&
             std::equal(kName.begin(), kName.end(), line.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
             })) {
    std::string_view value = line.substr(kName.size());
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) {
      value.remove_suffix(1);
    }
    watch->retryAfter = std::string(value);
  }
  return size * count;
}

}  // namespace

Result<void> checkNotifyUrl(std::string_view url) {
  std::optional<UrlPlace> parts = placeOf(std::string(url));
  if (!parts) {
    return tl::unexpected(Error{"the notify URL is not a valid URL", ErrorKind::Usage});
  }
  if (parts->scheme != "https") {
    return tl::unexpected(
        Error{"the notify URL must be https, not " + parts->scheme, ErrorKind::Usage});
  }
  return {};
}

std::string redactedUrl(std::string_view url) {
  std::optional<UrlPlace> parts = placeOf(std::string(url));
  if (!parts) {
    return "the notify URL";
  }
  return parts->scheme + "://" + parts->host;
}

WebhookAnswer::Outcome outcomeOf(long status) {
  if (status >= 200 && status <= 299) {
    return WebhookAnswer::Outcome::Delivered;
  }
  if (status == 429 || (status >= 500 && status <= 599)) {
    return WebhookAnswer::Outcome::TryLater;
  }
  if (status >= 300 && status <= 499) {
    return WebhookAnswer::Outcome::Refused;
  }
  // 1xx as a final answer, or a number no server sends: the next attempt may be answered right.
  return WebhookAnswer::Outcome::TryLater;
}

WebhookAnswer postJson(const std::string& url, std::string_view body, const std::string& userAgent,
                       const std::function<bool()>& interrupted) {
  // Everything the handle points to is declared before it, so that it is cleaned up first.
  Slist headers;
  Slist resolve;
  std::array<char, CURL_ERROR_SIZE> errors{};
  ExchangeWatch watch{&interrupted, std::nullopt};
  Easy easy(curl_easy_init());
  if (!easy) {
    return {WebhookAnswer::Outcome::TryLater, 0, std::nullopt,
            curl_easy_strerror(CURLE_FAILED_INIT)};
  }
  CURL* handle = easy.get();
  Options options(handle);
  // No cookie engine is ever turned on, and no Cookie header is set: the session stays with the
  // client of the service. "Expect:" keeps a larger payload from waiting for a 100 Continue.
  if (!append(headers, "Content-Type: application/json") || !append(headers, "Expect:")) {
    options.fail(CURLE_OUT_OF_MEMORY);
  }
  options.set(CURLOPT_NOSIGNAL, 1L);
  options.set(CURLOPT_URL, url.c_str());
  options.set(CURLOPT_PROTOCOLS_STR, "https");
  options.set(CURLOPT_FOLLOWLOCATION, 0L);
  options.set(CURLOPT_HTTPHEADER, headers.get());
  options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  options.set(CURLOPT_POSTFIELDS, body.data());
  options.set(CURLOPT_USERAGENT, userAgent.c_str());
  options.set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  options.set(CURLOPT_TIMEOUT, kTimeoutSeconds);
  options.set(CURLOPT_ERRORBUFFER, errors.data());
  options.set(CURLOPT_WRITEFUNCTION, &discard);
  options.set(CURLOPT_HEADERFUNCTION, &noteHeader);
  options.set(CURLOPT_HEADERDATA, &watch);
  options.set(CURLOPT_NOPROGRESS, 0L);
  options.set(CURLOPT_XFERINFOFUNCTION, &checkInterrupted);
  options.set(CURLOPT_XFERINFODATA, &watch);
  if (const NotifyRoute* test = notifyRoute()) {
    curl_blob ca{const_cast<char*>(test->caPem.data()), test->caPem.size(), CURL_BLOB_COPY};
    options.set(CURLOPT_CAINFO_BLOB, &ca);
    options.set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    for (const std::string& entry : test->resolve) {
      if (!append(resolve, entry.c_str())) {
        options.fail(CURLE_OUT_OF_MEMORY);
      }
    }
    options.set(CURLOPT_RESOLVE, resolve.get());
    options.set(CURLOPT_PROXY, "");
  }
  CURLcode code = options.code();
  if (code == CURLE_OK) {
    notePost();
    code = curl_easy_perform(handle);
  }
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    return {WebhookAnswer::Outcome::Interrupted, 0, std::nullopt, "interrupted"};
  }
  if (code != CURLE_OK) {
    const std::string text(errors.data());
    return {WebhookAnswer::Outcome::TryLater, 0, std::nullopt,
            scrubbed(text.empty() ? curl_easy_strerror(code) : text, url)};
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return {outcomeOf(status), static_cast<int>(status), std::move(watch.retryAfter),
          "answered HTTP " + std::to_string(status)};
}

}  // namespace kestry::app
