#pragma once

// httplib's server with the limits `kestry serve` needs and httplib 0.11 does not have: a cap
// on the whole request head (431), a deadline for reading it, a write deadline per answer, a
// fixed number of connections served at once (the rest refused with 503 at once rather than
// queued behind idle ones), and a stop that lets answers in flight finish within a bound.
// Each connection has a worker thread of its own, so a client that stops reading holds up only
// its own worker, and only until the write deadline.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <httplib.h>

namespace kestry::app {

struct ServerLimits {
  std::size_t maxHeadBytes = 8192;               // request line and headers, CRLFs included
  std::chrono::milliseconds readTimeout{10000};  // for a request head, from its first byte
  std::chrono::milliseconds writeTimeout{10000};
  std::chrono::milliseconds keepAliveTimeout{5000};  // between requests of one connection
  std::size_t requestsPerConnection = 1000;
  std::size_t maxConnections = 128;
  // After stopGracefully(), what answers in flight still get.
  std::chrono::milliseconds drainTime{1500};
};

class StopSignal;

class BoundedServer : public httplib::Server {
 public:
  explicit BoundedServer(ServerLimits limits);
  ~BoundedServer() override;
  BoundedServer(const BoundedServer&) = delete;
  BoundedServer& operator=(const BoundedServer&) = delete;
  BoundedServer(BoundedServer&&) = delete;
  BoundedServer& operator=(BoundedServer&&) = delete;

  // Binds the listening socket to `ip` and `port` (0: any free port); the port bound, or 0.
  int bind(const std::string& ip, int port);

  // Stops accepting; idle connections close at once, answers in flight get limits.drainTime.
  // listen() returns once every worker is done. Safe from any thread.
  void stopGracefully();

  // Whether the request being handled on this thread announced a body, which is never read:
  // its connection is then closed after the answer.
  static void closeAfterThisAnswer();

 private:
  // httplib's names, which it calls.
  bool process_and_close_socket(int sock) override;  // NOLINT(readability-identifier-naming)

  ServerLimits limits;
  std::shared_ptr<StopSignal> stop;
};

}  // namespace kestry::app
