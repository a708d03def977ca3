#include "http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "build_config.h"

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
struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;

std::optional<TestRoute>& Route() {
  static std::optional<TestRoute> route;
  return route;
}

CURLcode InitCurlOnce() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// Everything one exchange needs while libcurl runs; it stays in place until the exchange ends.
struct Exchange {
  Easy easy{curl_easy_init()};
  Slist cookie;
  Slist resolve;
  std::array<char, CURL_ERROR_SIZE> errors{};
  std::string body;
  std::string userAgent;
  // Set while only a hashed directory of roots is trusted: the bundle of roots it stands for,
  // as a file (the system's) or as PEM text (a test route's), to be tried before giving up.
  std::optional<std::string> bundleFile;
  const std::string* bundlePem = nullptr;
};

bool Append(Slist& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) {
    return false;
  }
  static_cast<void>(list.release());
  list.reset(head);
  return true;
}

std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* sink) {
  try {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;  // libcurl ends the transfer with a write error
  }
}

// Applies options in order and keeps the first failure: each of them is part of the policy, so
// one that does not take must not go unnoticed.
class Options {
 public:
  explicit Options(CURL* handle) : handle_(handle) {}

  template <typename T>
  Options& Set(CURLoption option, T value) {
    if (result_ == CURLE_OK) {
      result_ = curl_easy_setopt(handle_, option, value);
    }
    return *this;
  }
  Options& Fail(CURLcode code) {
    if (result_ == CURLE_OK) {
      result_ = code;
    }
    return *this;
  }
  [[nodiscard]] CURLcode Code() const { return result_; }

 private:
  CURL* handle_;
  CURLcode result_ = CURLE_OK;
};

// Roots from a hashed directory only: OpenSSL looks up the one root a chain needs by its subject
// hash, where libcurl's default bundle file would be read and parsed whole on every exchange,
// which is most of the time a verified GET takes.
void TrustHashedDirectory(Options& options, const char* directory) {
  options.Set(CURLOPT_CAINFO, static_cast<char*>(nullptr)).Set(CURLOPT_CAPATH, directory);
}

// Which roots vouch for the service and where its name leads: the system's roots, from its
// hashed directory when it has one and otherwise as libcurl finds them, unless a test route
// sends everything to a loopback server that only the route's root vouches for.
void SetTrustAndRoute(Options& options, Exchange& x) {
  const std::optional<TestRoute>& route = Route();
  if (!route) {
    char* directory = nullptr;
    char* bundle = nullptr;
    if (curl_easy_getinfo(x.easy.get(), CURLINFO_CAPATH, &directory) == CURLE_OK &&
        directory != nullptr && IsHashedCertificateDirectory(directory)) {
      curl_easy_getinfo(x.easy.get(), CURLINFO_CAINFO, &bundle);
      x.bundleFile = bundle != nullptr ? bundle : "";
      TrustHashedDirectory(options, directory);
    }
    return;
  }
  if (!route->caDirectory.empty()) {
    TrustHashedDirectory(options, route->caDirectory.c_str());
    x.bundlePem = route->caPem.empty() ? nullptr : &route->caPem;
  } else {
    curl_blob ca{const_cast<char*>(route->caPem.data()), route->caPem.size(), CURL_BLOB_COPY};
    options.Set(CURLOPT_CAINFO_BLOB, &ca).Set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  for (const std::string& entry : route->resolve) {
    if (!Append(x.resolve, entry)) {
      options.Fail(CURLE_OUT_OF_MEMORY);
    }
  }
  options.Set(CURLOPT_RESOLVE, x.resolve.get()).Set(CURLOPT_PROXY, "");
}

CURLcode Configure(Exchange& x) {
  Options options(x.easy.get());
  options.Set(CURLOPT_NOSIGNAL, 1L)
      .Set(CURLOPT_FOLLOWLOCATION, 0L)  // followed by hand, for the cookie's sake
      .Set(CURLOPT_PROTOCOLS_STR, "https,http")
      .Set(CURLOPT_ACCEPT_ENCODING, "gzip")
      .Set(CURLOPT_USERAGENT, x.userAgent.c_str())
      .Set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds)
      .Set(CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond)
      .Set(CURLOPT_LOW_SPEED_TIME, kStallSeconds)
      .Set(CURLOPT_ERRORBUFFER, x.errors.data())
      .Set(CURLOPT_WRITEFUNCTION, &CollectBody)
      .Set(CURLOPT_WRITEDATA, static_cast<void*>(&x.body));
  SetTrustAndRoute(options, x);
  return options.Code();
}

// A root added to the bundle file alone, not to the hashed directory, is found only there; so
// before a certificate is refused the whole bundle is given one try, as libcurl would by default.
// Verification failed during the handshake, so nothing of the request has been sent yet.
bool TrustWholeBundle(Exchange& x) {
  if (!x.bundleFile && x.bundlePem == nullptr) {
    return false;
  }
  Options options(x.easy.get());
  bool added = true;
  if (x.bundlePem != nullptr) {
    curl_blob ca{const_cast<char*>(x.bundlePem->data()), x.bundlePem->size(), CURL_BLOB_COPY};
    options.Set(CURLOPT_CAINFO_BLOB, &ca);
  } else if (!x.bundleFile->empty()) {
    options.Set(CURLOPT_CAINFO, x.bundleFile->c_str());
  } else {
    added = false;  // libcurl knows no bundle: the directory was all there is
  }
  x.bundleFile.reset();
  x.bundlePem = nullptr;
  return added && options.Code() == CURLE_OK;
}

// One request of the exchange; the body of its answer replaces that of the one before.
CURLcode Perform(Exchange& x, const std::string& url, bool withCookie) {
  x.body.clear();
  x.errors[0] = '\0';
  Options options(x.easy.get());
  options.Set(CURLOPT_URL, url.c_str())
      .Set(CURLOPT_HTTPHEADER, withCookie ? x.cookie.get() : nullptr);
  if (options.Code() != CURLE_OK) {
    return options.Code();
  }
  return curl_easy_perform(x.easy.get());
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The scheme and host of a URL, lower-cased.
struct Place {
  std::string scheme;
  std::string host;
};

std::optional<Place> PlaceOf(const std::string& url) {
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
    return Lower(std::move(copy));
  };
  std::optional<std::string> scheme = part(CURLUPART_SCHEME);
  std::optional<std::string> host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) {
    return std::nullopt;
  }
  return Place{std::move(*scheme), std::move(*host)};
}

// The session only travels encrypted, and only to the host first asked or its subdomains.
bool CookieAllowed(const std::optional<Place>& hop, const std::optional<Place>& home) {
  if (!hop || !home || hop->scheme != "https") {
    return false;
  }
  return hop->host == home->host || hop->host.ends_with("." + home->host);
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

tl::unexpected<Error> Failure(Exchange& x, std::string message) {
  x.body.clear();
  std::replace_if(
      message.begin(), message.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  message.erase(message.find_last_not_of(' ') + 1);
  return tl::unexpected(Error{std::move(message)});
}

tl::unexpected<Error> Failure(Exchange& x, CURLcode code) {
  std::string text(x.errors.begin(), std::find(x.errors.begin(), x.errors.end(), '\0'));
  if (text.empty()) {
    text = curl_easy_strerror(code);
  }
  return Failure(x, std::move(text));
}

}  // namespace

bool IsHashedCertificateDirectory(const std::string& directory) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    const auto isHex = [](unsigned char c) { return std::isxdigit(c) != 0; };
    const auto isDigit = [](unsigned char c) { return std::isdigit(c) != 0; };
    if (name.size() > 9 && name[8] == '.' && std::all_of(name.begin(), name.begin() + 8, isHex) &&
        std::all_of(name.begin() + 9, name.end(), isDigit)) {
      return true;
    }
  }
  return false;
}

std::string_view ServiceOrigin() {
  const std::optional<TestRoute>& route = Route();
  return route ? std::string_view(route->origin) : std::string_view(build::kServiceOrigin);
}

void SetTestRoute(std::optional<TestRoute> route) { Route() = std::move(route); }

std::string EscapeSegment(std::string_view text) {
  // libcurl takes the length as an int, and reads a length of 0 as "up to the NUL".
  constexpr std::size_t kPiece = 1 << 16;
  std::string escaped;
  for (std::size_t at = 0; at < text.size(); at += kPiece) {
    std::string_view piece = text.substr(at, kPiece);
    char* part = curl_easy_escape(nullptr, piece.data(), static_cast<int>(piece.size()));
    if (part == nullptr) {
      throw std::bad_alloc();
    }
    escaped += part;
    curl_free(part);
  }
  return escaped;
}

std::string userAgentFor(std::string_view contact) {
  std::string agent = std::string("kestry/") + build::kVersion;
  if (!contact.empty()) {
    agent.append(" (+").append(contact).append(")");
  }
  return agent;
}

Result<std::string> Get(const std::string& url, std::string_view session,
                        std::string_view userAgent) {
  if (CURLcode code = InitCurlOnce(); code != CURLE_OK) {
    return tl::unexpected(Error{curl_easy_strerror(code)});
  }
  Exchange x;
  if (!x.easy) {
    return tl::unexpected(Error{curl_easy_strerror(CURLE_FAILED_INIT)});
  }
  x.userAgent = userAgent.empty() ? userAgentFor({}) : std::string(userAgent);
  if (CURLcode code = Configure(x); code != CURLE_OK) {
    return Failure(x, code);
  }
  if (!Append(x.cookie, "Cookie: session=" + std::string(session))) {
    return Failure(x, CURLE_OUT_OF_MEMORY);
  }

  const std::optional<Place> home = PlaceOf(url);
  std::string hop = url;
  for (int redirects = 0;; ++redirects) {
    const bool withCookie = CookieAllowed(PlaceOf(hop), home);
    CURLcode code = Perform(x, hop, withCookie);
    if (code == CURLE_PEER_FAILED_VERIFICATION && TrustWholeBundle(x)) {
      code = Perform(x, hop, withCookie);
    }
    if (code != CURLE_OK) {
      return Failure(x, code);
    }

    long status = 0;
    char* location = nullptr;
    curl_easy_getinfo(x.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(x.easy.get(), CURLINFO_REDIRECT_URL, &location);
    if (!IsRedirect(status) || location == nullptr) {
      return std::move(x.body);
    }
    if (redirects + 1 == kMaxRedirects) {
      return Failure(x,
                     std::string("stopped after ") + std::to_string(kMaxRedirects) + " redirects");
    }
    hop = location;  // a copy: the next transfer frees libcurl's
  }
}

}  // namespace kestry::http
