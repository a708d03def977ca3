#pragma once

// A chat webhook on a loopback HTTPS port, run in the test's own process: it records every POST
// it receives and can fail or hold them on demand.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestry::testing {

// What the receiver saw of one request.
struct WebhookPost {
  std::string method;
  std::string path;
  std::optional<std::string> cookie;  // repeated headers are joined with "; "
  std::string contentType;
  std::string userAgent;
  std::string body;
};

class WebhookReceiver {
 public:
  // Presents a certificate for kHost, issued by a root made for this receiver.
  WebhookReceiver();
  ~WebhookReceiver();
  WebhookReceiver(const WebhookReceiver&) = delete;
  WebhookReceiver& operator=(const WebhookReceiver&) = delete;

  static constexpr std::string_view kHost = "hooks.test";

  [[nodiscard]] int port() const;
  // The root that clients should trust.
  [[nodiscard]] const std::string& caPem() const;
  // "https://hooks.test:<port><path>".
  [[nodiscard]] std::string url(std::string_view path) const;

  // The next `count` requests are answered with `status` instead of 204, with `retryAfter` as
  // their Retry-After header unless it is empty; a 3xx points to "/elsewhere" on this receiver.
  void failNext(int count, int status = 500, std::string retryAfter = {});
  // The next request is recorded, then held without an answer until release().
  void holdNext();
  // The `number`-th request (1 for the first) is recorded, then held until release().
  void holdPost(std::size_t number);
  void release();

  // Waits until at least `count` requests have arrived; false if they did not within `limit`.
  [[nodiscard]] bool waitForPosts(std::size_t count, std::chrono::milliseconds limit) const;
  // Every request received so far, in order of arrival.
  [[nodiscard]] std::vector<WebhookPost> posts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace kestry::testing
