/*
 * Runs an httplib server on a thread of its own and turns prepared Reply values into HTTP
 * responses. A test stores a Reply under a request target; for each request the handler logs what
 * came in, copies the matching Reply under the mutex, and sends it with the lock released. The
 * delivery kind picks a content provider, which httplib calls after the handler has returned, so
 * providers own the data they send. Construction returns once the server is accepting connections,
 * and destruction stops it and joins the thread.
 */
#include "support/test_server.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kestry::testing {
namespace {

// Compresses in a single call: deflateBound gives the worst-case output size, so Z_FINISH can
// complete the stream at once and any result but Z_STREAM_END is an error.
std::string gzipCompress(const std::string& data) {
  z_stream stream{};
  // 15 window bits, plus 16 for a gzip wrapper instead of a zlib one.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  // Before the result is checked, so that zlib's state is freed on the throwing path too.
  deflateEnd(&stream);
  if (result != Z_STREAM_END) {
    throw std::runtime_error("deflate failed");
  }
  return out;
}

Reply withContent(int status, std::string body, std::string contentType) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.contentType = std::move(contentType);
  return reply;
}

Reply notFound() { return withContent(404, "no such page", "text/plain"); }

// A deflate stream of blanks, compressed piece by piece as the client reads it.
class InflatingStream {
 public:
  explicit InflatingStream(std::uint64_t bytes) : left(bytes) {
    // 15 window bits, plus 16 for a gzip wrapper instead of a zlib one.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2 failed");
    }
  }
  ~InflatingStream() { deflateEnd(&stream); }
  // zlib's internal state points back at its z_stream, so a copied or moved one would not work.
  InflatingStream(const InflatingStream&) = delete;
  InflatingStream& operator=(const InflatingStream&) = delete;

  // Writes the next piece; false once the client has gone or the stream is complete.
  bool writeNext(httplib::DataSink& sink) {
    static const std::string kBlanks(std::size_t{1} << 20, ' ');
    // For 2.5 MiB the calls take 1 MiB, 1 MiB and 0.5 MiB; the third brings `left` to 0 and
    // finishes the stream.
    const std::size_t piece =
        left < kBlanks.size() ? static_cast<std::size_t>(left) : kBlanks.size();
    left -= piece;
    // 17 KiB (16384 + 1024 bytes) of room for 1 MiB of blanks; should a piece need more, the loop
    // below empties the buffer and fills it again.
    std::string out(kBlanks.size() / 64 + 1024, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(kBlanks.data()));
    stream.avail_in = static_cast<uInt>(piece);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int result = Z_OK;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(out.data());
      stream.avail_out = static_cast<uInt>(out.size());
      result = deflate(&stream, flush);
      // Can be 0: deflate may take in a whole piece and hold its output back until later.
      const std::size_t made = out.size() - stream.avail_out;
      if (made > 0 && !sink.write(out.data(), made)) {
        return false;
      }
    } while (stream.avail_out == 0 || (flush == Z_FINISH && result == Z_OK));
    if (left == 0) {
      sink.done();
    }
    return true;
  }

 private:
  z_stream stream{};
  std::uint64_t left;
};

// Bodies are written through a content provider of known length, so that httplib sends exactly
// these bytes: it compresses bodies of some content types by itself otherwise.
void answer(const Reply& reply, httplib::Response& res) {
  // Runs on a server thread after the request was recorded and the mutex released, so the test can
  // call requests() or serve() meanwhile.
  if (reply.whileHeld) {
    reply.whileHeld();
  }
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) {
    res.set_header(name, value);
  }
  switch (reply.delivery) {
    case Reply::Delivery::Blanks:
      // `size` is captured by value because the provider still runs when `reply` is gone.
      res.set_chunked_content_provider(
          reply.contentType, [size = reply.size](std::size_t offset, httplib::DataSink& sink) {
            static const std::string kBlanks(std::size_t{1} << 16, ' ');
            const std::uint64_t left = size - offset;
            // For 100000 blanks, offset 0 sends 65536 and offset 65536 sends the last 34464 and
            // ends. Size 0 must skip this branch, or the endless answer would end at its first
            // call.
            if (size > 0 && left <= kBlanks.size()) {
              const bool written = sink.write(kBlanks.data(), static_cast<std::size_t>(left));
              sink.done();
              return written;
            }
            return sink.write(kBlanks.data(), kBlanks.size());
          });
      return;
    case Reply::Delivery::Inflating: {
      // Shared, because httplib keeps the provider in a std::function, which needs a copyable
      // callable, and the stream cannot be copied.
      auto stream = std::make_shared<InflatingStream>(reply.size);
      res.set_chunked_content_provider(reply.contentType,
                                       [stream](std::size_t /*offset*/, httplib::DataSink& sink) {
                                         return stream->writeNext(sink);
                                       });
      return;
    }
    case Reply::Delivery::Announced:
      // The headers carry the length before the provider is asked for data; its refusal then makes
      // httplib give up on the body.
      res.set_content_provider(reply.size, reply.contentType,
                               [](std::size_t /*offset*/, std::size_t /*length*/,
                                  httplib::DataSink& /*sink*/) { return false; });
      return;
    default:
      break;
  }
  // With no body there is no provider to set, and the content type is not sent either.
  if (reply.body.empty()) {
    return;
  }
  auto body = std::make_shared<const std::string>(reply.body);
  res.set_content_provider(
      body->size(), reply.contentType,
      [body, how = reply.delivery](std::size_t offset, std::size_t length,
                                   httplib::DataSink& sink) {
        switch (how) {
          case Reply::Delivery::Trickle: {
            if (offset > 0) {
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            // A 1000-byte body goes out as 16 pieces of 62 bytes and one of 8; bodies under 32
            // bytes go byte by byte, since the piece must not be 0.
            const std::size_t piece = std::max<std::size_t>(1, body->size() / 16);
            return sink.write(body->data() + offset, std::min(length, piece));
          }
          case Reply::Delivery::CutShort: {
            // For 11 bytes, the first call sends 5 and the second, at offset 5, fails. The
            // announced length stays 11, so the client can tell that the body is incomplete.
            const std::size_t half = body->size() / 2;
            return offset < half && sink.write(body->data() + offset, half - offset);
          }
          default:
            return sink.write(body->data() + offset, length);
        }
      });
}

std::unique_ptr<httplib::Server> newTlsServer(const Identity& identity) {
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
      BIO_new_mem_buf(identity.certPem.data(), static_cast<int>(identity.certPem.size())),
      &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
      BIO_new_mem_buf(identity.keyPem.data(), static_cast<int>(identity.keyPem.size())), &BIO_free);
  // Reads just the first certificate in the PEM text; any that follow it are not presented.
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), &X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!cert || !key) {
    throw std::runtime_error("test server identity does not read");
  }
  // The server takes its own references to both.
  auto server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  if (!server->is_valid()) {
    throw std::runtime_error("test server TLS setup failed");
  }
  return server;
}

}  // namespace

Reply Reply::json(std::string body, int status) {
  return withContent(status, std::move(body), "application/json");
}

Reply Reply::html(std::string page, int status) {
  return withContent(status, std::move(page), "text/html");
}

Reply Reply::text(std::string body, int status) {
  return withContent(status, std::move(body), "text/plain");
}

// `location` is used for the body first and moved into the header afterwards; the order matters.
Reply Reply::redirect(int status, std::string location) {
  // With a body of its own, as servers often send, which must not end up in the final one.
  Reply reply = withContent(status, "<a href=\"" + location + "\">moved</a>", "text/html");
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

// The explicit length of 10 keeps the zero bytes of the header, at the first of which the literal
// would otherwise end.
Reply Reply::corruptGzip() {
  // A gzip header, then a deflate block of the reserved type 3.
  Reply reply =
      json(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + "\xff\xff\xff\xff");
  reply.headers.emplace_back("Content-Encoding", "gzip");
  return reply;
}

Reply Reply::endless() { return chunkedBlanks(0); }

Reply Reply::chunkedBlanks(std::uint64_t bytes) {
  // A type httplib would not compress by itself.
  Reply reply = withContent(200, "", "application/octet-stream");
  reply.delivery = Delivery::Blanks;
  reply.size = bytes;
  return reply;
}

// `bytes` counts the blanks after inflation, not what crosses the wire.
Reply Reply::inflatingTo(std::uint64_t bytes) {
  Reply reply = withContent(200, "", "application/octet-stream");
  reply.headers.emplace_back("Content-Encoding", "gzip");
  reply.delivery = Delivery::Inflating;
  reply.size = bytes;
  return reply;
}

Reply Reply::announcing(std::uint64_t bytes) {
  Reply reply = withContent(200, "", "application/json");
  reply.delivery = Delivery::Announced;
  reply.size = bytes;
  return reply;
}

// Changes a copy and leaves the original as it was. It acts on `body`, so it suits the deliveries
// that send one; the generated ones ignore the body but would still carry the added header.
Reply Reply::gzipped() const {
  Reply reply = *this;
  reply.body = gzipCompress(body);
  reply.headers.emplace_back("Content-Encoding", "gzip");
  return reply;
}

Reply Reply::deliveredAs(Delivery how) const {
  Reply reply = *this;
  reply.delivery = how;
  return reply;
}

// `hold` is copied along with the reply for each request and called on a server thread, so
// whatever it refers to must outlive those requests.
Reply Reply::heldWhile(std::function<void()> hold) const {
  Reply reply = *this;
  reply.whileHeld = std::move(hold);
  return reply;
}

// Shared by the test's thread and the server's threads. `mutex` guards `replies` and `seen`;
// `tls`, `caPem`, `server` and `port` are set before the thread starts and need no lock.
struct TestServer::Impl {
  bool tls = true;
  std::string caPem;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  // Set when listening ends, so that start() does not wait forever for a server that failed at
  // once.
  std::atomic<bool> stopped{false};
  int port = -1;

  mutable std::mutex mutex;
  std::map<std::string, Reply> replies;
  std::vector<SeenRequest> seen;

  void start() {
    // Several workers, so that one held or slow answer does not block other requests. httplib owns
    // and deletes the pool.
    server->new_task_queue = [] { return new httplib::ThreadPool(4); };
    // With keep-alive, stop() would wait for an idle client to go away.
    server->set_keep_alive_max_count(1);
    // Handling requests ahead of httplib's routing means that the method plays no part in choosing
    // a reply.
    server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      answer(record(req), res);
      return httplib::Server::HandlerResponse::Handled;
    });
    // Bound before the thread exists: the port is known when start() returns, and a failure can
    // throw with no thread left to join.
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      throw std::runtime_error("test server cannot bind a loopback port");
    }
    thread = std::thread([this] {
      server->listen_after_bind();
      stopped = true;
    });
    // stop() before the accept loop runs would do nothing.
    while (!server->is_running() && !stopped) {
      std::this_thread::yield();
    }
  }

  // Returns a copy, so that a later serve() for the same target cannot change an answer being
  // sent.
  Reply record(const httplib::Request& req) {
    // Repeated headers are joined, so that a second one cannot hide.
    auto header = [&](const char* name) -> std::optional<std::string> {
      // Stays empty when the header is absent, which differs from a header with an empty value.
      // Cookie lines "a=1" and "b=2" give "a=1; b=2".
      std::optional<std::string> joined;
      for (std::size_t i = 0; i < req.get_header_value_count(name); ++i) {
        joined =
            joined ? *joined + "; " + req.get_header_value(name, i) : req.get_header_value(name, i);
      }
      return joined;
    };
    std::lock_guard lock(mutex);
    seen.push_back({req.method, req.get_header_value("Host"), req.target, header("Cookie"),
                    header("Accept-Encoding"), req.get_header_value("User-Agent")});
    // The query string is part of the key: "/a?x=1" does not find a reply set for "/a".
    auto found = replies.find(req.target);
    return found != replies.end() ? found->second : notFound();
  }
};

TestServer::TestServer(Scheme scheme) : impl(std::make_unique<Impl>()) {
  impl->tls = scheme == Scheme::Https;
  if (impl->tls) {
    CertificateAuthority root;
    impl->caPem = root.pem();
    impl->server = newTlsServer(root.issue(kServerNames));
  } else {
    impl->server = std::make_unique<httplib::Server>();
  }
  impl->start();
}

// The two arguments are not checked against each other, so a test can pair a certificate with a
// root that did not issue it.
TestServer::TestServer(const Identity& presented, std::string trustedCaPem)
    : impl(std::make_unique<Impl>()) {
  impl->caPem = std::move(trustedCaPem);
  impl->server = newTlsServer(presented);
  impl->start();
}

TestServer::~TestServer() {
  // Makes listen_after_bind() return and the thread end. The join must come before `impl` is
  // destroyed, since the thread uses it; a reply still held delays both.
  impl->server->stop();
  impl->thread.join();
}

int TestServer::port() const { return impl->port; }

const std::string& TestServer::caPem() const { return impl->caPem; }

std::string TestServer::origin(std::string_view host) const {
  return std::string(impl->tls ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(impl->port);
}

// A second call for the same target replaces the first reply.
void TestServer::serve(std::string target, Reply reply) {
  std::lock_guard lock(impl->mutex);
  impl->replies.insert_or_assign(std::move(target), std::move(reply));
}

// A snapshot. Requests are recorded before they are answered, so a client that has its answer will
// find its request here.
std::vector<SeenRequest> TestServer::requests() const {
  std::lock_guard lock(impl->mutex);
  return impl->seen;
}

}  // namespace kestry::testing
