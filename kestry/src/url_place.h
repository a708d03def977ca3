#pragma once

// Private, header only: the scheme and host of a URL, as libcurl reads it. Shared by the library
// (which host the session may go to) and the kestry command (all of a webhook URL that may be
// shown); see descriptor.h for why it is inline.

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>

namespace kestry {

// Both lower-cased.
struct UrlPlace {
  std::string scheme;
  std::string host;
};

// Nothing for a text libcurl does not take for a URL, or one without a host.
inline std::optional<UrlPlace> placeOf(const std::string& url) {
  struct UrlCleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
  };
  const std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK || text == nullptr) {
      return std::nullopt;
    }
    std::string copy(text);
    curl_free(text);
    std::transform(copy.begin(), copy.end(), copy.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return copy;
  };
  std::optional<std::string> scheme = part(CURLUPART_SCHEME);
  std::optional<std::string> host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) {
    return std::nullopt;
  }
  return UrlPlace{std::move(*scheme), std::move(*host)};
}

}  // namespace kestry
