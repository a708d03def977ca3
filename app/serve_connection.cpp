#include "serve_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "serve_headers.h"

namespace kestry::app {

using Clock = std::chrono::steady_clock;

// Tells every connection that the server is stopping: a pipe that becomes readable, so that a
// worker waiting in poll() wakes, and the instant by which answers in flight must be done.
class StopSignal {
 public:
  StopSignal() {
    if (pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) != 0) fds = {-1, -1};
  }
  ~StopSignal() {
    for (const int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  StopSignal(StopSignal&&) = delete;
  StopSignal& operator=(StopSignal&&) = delete;

  void raise(Clock::time_point drainEnd) {
    deadline.store(drainEnd.time_since_epoch().count());
    stopping.store(true);
    const char byte = 1;
    static_cast<void>(write(fds[1], &byte, 1));
  }
  [[nodiscard]] bool raised() const { return stopping.load(); }
  // Connections being served; after a stop each closes once its answer in flight is out.
  std::atomic<int> open{0};
  [[nodiscard]] int fd() const { return fds[0]; }
  // `own`, or the end of the drain time when that comes first.
  [[nodiscard]] Clock::time_point limit(Clock::time_point own) const {
    if (!stopping.load()) return own;
    return std::min(own, Clock::time_point(Clock::duration(deadline.load())));
  }

 private:
  std::array<int, 2> fds{};
  std::atomic<bool> stopping{false};
  std::atomic<Clock::rep> deadline{0};
};

namespace {

// Workers, one connection each; a connection that finds every worker taken is refused at once.
class ConnectionPool final : public httplib::TaskQueue {
 public:
  explicit ConnectionPool(std::size_t workers) {
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      threads.emplace_back([this] { work(); });
    }
  }
  ~ConnectionPool() override = default;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ConnectionPool(ConnectionPool&&) = delete;
  ConnectionPool& operator=(ConnectionPool&&) = delete;

  // httplib's names, which it calls.
  void enqueue(std::function<void()> job) override;  // NOLINT(readability-identifier-naming)
  void shutdown() override;                          // NOLINT(readability-identifier-naming)

 private:
  void work();

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::size_t idle = 0;
  bool ending = false;
  std::vector<std::thread> threads;
};

// Set while the accepting thread runs a job it has no worker for: the connection is refused.
thread_local bool tRefusing = false;

void ConnectionPool::enqueue(std::function<void()> job) {
  {
    std::unique_lock lock(mutex);
    if (jobs.size() < idle) {
      jobs.push_back(std::move(job));
      lock.unlock();
      wake.notify_one();
      return;
    }
  }
  tRefusing = true;
  job();
  tRefusing = false;
}

void ConnectionPool::shutdown() {
  {
    const std::scoped_lock lock(mutex);
    ending = true;
  }
  wake.notify_all();
  for (std::thread& thread : threads) thread.join();
}

void ConnectionPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex);
      ++idle;
      wake.wait(lock, [this] { return !jobs.empty() || ending; });
      --idle;
      if (jobs.empty()) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    job();
  }
}

// One connection's socket as httplib reads and writes it, with the head budget and deadlines.
class Connection final : public httplib::Stream {
 public:
  Connection(int sock, const ServerLimits& limits, const StopSignal& stop)
      : sock(sock), limits(limits), stop(stop) {}

  // Waits up to `timeout` for the first byte of a request; false when none comes, the client
  // closed, or the server is stopping.
  bool waitForRequest(std::chrono::milliseconds timeout) {
    if (start < filled) return true;
    const Clock::time_point until = Clock::now() + timeout;
    // A request whose first bytes came before the stop is one in flight: it is answered.
    const bool readable = stop.raised() ? readableNow() : waitFor(POLLIN, until, true);
    return readable && fill() > 0;
  }

  void beginRequest() {
    headBytes = 0;
    written = 0;
    tooLarge = false;
    readDeadline = Clock::now() + limits.readTimeout;
  }
  [[nodiscard]] bool headTooLarge() const { return tooLarge; }
  [[nodiscard]] bool answered() const { return written > 0; }

  // httplib's names, which it calls.
  // NOLINTBEGIN(readability-identifier-naming)
  [[nodiscard]] bool is_readable() const override { return start < filled; }
  [[nodiscard]] bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    describe(getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    describe(getsockname, ip, port);
  }
  [[nodiscard]] int socket() const override { return sock; }
  // NOLINTEND(readability-identifier-naming)

  // Writes all of `bytes` within the write deadline; whether it could.
  bool writeAll(std::string_view bytes) {
    return write(bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

 private:
  // Waits for `events` on the socket until `until` (cut short by a stop); with `endOnStop`, a
  // stop ends the wait at once.
  [[nodiscard]] bool waitFor(short events, Clock::time_point until, bool endOnStop) const {
    for (;;) {
      const Clock::time_point limit = stop.limit(until);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now());
      if (left.count() <= 0) return false;
      std::array<pollfd, 2> fds{{{sock, events, 0}, {stop.fd(), POLLIN, 0}}};
      const nfds_t count = stop.raised() ? 1 : 2;
      const int ready = poll(fds.data(), count, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
      if (fds[0].revents != 0) return true;
      if (endOnStop) return readableNow();
    }
  }

  [[nodiscard]] bool readableNow() const {
    pollfd ready{sock, POLLIN, 0};
    return poll(&ready, 1, 0) > 0;
  }

  ssize_t fill() {
    for (;;) {
      const ssize_t got = recv(sock, buffer.data(), buffer.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      start = 0;
      filled = got > 0 ? static_cast<std::size_t>(got) : 0;
      return got;
    }
  }

  using NameCall = int (*)(int, sockaddr*, socklen_t*);
  void describe(NameCall call, std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own casts
    if (call(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (address.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);  // NOLINT
      inet_ntop(AF_INET6, &v6->sin6_addr, text.data(), text.size());
      port = ntohs(v6->sin6_port);
    } else {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);  // NOLINT
      inet_ntop(AF_INET, &v4->sin_addr, text.data(), text.size());
      port = ntohs(v4->sin_port);
    }
    ip = text.data();
  }

  int sock;
  const ServerLimits& limits;
  const StopSignal& stop;
  std::array<char, 4096> buffer{};
  std::size_t start = 0;
  std::size_t filled = 0;
  std::size_t headBytes = 0;
  std::size_t written = 0;
  bool tooLarge = false;
  Clock::time_point readDeadline{};
};

// The connection this thread serves, for the error handler and the routes.
thread_local Connection* tConnection = nullptr;
thread_local bool tCloseAfterAnswer = false;

ssize_t Connection::read(char* ptr, size_t size) {
  // Nothing but a request head is ever read (bodies are refused unread), so every byte counts.
  if (headBytes >= limits.maxHeadBytes) {
    tooLarge = true;
    return -1;
  }
  size = std::min(size, limits.maxHeadBytes - headBytes);
  if (start == filled) {
    if (!waitFor(POLLIN, readDeadline, false) || fill() <= 0) return -1;
  }
  const std::size_t count = std::min(size, filled - start);
  std::memcpy(ptr, buffer.data() + start, count);
  start += count;
  headBytes += count;
  return static_cast<ssize_t>(count);
}

ssize_t Connection::write(const char* ptr, size_t size) {
  const Clock::time_point until = Clock::now() + limits.writeTimeout;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t sent = send(sock, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLOUT, until, false)) {
      continue;
    }
    return -1;
  }
  written += done;
  return static_cast<ssize_t>(done);
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    default:
      break;
  }
  return "Internal Server Error";
}

void closeSocket(int sock) {
  shutdown(sock, SHUT_RDWR);
  close(sock);
}

}  // namespace

BoundedServer::BoundedServer(ServerLimits limits)
    : limits(limits), stop(std::make_shared<StopSignal>()) {
  new_task_queue = [workers = limits.maxConnections] { return new ConnectionPool(workers); };
  set_payload_max_length(0);
  // Errors httplib answers by itself: a head it cannot parse (or that ran past the budget), a
  // body, a target too long.
  set_keep_alive_max_count(limits.requestsPerConnection);
  // Without httplib's SO_REUSEPORT, which would let a second server share a port in use.
  set_socket_options([](int sock) {
    const int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  });
  set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (tConnection != nullptr && tConnection->headTooLarge()) {
      res.status = 431;
      res.set_content("request head larger than 8 KiB\n", std::string(kTextType));
      return HandlerResponse::Handled;
    }
    // httplib asks about every answer of 400 or more, the routes' own ones too.
    if (!res.body.empty()) return HandlerResponse::Unhandled;
    res.set_content(std::string(reasonPhrase(res.status)) + "\n", std::string(kTextType));
    return HandlerResponse::Handled;
  }));
}

BoundedServer::~BoundedServer() = default;

int BoundedServer::bind(const std::string& ip, int port) {
  if (port == 0) {
    port = bind_to_any_port(ip);
    if (port <= 0) return 0;
  } else if (!bind_to_port(ip, port)) {
    return 0;
  }
  // httplib listens with a backlog of 5, which drops the connections of a burst of viewers
  // (their SYNs are retried only a second later); a second listen() only widens it.
  ::listen(svr_sock_, SOMAXCONN);
  return port;
}

void BoundedServer::stopGracefully() {
  const Clock::time_point drainEnd = Clock::now() + limits.drainTime;
  stop->raise(drainEnd);
  // httplib stops writing bodies once its listening socket is closed, so that waits for the
  // connections to finish their answers in flight and close; meanwhile a new connection only
  // gets an answer to a request it has already sent.
  while (stop->open.load() > 0 && Clock::now() < drainEnd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  httplib::Server::stop();
}

void BoundedServer::closeAfterThisAnswer() { tCloseAfterAnswer = true; }

bool BoundedServer::process_and_close_socket(int sock) {
  if (tRefusing) {
    const std::string answer =
        closingAnswer(503, "Service Unavailable", "too many connections; try again shortly");
    static_cast<void>(send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
    closeSocket(sock);
    return false;
  }
  const int on = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

  ++stop->open;
  Connection connection(sock, limits, *stop);
  tConnection = &connection;
  bool kept = false;
  for (std::size_t served = 0; served < limits.requestsPerConnection; ++served) {
    const auto wait = served == 0 ? limits.readTimeout : limits.keepAliveTimeout;
    if (!connection.waitForRequest(wait)) break;
    connection.beginRequest();
    tCloseAfterAnswer = false;
    const bool last = served + 1 == limits.requestsPerConnection || stop->raised();
    bool closed = false;
    // No answer is compressed per request (that would cost every request what rendering once
    // saves), so what the client accepts is not looked at.
    kept = process_request(connection, last, closed,
                           [](httplib::Request& req) { req.headers.erase("Accept-Encoding"); });
    if (connection.headTooLarge() && !connection.answered()) {
      connection.writeAll(
          closingAnswer(431, "Request Header Fields Too Large", "request head larger than 8 KiB"));
      break;
    }
    if (!kept || closed || last || tCloseAfterAnswer || connection.headTooLarge()) break;
  }
  tConnection = nullptr;
  closeSocket(sock);
  --stop->open;
  return kept;
}

}  // namespace kestry::app
