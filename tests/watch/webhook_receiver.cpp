/*
 * Runs an httplib TLS server on a thread of its own, while the test's thread steers it and reads
 * what it saw. Worker threads pass each POST to one handler, which records it, may hold it, then
 * picks the status. Both sides meet in state under one mutex, and one condition variable carries
 * arrivals to the waiting test and releases to held requests.
 */
#include "watch/webhook_receiver.h"

#include <httplib.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/certs.h"
#include "support/temporary_directory.h"

namespace kestry::testing {
namespace {

// httplib's server takes its identity from files; they live only while it starts.
class IdentityFiles {
 public:
  explicit IdentityFiles(const Identity& identity) {
    write(cert(), identity.certPem);
    write(key(), identity.keyPem);
  }

  [[nodiscard]] std::string cert() const { return (directory.path() / "cert.pem").string(); }
  [[nodiscard]] std::string key() const { return (directory.path() / "key.pem").string(); }

 private:
  static void write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  TemporaryDirectory directory{"hook"};
};

}  // namespace

struct WebhookReceiver::Impl {
  CertificateAuthority root{"kestry webhook test root"};
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = -1;

  mutable std::mutex mutex;
  // Waiters with different predicates share this, so it takes notify_all: a single wakeup could go
  // to one whose predicate is still false.
  mutable std::condition_variable changed;
  std::vector<WebhookPost> seen;
  int failures = 0;
  int failStatus = 500;
  std::string retryAfter;
  bool holdNext = false;
  std::size_t holdAt = 0;  // the number of the request to hold; 0: none
  bool held = false;

  void answer(const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> cookie;
    for (std::size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
      cookie = cookie ? *cookie + "; " + req.get_header_value("Cookie", i)
                      : req.get_header_value("Cookie", i);
    }
    std::unique_lock lock(mutex);
    // Recorded before any hold or failure, so a test can see a request whose answer is still
    // pending.
    seen.push_back({req.method, req.path, cookie, req.get_header_value("Content-Type"),
                    req.get_header_value("User-Agent"), req.body});
    changed.notify_all();
    // A hold uses up both triggers. The wait gives up the mutex, so other requests and the test's
    // calls go on meanwhile; failures is read only afterwards, so a failNext() made during the
    // hold applies to the held request.
    if (holdNext || seen.size() == holdAt) {
      holdNext = false;
      holdAt = 0;
      held = true;
      changed.wait(lock, [this] { return !held; });
    }
    // After failNext(2, 503), two requests get 503 and the third 204.
    if (failures > 0) {
      --failures;
      res.status = failStatus;
      res.set_content("failed on purpose", "text/plain");
      if (!retryAfter.empty()) {
        res.set_header("Retry-After", retryAfter);
      }
      if (failStatus >= 300 && failStatus < 400) {
        res.set_header("Location",
                       "https://" + std::string(kHost) + ":" + std::to_string(port) + "/elsewhere");
      }
      return;
    }
    res.status = 204;
  }
};

WebhookReceiver::WebhookReceiver() : impl(std::make_unique<Impl>()) {
  {
    const IdentityFiles files(impl->root.issue({std::string(kHost)}));
    impl->server = std::make_unique<httplib::SSLServer>(files.cert().c_str(), files.key().c_str());
  }
  if (!impl->server->is_valid()) {
    throw std::runtime_error("webhook receiver TLS setup failed");
  }
  // A held request occupies one worker, which leaves three to answer others.
  impl->server->new_task_queue = [] { return new httplib::ThreadPool(4); };
  impl->server->set_keep_alive_max_count(1);
  // A route rather than a pre-routing handler, which would run before the body is read.
  impl->server->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    impl->answer(req, res);
  });
  impl->port = impl->server->bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) {
    throw std::runtime_error("webhook receiver cannot bind a loopback port");
  }
  impl->thread = std::thread([this] { impl->server->listen_after_bind(); });
  // A stop() before the server runs might have no effect, leaving the destructor stuck in join().
  while (!impl->server->is_running()) {
    std::this_thread::yield();
  }
}

WebhookReceiver::~WebhookReceiver() {
  // Must come first: a handler still held would keep its worker from finishing, and join() would
  // not return.
  release();
  impl->server->stop();
  impl->thread.join();
}

int WebhookReceiver::port() const { return impl->port; }

const std::string& WebhookReceiver::caPem() const { return impl->root.pem(); }

std::string WebhookReceiver::url(std::string_view path) const {
  return "https://" + std::string(kHost) + ":" + std::to_string(impl->port) + std::string(path);
}

void WebhookReceiver::failNext(int count, int status, std::string retryAfter) {
  std::lock_guard lock(impl->mutex);
  // Replaces what is left of an earlier call rather than adding to it.
  impl->failures = count;
  impl->failStatus = status;
  impl->retryAfter = std::move(retryAfter);
}

void WebhookReceiver::holdNext() {
  std::lock_guard lock(impl->mutex);
  impl->holdNext = true;
}

void WebhookReceiver::holdPost(std::size_t number) {
  std::lock_guard lock(impl->mutex);
  // Compared with the count including the arriving request: with two seen, 3 holds the next one,
  // while 1 or 2 would never match.
  impl->holdAt = number;
}

void WebhookReceiver::release() {
  std::lock_guard lock(impl->mutex);
  // Holds not yet reached are cancelled too, so a release() ahead of the request lets it through.
  impl->holdNext = false;
  impl->holdAt = 0;
  impl->held = false;
  impl->changed.notify_all();
}

bool WebhookReceiver::waitForPosts(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl->mutex);
  return impl->changed.wait_for(lock, limit, [&] { return impl->seen.size() >= count; });
}

std::vector<WebhookPost> WebhookReceiver::posts() const {
  std::lock_guard lock(impl->mutex);
  return impl->seen;
}

}  // namespace kestry::testing
