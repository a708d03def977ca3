#pragma once

// An HTTPS (or plain HTTP) server on a loopback port, run in the test's own process, that gives
// each request path the answer the test set up and records every request it receives.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/certs.h"

namespace kestry::testing {

// One answer of the server.
struct Reply {
  enum class Delivery {
    Whole,      // the body at once
    Trickle,    // the body in small pieces with short pauses between them
    CutShort,   // half of the announced body, then the connection is closed
    Blanks,     // `size` blanks, chunked, or blanks without end for a size of 0
    Inflating,  // a gzip stream of `size` blanks, chunked and compressed as it goes out
    Announced,  // a Content-Length of `size`, then the connection is closed
  };

  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  Delivery delivery = Delivery::Whole;
  std::uint64_t size = 0;
  // Runs before the answer goes out, while the client waits with its request sent.
  std::function<void()> whileHeld;

  static Reply json(std::string body, int status = 200);
  static Reply html(std::string page, int status = 200);
  static Reply text(std::string body, int status = 200);
  static Reply redirect(int status, std::string location);
  // Announced as gzip, but what follows the gzip header is no deflate stream.
  static Reply corruptGzip();
  // An answer that never ends.
  static Reply endless();
  // `bytes` blanks, chunked, in pieces of 64 KiB.
  static Reply chunkedBlanks(std::uint64_t bytes);
  // A small gzip stream, announced as such, that inflates to `bytes` blanks; made as it is sent,
  // so that no buffer of that size is ever held.
  static Reply inflatingTo(std::uint64_t bytes);
  // Headers announcing a body of `bytes`, and no body.
  static Reply announcing(std::uint64_t bytes);

  // This reply with its body gzip-compressed and announced with "Content-Encoding: gzip".
  [[nodiscard]] Reply gzipped() const;
  [[nodiscard]] Reply deliveredAs(Delivery how) const;
  [[nodiscard]] Reply heldWhile(std::function<void()> hold) const;
};

// What the server saw of one request.
struct SeenRequest {
  std::string method;
  std::string host;                           // the Host header
  std::string target;                         // the request target as sent, still percent-encoded
  std::optional<std::string> cookie;          // repeated headers are joined with "; "
  std::optional<std::string> acceptEncoding;  // likewise
  std::string userAgent;
};

class TestServer {
 public:
  enum class Scheme { Https, Http };

  // For https, presents a certificate for kServerNames issued by a root made for this server.
  explicit TestServer(Scheme scheme = Scheme::Https);
  // Https presenting `presented`, while caPem() reports `trustedCaPem`: for certificates that
  // must be refused.
  TestServer(const Identity& presented, std::string trustedCaPem);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  [[nodiscard]] int port() const;
  // The root that clients should trust; empty for plain http.
  [[nodiscard]] const std::string& caPem() const;
  // "https://<host>:<port>" (or http), with no trailing slash.
  [[nodiscard]] std::string origin(std::string_view host = "board.test") const;

  // From now on requests whose target is exactly `target` get `reply`; unknown targets get a
  // 404 with a short text body.
  void serve(std::string target, Reply reply);
  // Every request received so far, in order of arrival.
  [[nodiscard]] std::vector<SeenRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace kestry::testing
