#include "http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "build_config.h"
#include "no_throw.h"
#include "route.h"
#include "trust.h"
#include "wipe.h"

namespace kestry::http {
namespace {

// The tenth redirect answer of one exchange ends it.
constexpr int kMaxRedirects = 10;

// Connecting, TLS handshake included, may take 30 s. After that there is no overall limit, so a
// large board over a slow link takes what it needs; only a transfer that moves less than one
// byte a second for a whole minute is given up.
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kStallBytesPerSecond = 1;
constexpr long kStallSeconds = 60;

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
// For the list that holds the session: its lines are overwritten before they are freed.
struct SecretSlistFree {
  void operator()(curl_slist* list) const {
    for (curl_slist* line = list; line != nullptr; line = line->next) {
      wipe(line->data);
    }
    curl_slist_free_all(list);
  }
};
struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;
using SecretSlist = std::unique_ptr<curl_slist, SecretSlistFree>;

CURLcode initCurlOnce() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// The body of the answer being received, and why receiving it was stopped, if it was.
struct Body {
  enum class Stop { None, TooLarge, OutOfMemory };

  CURL* handle = nullptr;
  std::string text;
  Stop stop = Stop::None;
};

// Everything one exchange needs while libcurl runs. The handle is declared last so that it is
// cleaned up first, while the buffers and lists it points to still exist.
struct Exchange {
  std::array<char, CURL_ERROR_SIZE> errors{};
  Body body;
  SecretSlist cookie;
  Slist resolve;
  std::string userAgent;
  Roots roots;
  Easy easy{curl_easy_init()};
};

template <typename List>
bool append(List& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) {
    return false;
  }
  static_cast<void>(list.release());
  list.reset(head);
  return true;
}

// libcurl keeps its own copy of the line; ours is overwritten at once.
bool appendCookie(SecretSlist& list, std::string_view session) {
  constexpr std::string_view kName = "Cookie: session=";
  std::string line;
  line.reserve(kName.size() + session.size());  // the only step that may throw
  line.append(kName).append(session);
  const bool added = append(list, line);
  wipe(line);
  return added;
}

// The two callbacks below are called from C: they throw nothing, and stop the transfer by
// returning less than they were given, which libcurl reports as a write error.

// At the end of each answer's headers: a body announced past the limit is refused before any of
// it is read, and one announced under it gets its buffer at once, instead of growing into it.
std::size_t readHeader(char* data, std::size_t size, std::size_t count, void* sink) noexcept {
  auto& body = *static_cast<Body*>(sink);
  const std::string_view line(data, size * count);
  if (line != "\r\n" && line != "\n") {
    return size * count;
  }
  curl_off_t length = -1;
  if (curl_easy_getinfo(body.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length <= 0) {
    return size * count;
  }
  if (static_cast<std::uint64_t>(length) > kMaxBodyBytes) {
    body.stop = Body::Stop::TooLarge;
    return 0;
  }
  try {
    body.text.reserve(static_cast<std::size_t>(length));
  } catch (...) {
    body.stop = Body::Stop::OutOfMemory;
    return 0;
  }
  return size * count;
}

// Makes room in `text` for `needed` bytes in all. It doubles, but once past half the limit it
// goes to the limit itself: no buffer is larger, and at most half of it is held beside the new
// one while it is copied. (std::string's own reserve would double past the limit.)
void grow(std::string& text, std::size_t needed) {
  std::size_t target = std::max(text.capacity() * 2, needed);
  if (target > kMaxBodyBytes / 2) {
    target = kMaxBodyBytes;
  }
  std::string bigger;
  bigger.reserve(target);  // from empty, and past twice the inline capacity: exactly `target`
  bigger.append(text);
  text.swap(bigger);
}

// What arrives is counted after decompression, so a small gzip stream cannot inflate past the
// limit either.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* sink) noexcept {
  auto& body = *static_cast<Body*>(sink);
  std::string& text = body.text;
  const std::size_t length = size * count;
  if (length > kMaxBodyBytes - text.size()) {
    body.stop = Body::Stop::TooLarge;
    return 0;
  }
  try {
    if (length > text.capacity() - text.size()) {
      grow(text, text.size() + length);
    }
    text.append(data, length);
  } catch (...) {
    body.stop = Body::Stop::OutOfMemory;
    return 0;
  }
  return length;
}

// Applies options in order and keeps the first failure: each of them is part of the policy, so
// one that does not take must not go unnoticed.
class Options {
 public:
  explicit Options(CURL* handle) : handle(handle) {}

  template <typename T>
  Options& set(CURLoption option, T value) {
    if (result == CURLE_OK) {
      result = curl_easy_setopt(handle, option, value);
    }
    return *this;
  }
  Options& fail(CURLcode code) {
    if (result == CURLE_OK) {
      result = code;
    }
    return *this;
  }
  [[nodiscard]] CURLcode code() const { return result; }

 private:
  CURL* handle;
  CURLcode result = CURLE_OK;
};

CURLcode configure(Exchange& x) {
  x.body.handle = x.easy.get();
  Options options(x.easy.get());
  options.set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_FOLLOWLOCATION, 0L)  // followed by hand, for the cookie's sake
      .set(CURLOPT_PROTOCOLS_STR, "https,http")
      .set(CURLOPT_ACCEPT_ENCODING, "gzip")
      .set(CURLOPT_USERAGENT, x.userAgent.c_str())
      .set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds)
      .set(CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond)
      .set(CURLOPT_LOW_SPEED_TIME, kStallSeconds)
      .set(CURLOPT_ERRORBUFFER, x.errors.data())
      .set(CURLOPT_HEADERFUNCTION, &readHeader)
      .set(CURLOPT_HEADERDATA, static_cast<void*>(&x.body))
      .set(CURLOPT_WRITEFUNCTION, &collectBody)
      .set(CURLOPT_WRITEDATA, static_cast<void*>(&x.body));
  if (const TestRoute* route = testRoute()) {
    for (const std::string& entry : route->resolve) {
      if (!append(x.resolve, entry)) {
        options.fail(CURLE_OUT_OF_MEMORY);
      }
    }
    options.set(CURLOPT_RESOLVE, x.resolve.get()).set(CURLOPT_PROXY, route->proxy.c_str());
  }
  return options.fail(x.roots.trustFirst(x.easy.get())).code();
}

// One request of the exchange; the body of its answer replaces that of the one before.
CURLcode perform(Exchange& x, const std::string& url, bool withCookie) {
  x.body.text.clear();
  x.errors[0] = '\0';
  Options options(x.easy.get());
  options.set(CURLOPT_URL, url.c_str())
      .set(CURLOPT_HTTPHEADER, withCookie ? x.cookie.get() : nullptr);
  if (options.code() != CURLE_OK) {
    return options.code();
  }
  return curl_easy_perform(x.easy.get());
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The scheme and host of a URL, lower-cased.
struct Place {
  std::string scheme;
  std::string host;
};

std::optional<Place> placeOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK) {
      return std::nullopt;
    }
    std::string copy(text);
    curl_free(text);
    return lower(std::move(copy));
  };
  std::optional<std::string> scheme = part(CURLUPART_SCHEME);
  std::optional<std::string> host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) {
    return std::nullopt;
  }
  return Place{std::move(*scheme), std::move(*host)};
}

// The session only travels encrypted, and only to the host first asked or its subdomains.
bool cookieAllowed(const std::optional<Place>& hop, const std::optional<Place>& home) {
  if (!hop || !home || hop->scheme != "https") {
    return false;
  }
  return hop->host == home->host || hop->host.ends_with("." + home->host);
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

tl::unexpected<Error> failure(Exchange& x, std::string message) {
  x.body.text.clear();
  std::replace_if(
      message.begin(), message.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  message.erase(message.find_last_not_of(' ') + 1);
  return tl::unexpected(Error{std::move(message)});
}

tl::unexpected<Error> failure(Exchange& x, CURLcode code) {
  if (x.body.stop == Body::Stop::TooLarge) {
    return failure(x, "answer larger than " + std::to_string(kMaxBodyBytes >> 20) + " MiB");
  }
  if (x.body.stop == Body::Stop::OutOfMemory || code == CURLE_OUT_OF_MEMORY) {
    return failure(x, kOutOfMemory);
  }
  std::string text(x.errors.begin(), std::find(x.errors.begin(), x.errors.end(), '\0'));
  if (text.empty()) {
    text = curl_easy_strerror(code);
  }
  return failure(x, std::move(text));
}

Result<std::string> exchange(const std::string& url, std::string_view session,
                             std::string_view userAgent) {
  if (CURLcode code = initCurlOnce(); code != CURLE_OK) {
    return tl::unexpected(Error{curl_easy_strerror(code)});
  }
  Exchange x;
  if (!x.easy) {
    return tl::unexpected(Error{curl_easy_strerror(CURLE_FAILED_INIT)});
  }
  x.userAgent = userAgent.empty() ? userAgentFor({}) : std::string(userAgent);
  if (CURLcode code = configure(x); code != CURLE_OK) {
    return failure(x, code);
  }
  if (!appendCookie(x.cookie, session)) {
    return failure(x, CURLE_OUT_OF_MEMORY);
  }

  const std::optional<Place> home = placeOf(url);
  std::string hop = url;
  for (int redirects = 0;; ++redirects) {
    const bool withCookie = cookieAllowed(placeOf(hop), home);
    CURLcode code = perform(x, hop, withCookie);
    if (code == CURLE_PEER_FAILED_VERIFICATION && x.roots.trustWholeBundle(x.easy.get())) {
      code = perform(x, hop, withCookie);
    }
    if (code != CURLE_OK) {
      return failure(x, code);
    }

    long status = 0;
    char* location = nullptr;
    curl_easy_getinfo(x.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(x.easy.get(), CURLINFO_REDIRECT_URL, &location);
    if (!isRedirect(status) || location == nullptr) {
      return std::move(x.body.text);
    }
    if (redirects + 1 == kMaxRedirects) {
      return failure(x,
                     std::string("stopped after ") + std::to_string(kMaxRedirects) + " redirects");
    }
    hop = location;  // a copy: the next transfer frees libcurl's
  }
}

}  // namespace

std::string userAgentFor(std::string_view contact) {
  std::string agent = std::string("kestry/") + build::kVersion;
  if (!contact.empty()) {
    agent.append(" (+").append(contact).append(")");
  }
  return agent;
}

Result<std::string> get(const std::string& url, std::string_view session,
                        std::string_view userAgent) noexcept {
  return withoutExceptions([&] { return exchange(url, session, userAgent); });
}

}  // namespace kestry::http
