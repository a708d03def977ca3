/*
 * Listens on a loopback port that the kernel picks and serves each client on a thread of its own.
 * The acceptor thread starts a tunnel thread per connection, which reads the request head, records
 * it, connects to the requested port on loopback and relays bytes until one side ends. The mutex
 * guards the recorded heads, which the test may read while tunnels are still adding to them.
 * Destruction stops the acceptor first and then joins the tunnels, so no thread outlives the
 * shared state.
 */
#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kestry::testing {
namespace {

constexpr int kPollMilliseconds = 50;  // how soon a tunnel notices that the proxy is stopping

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has gone
// into a false result instead of a SIGPIPE that would end the test program. Zero length succeeds
// without a call.
bool sendAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    data += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Returns a connected socket that the caller must close, or -1 if nothing accepts on that port.
int connectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct ConnectProxy::Impl {
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex mutex;
  std::vector<std::string> heads;
  std::vector<std::thread> tunnels;

  void acceptLoop() {
    while (!stopping) {
      const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        return;
      }
      const std::lock_guard lock(mutex);
      tunnels.emplace_back([this, client] {
        serve(client);
        close(client);
      });
    }
  }

  // Reads the request head; for a CONNECT, answers 200 and relays bytes both ways until either
  // side closes. Anything else gets a 405.
  void serve(int client) {
    std::string head;
    std::array<char, 4096> buffer{};
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = recv(client, buffer.data(), buffer.size(), 0);
      if (got <= 0) {
        return;
      }
      head.append(buffer.data(), static_cast<std::size_t>(got));
    }
    // A client may send tunnel bytes right behind its head, in the same read. They are kept here,
    // before the head is cut, and forwarded first once the server is connected.
    const std::string rest = head.substr(head.find("\r\n\r\n") + 4);
    head.resize(head.find("\r\n\r\n"));
    {
      // Recorded before any answer goes out, so a client that has its answer can rely on finding
      // its request in requests().
      const std::lock_guard lock(mutex);
      heads.push_back(head);
    }
    // In "CONNECT board.test:4443 HTTP/1.1" the colon is at 18 and the next space at 23, so the
    // digits from 19 to 22 give port 4443. The host is never looked up.
    const std::size_t colon = head.find(':');
    const std::size_t space = head.find(' ', colon);
    if (head.rfind("CONNECT ", 0) != 0 || colon == std::string::npos ||
        space == std::string::npos) {
      const std::string refused = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
      sendAll(client, refused.data(), refused.size());
      return;
    }
    int port = 0;
    std::from_chars(head.data() + colon + 1, head.data() + space, port);
    const int server = connectLoopback(port);
    const std::string answer = server < 0 ? "HTTP/1.1 502 Bad Gateway\r\n\r\n"
                                          : "HTTP/1.1 200 Connection established\r\n\r\n";
    // The answer is sent before `server` is tested, so the client still gets the 502 when the
    // connection failed.
    if (!sendAll(client, answer.data(), answer.size()) || server < 0 ||
        !sendAll(server, rest.data(), rest.size())) {
      // Only the server socket is closed here; the thread that called serve closes the client.
      if (server >= 0) close(server);
      return;
    }
    relay(client, server);
    close(server);
  }

  // The first end or error on either side finishes the whole tunnel, so a half-closed connection
  // is not kept going.
  void relay(int client, int server) const {
    std::array<char, 16384> buffer{};
    std::array<pollfd, 2> fds{{{client, POLLIN, 0}, {server, POLLIN, 0}}};
    while (!stopping) {
      if (poll(fds.data(), fds.size(), kPollMilliseconds) < 0) {
        return;
      }
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) {
          continue;
        }
        const ssize_t got = recv(fds[i].fd, buffer.data(), buffer.size(), 0);
        // With two entries, 1 - i is the opposite side: 0 sends to 1 and 1 to 0.
        if (got <= 0 || !sendAll(fds[1 - i].fd, buffer.data(), static_cast<std::size_t>(got))) {
          return;
        }
      }
    }
  }
};

ConnectProxy::ConnectProxy() : impl(std::make_unique<Impl>()) {
  impl->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at 0, which asks the kernel for a free one; getsockname then tells which it
  // chose.
  if (bind(impl->listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(impl->listener, 16) != 0 ||
      getsockname(impl->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(impl->listener);
    throw std::runtime_error("test proxy cannot listen on loopback");
  }
  impl->port = ntohs(address.sin_port);
  impl->acceptor = std::thread([this] { impl->acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  // The flag is set before accept is woken, and the listener is closed only after the join, so its
  // number cannot be reused while the acceptor still holds it.
  impl->stopping = true;
  shutdown(impl->listener, SHUT_RDWR);  // wakes the blocked accept
  impl->acceptor.join();
  close(impl->listener);
  // No lock is needed, as the joined acceptor can add no more threads. Holding it would deadlock
  // with a tunnel waiting to record its head.
  for (std::thread& tunnel : impl->tunnels) {
    tunnel.join();
  }
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl->port); }

std::vector<std::string> ConnectProxy::requests() const {
  const std::lock_guard lock(impl->mutex);
  return impl->heads;
}

}  // namespace kestry::testing
