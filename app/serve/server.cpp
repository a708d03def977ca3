#include "serve/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "serve/routes.h"

namespace kestry::app {
namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// How often each thread looks for deadlines that have passed.
constexpr std::chrono::milliseconds kSweepEvery{100};
// After a closing answer, how long what the client still sends is read and dropped, so that
// closing does not reset the connection under the answer.
constexpr std::chrono::milliseconds kLingerTime{1000};
// The thread's buffer that every read goes into first.
constexpr std::size_t kReadBuffer = 16384;

// A client address, IPv4 ones mapped into IPv6.
struct Address {
  std::array<unsigned char, 16> bytes{};
  friend bool operator==(const Address&, const Address&) = default;
};

struct AddressHash {
  std::size_t operator()(const Address& address) const {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const unsigned char byte : address.bytes) {
      hash = (hash ^ byte) * 1099511628211ULL;
    }
    return static_cast<std::size_t>(hash);
  }
};

Address addressOf(const sockaddr_storage& peer) {
  Address address;
  if (peer.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);  // NOLINT: the socket API
    std::memcpy(address.bytes.data(), &v6->sin6_addr, 16);
  } else {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);  // NOLINT: the socket API
    address.bytes[10] = 0xff;
    address.bytes[11] = 0xff;
    std::memcpy(address.bytes.data() + 12, &v4->sin_addr, 4);
  }
  return address;
}

std::string addressText(const sockaddr_storage& peer) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (peer.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);  // NOLINT: the socket API
    inet_ntop(AF_INET6, &v6->sin6_addr, text.data(), text.size());
  } else {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);  // NOLINT: the socket API
    inet_ntop(AF_INET, &v4->sin_addr, text.data(), text.size());
  }
  return text.data();
}

// Where a connection is. Each phase is a list of its thread, in the order the connections
// entered it, so that the first of each is the one whose deadline comes first.
enum class Phase {
  Waiting,    // for a head, none of it yet or part of it
  Idle,       // kept alive between two requests
  Writing,    // an answer the socket could not take at once
  Held,       // a request waiting for the pages: the first board's, or a day's that opened
  Lingering,  // after a closing answer
  Closed,
};
constexpr std::size_t kPhases = 5;

class Worker;
class Connection;

struct List {
  Connection* first = nullptr;
  Connection* last = nullptr;
  std::size_t size = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Worker& worker, Tcp::socket socket, Address address, std::uint64_t id)
      : worker(worker), socket(std::move(socket)), address(address), id(id) {}

  void start();
  void close();
  // The pages came, or `waitedEnough` for them: the held request is answered.
  void resume(bool waitedEnough);
  // The server is stopping: whatever has not begun ends now.
  void stopping();
  // Over its address's cap with nothing idle to close: the next answer is its last, or it
  // gets 503 now if it has sent nothing.
  void refuse();

  Worker& worker;
  Tcp::socket socket;
  Address address;
  std::uint64_t id;
  std::string peer;  // for the access log only

  Phase phase = Phase::Closed;
  Clock::time_point since;
  Connection* previous = nullptr;
  Connection* next = nullptr;

  std::string pending;  // received and not yet answered: part of a head, or pipelined requests
  std::size_t served = 0;
  bool lastAnswer = false;
  bool heldEnough = false;  // held as long as it may be once: never held again

 private:
  void waitToRead();
  void readable(const boost::system::error_code& error);
  // Answers what `bytes` holds, `kept` telling whether they are `pending` itself.
  void take(std::string_view bytes, bool kept);
  void keep(std::string_view rest, bool kept);
  // Writes what the socket takes; true once the whole answer is out.
  bool writeSome(bool& failed);
  void writable(const boost::system::error_code& error);
  void answered();
  void linger();
  void enter(Phase next);

  std::shared_ptr<Connection> self;  // while it is open, its thread's lists hold it
  Reply reply;
  std::size_t written = 0;
  std::string logged;  // method and target, with the access log
};

class ServerState;

class Worker {
 public:
  Worker(ServerState& server, std::size_t index) : server(server), index(index), timer(context) {}

  void run();
  void adopt(int fd, bool v6, Address address, std::uint64_t id, std::string peer);
  // Closes one connection to make room: lingering, then kept alive (the oldest), then from
  // `tiers` 2 on the one waiting with the least of a head. Only those of `address` when given,
  // and only those older than connection `spare` (any, for 0): evictions that lag behind under
  // load never close a viewer who came after the one they make room for, who has sent nothing
  // yet either. Whether one was closed.
  bool evict(const Address* address, int tiers, std::uint64_t spare);
  void refuse(std::uint64_t id);
  void wakeHeld();
  void beginStop();

  void link(Connection& connection, Phase phase);
  void unlink(Connection& connection);
  void closed(Connection& connection);

  ServerState& server;
  std::size_t index;
  asio::io_context context{1};
  asio::steady_timer timer;
  std::array<char, kReadBuffer> buffer{};
  std::array<List, kPhases> lists{};
  std::size_t open = 0;
  bool stopping = false;
  Clock::time_point drainEnd;

  // Read by the accepting thread to choose where to make room.
  std::atomic<Clock::rep> oldestIdle{std::numeric_limits<Clock::rep>::max()};
  std::atomic<std::size_t> waiting{0};

 private:
  void sweep();
  void publish();
};

class ServerState {
 public:
  ServerState(ServerLimits limits, ServerHandlers handlers, int threads)
      : limits(limits), handlers(std::move(handlers)) {
    workers.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i) {
      workers.push_back(std::make_unique<Worker>(*this, static_cast<std::size_t>(i)));
    }
  }

  void acceptSome();
  void admitted(int fd, const sockaddr_storage& peer);
  void released(const Address& address);
  // Makes room for one connection: of `address` when given, anywhere otherwise. Asks the
  // threads in turn, from `start`, the idle tiers first; `spare` is the connection that needs
  // the room. When nothing could be closed for an address, `spare` is refused.
  void makeRoom(std::optional<Address> address, std::uint64_t spare, std::size_t spareWorker,
                std::size_t start, std::size_t asked, int tiers);

  ServerLimits limits;
  ServerHandlers handlers;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  std::unique_ptr<Tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> retry;  // after running out of descriptors
  std::atomic<bool> stopping{false};
  std::atomic<bool> fault{false};
  std::atomic<std::size_t> connections{0};
  std::uint64_t nextId = 0;
  std::size_t nextWorker = 0;

  std::mutex addressesMutex;
  std::unordered_map<Address, std::size_t, AddressHash> addresses;
};

// --- Connection

void Connection::start() {
  self = shared_from_this();
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.set_option(Tcp::no_delay(true), ignored);
  worker.link(*this, Phase::Waiting);
  waitToRead();
}

void Connection::enter(Phase next) {
  worker.unlink(*this);
  worker.link(*this, next);
}

void Connection::waitToRead() {
  socket.async_wait(Tcp::socket::wait_read,
                    [self = shared_from_this()](const boost::system::error_code& error) {
                      self->readable(error);
                    });
}

void Connection::readable(const boost::system::error_code& error) {
  if (phase == Phase::Closed) return;
  if (error) return close();
  std::array<char, kReadBuffer>& scratch = worker.buffer;
  // An unfinished head grows only to one byte past the limit, which is enough to refuse it.
  const std::size_t room = pending.empty()
                               ? scratch.size()
                               : kMaxHeadBytes + 1 - std::min(pending.size(), kMaxHeadBytes);
  boost::system::error_code readError;
  const std::size_t got = socket.read_some(asio::buffer(scratch.data(), room), readError);
  if (readError == asio::error::would_block || readError == asio::error::try_again) {
    return waitToRead();
  }
  if (readError || got == 0) return close();
  if (phase == Phase::Lingering) return waitToRead();  // dropped
  if (phase == Phase::Idle) enter(Phase::Waiting);     // the head's time starts now
  if (pending.empty()) return take(std::string_view(scratch.data(), got), false);
  pending.append(scratch.data(), got);
  take(pending, true);
}

void Connection::keep(std::string_view rest, bool kept) {
  if (!kept) {
    pending.assign(rest);
  } else if (rest.empty()) {
    // Nothing is held between requests.
    std::string().swap(pending);
  } else {
    pending.erase(0, pending.size() - rest.size());
  }
}

void Connection::take(std::string_view bytes, bool kept) {
  for (;;) {
    Request request;
    const HeadParse head = parseHead(bytes, request);
    if (head.kind == HeadParse::Kind::Incomplete) {
      keep(bytes, kept);
      return waitToRead();
    }
    const bool logging = static_cast<bool>(worker.server.handlers.log);
    if (head.kind == HeadParse::Kind::Refused) {
      keep({}, kept);
      reply = refusal(head.status);
      if (logging) logged = "-";
    } else {
      if (!heldEnough && !worker.stopping && !worker.server.handlers.ready()) {
        keep(bytes, kept);
        return enter(Phase::Held);
      }
      ++served;
      const bool mayKeepOpen =
          !lastAnswer && !worker.stopping && served < worker.server.limits.requestsPerConnection;
      reply = worker.server.handlers.respond(request, mayKeepOpen);
      if (logging) {
        logged.assign(request.method);
        logged += ' ';
        logged += request.target;
      }
      bytes.remove_prefix(head.length);
      keep(bytes, kept);
      kept = true;
    }
    written = 0;
    bool failed = false;
    if (!writeSome(failed)) {
      if (failed) return close();
      enter(Phase::Writing);
      socket.async_wait(Tcp::socket::wait_write,
                        [self = shared_from_this()](const boost::system::error_code& error) {
                          self->writable(error);
                        });
      return;
    }
    answered();
    if (!reply.keepOpen) return linger();
    reply = {};
    if (pending.empty()) {
      if (phase != Phase::Idle) enter(Phase::Idle);
      return waitToRead();
    }
    bytes = pending;
  }
}

bool Connection::writeSome(bool& failed) {
  // The pieces from where the last write stopped, in one gathered write.
  std::array<asio::const_buffer, 3> pieces{};
  std::size_t skip = written;
  std::size_t count = 0;
  for (const std::string_view piece : {reply.head, reply.connection, reply.body}) {
    if (skip >= piece.size()) {
      skip -= piece.size();
      continue;
    }
    pieces.at(count++) = asio::buffer(piece.data() + skip, piece.size() - skip);
    skip = 0;
  }
  if (count == 0) return true;
  boost::system::error_code error;
  written += socket.write_some(pieces, error);
  if (error == asio::error::would_block || error == asio::error::try_again) return false;
  if (error) {
    failed = true;
    return false;
  }
  return written == reply.size();
}

void Connection::writable(const boost::system::error_code& error) {
  if (phase == Phase::Closed) return;
  if (error) return close();
  bool failed = false;
  if (!writeSome(failed)) {
    if (failed) return close();
    socket.async_wait(Tcp::socket::wait_write,
                      [self = shared_from_this()](const boost::system::error_code& next) {
                        self->writable(next);
                      });
    return;
  }
  answered();
  if (!reply.keepOpen) return linger();
  reply = {};
  if (pending.empty()) {
    enter(Phase::Idle);
    return waitToRead();
  }
  enter(Phase::Waiting);
  take(pending, true);
}

void Connection::answered() {
  if (worker.server.handlers.log) {
    std::string line = logged;
    line += ' ';
    line += std::to_string(reply.status);
    line += ' ';
    line += std::to_string(written);
    line += ' ';
    line += peer;
    worker.server.handlers.log(line);
  }
  reply.owner.reset();
}

void Connection::linger() {
  reply = {};
  std::string().swap(pending);
  boost::system::error_code ignored;
  socket.shutdown(Tcp::socket::shutdown_send, ignored);
  enter(Phase::Lingering);
  if (worker.stopping && socket.available(ignored) == 0) return close();
  waitToRead();
}

void Connection::close() {
  if (phase == Phase::Closed) return;
  const std::shared_ptr<Connection> alive = std::move(self);
  worker.unlink(*this);
  phase = Phase::Closed;
  boost::system::error_code ignored;
  socket.close(ignored);
  reply = {};
  std::string().swap(pending);
  worker.closed(*this);
}

void Connection::resume(bool waitedEnough) {
  if (phase != Phase::Held) return;
  heldEnough = heldEnough || waitedEnough;
  enter(Phase::Waiting);
  take(pending, true);
}

void Connection::stopping() {
  boost::system::error_code ignored;
  const bool unread = socket.available(ignored) > 0;
  switch (phase) {
    case Phase::Idle:
    case Phase::Waiting:
      // A request whose first bytes came before the stop is one in flight: it is answered.
      if (pending.empty() && !unread) close();
      break;
    case Phase::Lingering:
      if (!unread) close();
      break;
    case Phase::Held:
      resume(true);
      break;
    case Phase::Writing:
    case Phase::Closed:
      break;
  }
}

void Connection::refuse() {
  if (phase == Phase::Waiting && pending.empty()) {
    reply = tooManyConnections();
    logged = "-";
    written = 0;
    bool failed = false;
    // Best effort: a client that cannot take 300 bytes at once is closed without them.
    if (writeSome(failed)) {
      answered();
      return linger();
    }
    return close();
  }
  lastAnswer = true;
}

// --- Worker

void Worker::link(Connection& connection, Phase phase) {
  List& list = lists.at(static_cast<std::size_t>(phase));
  connection.phase = phase;
  connection.since = Clock::now();
  connection.previous = list.last;
  connection.next = nullptr;
  (list.last != nullptr ? list.last->next : list.first) = &connection;
  list.last = &connection;
  ++list.size;
  if (phase == Phase::Idle || phase == Phase::Waiting) publish();
}

void Worker::unlink(Connection& connection) {
  if (connection.phase == Phase::Closed) return;
  const Phase phase = connection.phase;
  List& list = lists.at(static_cast<std::size_t>(phase));
  (connection.previous != nullptr ? connection.previous->next : list.first) = connection.next;
  (connection.next != nullptr ? connection.next->previous : list.last) = connection.previous;
  connection.previous = connection.next = nullptr;
  --list.size;
  if (phase == Phase::Idle || phase == Phase::Waiting) publish();
}

void Worker::publish() {
  const List& idle = lists.at(static_cast<std::size_t>(Phase::Idle));
  oldestIdle.store(idle.first != nullptr ? idle.first->since.time_since_epoch().count()
                                         : std::numeric_limits<Clock::rep>::max(),
                   std::memory_order_relaxed);
  waiting.store(lists.at(static_cast<std::size_t>(Phase::Waiting)).size, std::memory_order_relaxed);
}

void Worker::closed(Connection& connection) {
  --open;
  server.released(connection.address);
  if (stopping && open == 0) timer.cancel();
}

void Worker::adopt(int fd, bool v6, Address address, std::uint64_t id, std::string peer) {
  boost::system::error_code error;
  Tcp::socket socket(context);
  // Accepted but not yet begun when the stop came: not served.
  if (!stopping) socket.assign(v6 ? Tcp::v6() : Tcp::v4(), fd, error);
  if (stopping || error) {
    ::close(fd);
    server.released(address);
    return;
  }
  ++open;
  auto connection = std::make_shared<Connection>(*this, std::move(socket), address, id);
  connection->peer = std::move(peer);
  connection->start();
}

bool Worker::evict(const Address* address, int tiers, std::uint64_t spare) {
  const auto matches = [address, spare](const Connection& connection) {
    return (spare == 0 || connection.id < spare) &&
           (address == nullptr || connection.address == *address);
  };
  for (const Phase phase : {Phase::Lingering, Phase::Idle}) {
    for (Connection* connection = lists.at(static_cast<std::size_t>(phase)).first;
         connection != nullptr; connection = connection->next) {
      if (matches(*connection)) {
        connection->close();
        return true;
      }
    }
  }
  if (tiers < 2) return false;
  Connection* least = nullptr;
  for (Connection* connection = lists.at(static_cast<std::size_t>(Phase::Waiting)).first;
       connection != nullptr; connection = connection->next) {
    if (matches(*connection) &&
        (least == nullptr || connection->pending.size() < least->pending.size())) {
      least = connection;
    }
  }
  if (least == nullptr) return false;
  least->close();
  return true;
}

void Worker::refuse(std::uint64_t id) {
  for (const Phase phase : {Phase::Waiting, Phase::Idle, Phase::Writing, Phase::Held}) {
    for (Connection* connection = lists.at(static_cast<std::size_t>(phase)).first;
         connection != nullptr; connection = connection->next) {
      if (connection->id == id) return connection->refuse();
    }
  }
}

void Worker::wakeHeld() {
  List& held = lists.at(static_cast<std::size_t>(Phase::Held));
  while (held.first != nullptr) {
    const std::shared_ptr<Connection> connection = held.first->shared_from_this();
    connection->resume(false);
  }
}

void Worker::beginStop() {
  stopping = true;
  drainEnd = Clock::now() + server.limits.drainTime;
  for (const Phase phase : {Phase::Idle, Phase::Waiting, Phase::Lingering, Phase::Held}) {
    Connection* connection = lists.at(static_cast<std::size_t>(phase)).first;
    while (connection != nullptr) {
      const std::shared_ptr<Connection> alive = connection->shared_from_this();
      Connection* following = connection->next;
      connection->stopping();
      connection = following;
    }
  }
  if (open == 0) timer.cancel();
}

void Worker::sweep() {
  const Clock::time_point now = Clock::now();
  const ServerLimits& limits = server.limits;
  const auto expire = [this, now](Phase phase, std::chrono::milliseconds after, bool resume) {
    List& list = lists.at(static_cast<std::size_t>(phase));
    while (list.first != nullptr && list.first->since + after <= now) {
      const std::shared_ptr<Connection> connection = list.first->shared_from_this();
      if (resume) {
        connection->resume(true);
      } else {
        connection->close();
      }
    }
  };
  expire(Phase::Waiting, limits.headTime, false);
  expire(Phase::Idle, limits.keepAliveTime, false);
  expire(Phase::Writing, limits.writeTime, false);
  expire(Phase::Lingering, kLingerTime, false);
  expire(Phase::Held, limits.firstBoardWait, true);
  if (stopping && now >= drainEnd) {
    for (List& list : lists) {
      while (list.first != nullptr) list.first->shared_from_this()->close();
    }
  }
  if (stopping && open == 0) return;
  timer.expires_after(kSweepEvery);
  timer.async_wait([this](const boost::system::error_code& error) {
    if (!error) sweep();
  });
}

void Worker::run() {
  timer.expires_after(kSweepEvery);
  timer.async_wait([this](const boost::system::error_code& error) {
    if (!error) sweep();
  });
  context.run();
}

// --- The server

void ServerState::acceptSome() {
  if (stopping || !acceptor) return;
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    const int fd = accept4(acceptor->native_handle(),
                           reinterpret_cast<sockaddr*>(&peer),  // NOLINT: the socket API
                           &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      admitted(fd, peer);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors for now: room is made, and accepting goes on a little later.
      makeRoom(std::nullopt, 0, 0, 0, 0, 1);
      retry->expires_after(std::chrono::milliseconds(20));
      retry->async_wait([this](const boost::system::error_code& error) {
        if (!error) acceptSome();
      });
      return;
    }
    break;  // EAGAIN: nothing more waiting
  }
  acceptor->async_wait(Tcp::acceptor::wait_read, [this](const boost::system::error_code& error) {
    if (!error) acceptSome();
  });
}

void ServerState::admitted(int fd, const sockaddr_storage& peer) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  const Address address = addressOf(peer);
  const std::uint64_t id = ++nextId;
  const std::size_t total = ++connections;
  std::size_t fromAddress = 0;
  {
    const std::scoped_lock lock(addressesMutex);
    fromAddress = ++addresses[address];
  }
  const std::size_t target = nextWorker++ % workers.size();
  std::string text = handlers.log ? addressText(peer) : std::string();
  const bool v6 = peer.ss_family == AF_INET6;
  asio::post(workers[target]->context, [worker = workers[target].get(), fd, v6, address, id,
                                        text = std::move(text)]() mutable {
    worker->adopt(fd, v6, address, id, std::move(text));
  });
  if (fromAddress > limits.perClient) {
    makeRoom(address, id, target, 0, 0, 1);
  } else if (total > limits.maxConnections) {
    // The thread whose idle connection is the oldest, or failing that the one with the most
    // connections waiting for a head.
    std::size_t start = 0;
    Clock::rep oldest = std::numeric_limits<Clock::rep>::max();
    std::size_t most = 0;
    for (std::size_t i = 0; i < workers.size(); ++i) {
      const Clock::rep idle = workers[i]->oldestIdle.load(std::memory_order_relaxed);
      if (idle < oldest) {
        oldest = idle;
        start = i;
      }
    }
    if (oldest == std::numeric_limits<Clock::rep>::max()) {
      for (std::size_t i = 0; i < workers.size(); ++i) {
        const std::size_t count = workers[i]->waiting.load(std::memory_order_relaxed);
        if (count > most) {
          most = count;
          start = i;
        }
      }
    }
    makeRoom(std::nullopt, id, target, start, 0, 1);
  }
}

void ServerState::makeRoom(std::optional<Address> address, std::uint64_t spare,
                           std::size_t spareWorker, std::size_t start, std::size_t asked,
                           int tiers) {
  if (asked == workers.size()) {
    if (tiers == 1) return makeRoom(address, spare, spareWorker, start, 0, 2);
    if (address && spare != 0) {
      asio::post(workers[spareWorker]->context,
                 [worker = workers[spareWorker].get(), spare] { worker->refuse(spare); });
    }
    return;
  }
  Worker& worker = *workers[(start + asked) % workers.size()];
  asio::post(worker.context, [this, &worker, address, spare, spareWorker, start, asked, tiers] {
    if (!worker.evict(address ? &*address : nullptr, tiers, spare)) {
      makeRoom(address, spare, spareWorker, start, asked + 1, tiers);
    }
  });
}

void ServerState::released(const Address& address) {
  --connections;
  const std::scoped_lock lock(addressesMutex);
  const auto found = addresses.find(address);
  if (found != addresses.end() && --found->second == 0) addresses.erase(found);
}

}  // namespace

class Server::Impl : public ServerState {
 public:
  using ServerState::ServerState;
};

Server::Server(ServerLimits limits, ServerHandlers handlers, int threads)
    : impl(std::make_unique<Impl>(limits, std::move(handlers), std::max(threads, 1))) {}

Server::~Server() {
  // Joining can only fail on a thread that is not joinable, which a started one is.
  try {
    if (!impl->threads.empty()) stop();
  } catch (...) {
    std::terminate();
  }
}

Result<int> Server::listen(const ListenAddress& address) {
  boost::system::error_code error;
  const auto ip = asio::ip::make_address(address.ip, error);
  if (error) return tl::unexpected(Error{error.message()});
  const Tcp::endpoint endpoint(ip, static_cast<std::uint16_t>(address.port));
  auto acceptor = std::make_unique<Tcp::acceptor>(impl->workers.front()->context);
  if (acceptor->open(endpoint.protocol(), error) ||
      acceptor->set_option(Tcp::acceptor::reuse_address(true), error) ||
      acceptor->bind(endpoint, error) ||
      acceptor->listen(asio::socket_base::max_listen_connections, error) ||
      acceptor->non_blocking(true, error)) {
    return tl::unexpected(Error{error.message()});
  }
  const int port = acceptor->local_endpoint(error).port();
  if (error) return tl::unexpected(Error{error.message()});
  impl->acceptor = std::move(acceptor);
  impl->retry = std::make_unique<asio::steady_timer>(impl->workers.front()->context);
  return port;
}

void Server::start() {
  ServerState& state = *impl;
  asio::post(state.workers.front()->context, [&state] { state.acceptSome(); });
  for (const auto& worker : state.workers) {
    state.threads.emplace_back([&state, worker = worker.get()] {
      try {
        worker->run();
      } catch (...) {
        state.fault = true;
      }
    });
  }
}

void Server::wake() {
  for (const auto& worker : impl->workers) {
    asio::post(worker->context, [worker = worker.get()] { worker->wakeHeld(); });
  }
}

void Server::stop() {
  ServerState& state = *impl;
  if (state.threads.empty()) return;
  state.stopping = true;
  asio::post(state.workers.front()->context, [&state] {
    boost::system::error_code ignored;
    if (state.acceptor) state.acceptor->close(ignored);
    if (state.retry) state.retry->cancel();
  });
  for (const auto& worker : state.workers) {
    asio::post(worker->context, [worker = worker.get()] { worker->beginStop(); });
  }
  for (std::thread& thread : state.threads) thread.join();
  state.threads.clear();
}

bool Server::failed() const { return impl->fault.load(); }

std::size_t raiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int>::max())) {
    return static_cast<std::size_t>(std::numeric_limits<int>::max());
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace kestry::app
