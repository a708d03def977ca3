#include "http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "build_config.h"
#include "curl_handles.h"
#include "http_date.h"
#include "no_throw.h"
#include "route.h"
#include "trust.h"
#include "url_place.h"
#include "user_agent.h"
#include "wipe.h"

namespace kestry::http {
namespace {

// The tenth redirect answer of one exchange ends it.
constexpr int kMaxRedirects = 10;

// Connecting, TLS handshake included, may take 30 s. After that there is no overall limit unless
// the caller sets one, so a large board over a slow link takes what it needs; only a transfer
// that moves less than one byte a second for a whole minute is given up.
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kStallBytesPerSecond = 1;
constexpr long kStallSeconds = 60;
// The longest libcurl is left waiting for the network before the caller's interruption and time
// limit are looked at again. libcurl's own progress callback comes only about once a second
// while nothing arrives, so the exchange drives the transfer itself through a multi handle.
constexpr int kPollMilliseconds = 100;

using curl::append;
using curl::Easy;
using curl::Slist;

// For the list that holds the session: its lines are overwritten before they are freed.
struct SecretSlistFree {
  void operator()(curl_slist* list) const {
    for (curl_slist* line = list; line != nullptr; line = line->next) {
      wipe(line->data);
    }
    curl_slist_free_all(list);
  }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using Multi = std::unique_ptr<CURLM, MultiCleanup>;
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

// Why the exchange ended a transfer that libcurl would have gone on with.
enum class Cut { None, Interrupted, Deadline };

// Everything one exchange needs while libcurl runs. The handles are declared last so that they
// are cleaned up first, while the buffers and lists they point to still exist; the easy handle
// before the multi handle, whose connection cache it shares between redirects.
struct Exchange {
  std::array<char, CURL_ERROR_SIZE> errors{};
  Body body;
  SecretSlist cookie;
  Slist resolve;
  std::string userAgent;
  Roots roots;
  const Limits* limits = nullptr;
  const Clock* clock = nullptr;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  Cut cut = Cut::None;
  Multi multi{curl_multi_init()};
  Easy easy{curl_easy_init()};
};

// libcurl keeps its own copy of the line; ours is overwritten at once.
bool appendCookie(SecretSlist& list, std::string_view session) {
  constexpr std::string_view kName = "Cookie: session=";
  std::string line;
  line.reserve(kName.size() + session.size());  // the only step that may throw
  line.append(kName).append(session);
  const bool added = append(list, line.c_str());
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

// Under a test route without a proxy, a name the route does not list fails as a name unknown to
// the resolver does, instead of going out to the real one.
int refuseToResolve(void* /*resolver*/, void* /*reserved*/, void* /*data*/) noexcept { return 1; }

CURLcode configure(Exchange& x) {
  x.body.handle = x.easy.get();
  curl::Options options(x.easy.get());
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
      if (!append(x.resolve, entry.c_str())) {
        options.fail(CURLE_OUT_OF_MEMORY);
      }
    }
    options.set(CURLOPT_RESOLVE, x.resolve.get()).set(CURLOPT_PROXY, route->proxy.c_str());
    if (route->proxy.empty()) {
      options.set(CURLOPT_RESOLVER_START_FUNCTION, &refuseToResolve);
    }
  }
  return options.fail(x.roots.trustFirst(x.easy.get())).code();
}

Cut cutNow(const Exchange& x) {
  if (x.limits->interrupted && x.limits->interrupted()) {
    return Cut::Interrupted;
  }
  if (x.deadline && x.clock->SteadyNow() >= *x.deadline) {
    return Cut::Deadline;
  }
  return Cut::None;
}

CURLcode fromMulti(CURLMcode code) {
  return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
}

// Runs the transfer the easy handle is set up for, looking at the interruption and the deadline
// before it starts and between waits of at most kPollMilliseconds.
CURLcode transfer(Exchange& x) {
  if (x.cut = cutNow(x); x.cut != Cut::None) {
    return CURLE_ABORTED_BY_CALLBACK;
  }
  CURLM* multi = x.multi.get();
  if (CURLMcode added = curl_multi_add_handle(multi, x.easy.get()); added != CURLM_OK) {
    return fromMulti(added);
  }
  const auto detach = [&](CURLcode code) {
    curl_multi_remove_handle(multi, x.easy.get());
    return code;
  };
  for (;;) {
    int running = 0;
    if (CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
      return detach(fromMulti(code));
    }
    if (running == 0) {
      break;
    }
    if (x.cut = cutNow(x); x.cut != Cut::None) {
      return detach(CURLE_ABORTED_BY_CALLBACK);
    }
    if (CURLMcode code = curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
        code != CURLM_OK) {
      return detach(fromMulti(code));
    }
  }
  CURLcode result = CURLE_FAILED_INIT;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == x.easy.get()) {
      result = message->data.result;
    }
  }
  return detach(result);
}

// One request of the exchange; the body of its answer replaces that of the one before.
CURLcode perform(Exchange& x, const std::string& url, bool withCookie) {
  x.body.text.clear();
  x.errors[0] = '\0';
  curl::Options options(x.easy.get());
  options.set(CURLOPT_URL, url.c_str())
      .set(CURLOPT_HTTPHEADER, withCookie ? x.cookie.get() : nullptr);
  if (options.code() != CURLE_OK) {
    return options.code();
  }
  return transfer(x);
}

// The session only travels encrypted, and only to the host first asked or its subdomains.
bool cookieAllowed(const std::optional<UrlPlace>& hop, const std::optional<UrlPlace>& home) {
  if (!hop || !home || hop->scheme != "https") {
    return false;
  }
  return hop->host == home->host || hop->host.ends_with("." + home->host);
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What kind of failure libcurl's result is. Certificates and the handshake are Tls; an answer
// that breaks the protocol or leads to a scheme that is not followed is the answer's fault;
// the rest happened on the way.
ErrorKind kindOf(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return ErrorKind::Tls;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_TOO_MANY_REDIRECTS:
      return ErrorKind::HttpAnswer;
    case CURLE_FAILED_INIT:
      return ErrorKind::Internal;
    default:
      return ErrorKind::Network;
  }
}

tl::unexpected<Error> failure(Exchange& x, std::string message, ErrorKind kind) {
  x.body.text.clear();
  std::replace_if(
      message.begin(), message.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  message.erase(message.find_last_not_of(' ') + 1);
  return tl::unexpected(Error{std::move(message), kind});
}

tl::unexpected<Error> failure(Exchange& x, CURLcode code) {
  if (x.body.stop == Body::Stop::TooLarge) {
    return failure(x, "answer larger than " + std::to_string(kMaxBodyBytes >> 20) + " MiB",
                   ErrorKind::TooLarge);
  }
  if (x.body.stop == Body::Stop::OutOfMemory || code == CURLE_OUT_OF_MEMORY) {
    return failure(x, kOutOfMemory, ErrorKind::OutOfMemory);
  }
  if (x.cut == Cut::Interrupted) {
    return failure(x, kInterrupted, ErrorKind::Interrupted);
  }
  if (x.cut == Cut::Deadline) {
    return failure(x,
                   "no complete answer within " + std::to_string(x.limits->timeout.count()) + " s",
                   ErrorKind::Network);
  }
  std::string text(x.errors.begin(), std::find(x.errors.begin(), x.errors.end(), '\0'));
  if (text.empty()) {
    text = curl_easy_strerror(code);
  }
  return failure(x, std::move(text), kindOf(code));
}

// The one value of header `name` in the final answer; none when it has none or several.
std::optional<std::string_view> headerOf(CURL* easy, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
      header->amount != 1) {
    return std::nullopt;
  }
  return std::string_view(header->value);
}

std::optional<std::chrono::seconds> retryAfterOf(const Exchange& x) {
  const std::optional<std::string_view> value = headerOf(x.easy.get(), "Retry-After");
  if (!value) {
    return std::nullopt;
  }
  // From the service's own clock when it says what that is, so that a skewed clock here does
  // not change the wait.
  std::chrono::sys_seconds now = std::chrono::floor<std::chrono::seconds>(x.clock->WallNow());
  if (const std::optional<std::string_view> date = headerOf(x.easy.get(), "Date")) {
    now = parseHttpDate(*date, now).value_or(now);
  }
  return parseRetryAfter(*value, now, kLongestRetryAfter);
}

Result<Answer> exchange(const std::string& url, std::string_view session, const Limits& limits,
                        long& heard) {
  if (CURLcode code = initCurlOnce(); code != CURLE_OK) {
    return tl::unexpected(Error{curl_easy_strerror(code), ErrorKind::Internal});
  }
  Exchange x;
  if (!x.easy || !x.multi) {
    return tl::unexpected(Error{curl_easy_strerror(CURLE_FAILED_INIT), ErrorKind::Internal});
  }
  x.limits = &limits;
  const std::shared_ptr<const Clock> real = limits.clock == nullptr ? SystemClock() : nullptr;
  x.clock = limits.clock != nullptr ? limits.clock : real.get();
  if (limits.timeout > std::chrono::seconds::zero()) {
    x.deadline = x.clock->SteadyNow() + limits.timeout;
  }
  x.userAgent = limits.userAgent.empty() ? userAgentFor({}) : std::string(limits.userAgent);
  if (CURLcode code = configure(x); code != CURLE_OK) {
    return failure(x, code);
  }
  if (!appendCookie(x.cookie, session)) {
    return failure(x, CURLE_OUT_OF_MEMORY);
  }

  const std::optional<UrlPlace> home = placeOf(url);
  std::string hop = url;
  for (int redirects = 0;; ++redirects) {
    const bool withCookie = cookieAllowed(placeOf(hop), home);
    CURLcode code = perform(x, hop, withCookie);
    if (code == CURLE_PEER_FAILED_VERIFICATION && x.roots.trustWholeBundle(x.easy.get())) {
      code = perform(x, hop, withCookie);
    }
    // Whatever came of the transfer: a status line read means the server began to answer.
    long status = 0;
    curl_easy_getinfo(x.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 0) {
      heard = status;
    }
    if (code != CURLE_OK) {
      return failure(x, code);
    }

    char* location = nullptr;
    curl_easy_getinfo(x.easy.get(), CURLINFO_REDIRECT_URL, &location);
    if (!isRedirect(status) || location == nullptr) {
      return Answer{status, std::move(x.body.text), retryAfterOf(x)};
    }
    if (redirects + 1 == kMaxRedirects) {
      return failure(x,
                     std::string("stopped after ") + std::to_string(kMaxRedirects) + " redirects",
                     ErrorKind::HttpAnswer);
    }
    hop = location;  // a copy: the next transfer frees libcurl's
  }
}

}  // namespace

std::string userAgentFor(std::string_view contact) { return userAgent(build::kVersion, contact); }

Result<Answer> get(const std::string& url, std::string_view session, const Limits& limits,
                   long* heard) noexcept {
  long status = 0;
  Result<Answer> answer = withoutExceptions([&] { return exchange(url, session, limits, status); });
  if (heard != nullptr) {
    *heard = status;
  }
  return answer;
}

}  // namespace kestry::http
