#include "notify.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "notify_route.h"
#include "url_place.h"

namespace kestry::app {
namespace {

// A chat service that has not answered within these is treated as down; the entry is retried.
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kTimeoutSeconds = 30;

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

bool append(Slist& list, const char* line) {
  curl_slist* head = curl_slist_append(list.get(), line);
  if (head == nullptr) {
    return false;
  }
  static_cast<void>(list.release());
  list.reset(head);
  return true;
}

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

Result<void> postJson(const std::string& url, std::string_view body, const std::string& userAgent) {
  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  if (!easy) {
    return tl::unexpected(Error{curl_easy_strerror(CURLE_FAILED_INIT)});
  }
  Slist headers;
  Slist resolve;
  std::array<char, CURL_ERROR_SIZE> errors{};
  CURL* handle = easy.get();
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) {
      code = curl_easy_setopt(handle, option, value);
    }
  };
  // No cookie engine is ever turned on, and no Cookie header is set: the session stays with the
  // client of the service. "Expect:" keeps a larger payload from waiting for a 100 Continue.
  if (!append(headers, "Content-Type: application/json") || !append(headers, "Expect:")) {
    code = CURLE_OUT_OF_MEMORY;
  }
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_POSTFIELDS, body.data());
  set(CURLOPT_USERAGENT, userAgent.c_str());
  set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  set(CURLOPT_TIMEOUT, kTimeoutSeconds);
  set(CURLOPT_ERRORBUFFER, errors.data());
  set(CURLOPT_WRITEFUNCTION, &discard);
  if (const NotifyRoute* test = notifyRoute()) {
    curl_blob ca{const_cast<char*>(test->caPem.data()), test->caPem.size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &ca);
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    for (const std::string& entry : test->resolve) {
      if (!append(resolve, entry.c_str())) {
        code = CURLE_OUT_OF_MEMORY;
      }
    }
    set(CURLOPT_RESOLVE, resolve.get());
    set(CURLOPT_PROXY, "");
  }
  if (code == CURLE_OK) {
    code = curl_easy_perform(handle);
  }
  if (code != CURLE_OK) {
    std::string text(errors.data());
    return tl::unexpected(Error{scrubbed(text.empty() ? curl_easy_strerror(code) : text, url)});
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return tl::unexpected(Error{"answered HTTP " + std::to_string(status)});
  }
  return {};
}

}  // namespace kestry::app
