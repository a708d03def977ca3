#pragma once

// The HTTP/1.1 server of `kestry serve`: a few threads, each running an event loop of its own
// over its share of the connections; each connection a small state machine with its deadlines.
// Connections cost a few hundred bytes while they wait: a head is read into the thread's buffer
// and only what is left of an unfinished one is kept. When connections run short (the file
// limit less a reserve, or the cap of one client address), the idle ones make room: the oldest
// kept-alive first, then the ones that have sent least of a head.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <kestry/error.h>

#include "serve/answers.h"
#include "serve/listen.h"
#include "serve/request.h"

namespace kestry::app {

struct ServerLimits {
  std::chrono::milliseconds headTime{10000};        // for a head, from its first byte
  std::chrono::milliseconds keepAliveTime{5000};    // idle between two requests
  std::chrono::milliseconds writeTime{10000};       // for an answer to go out
  std::chrono::milliseconds firstBoardWait{30000};  // a request held by ready(), at most
  std::chrono::milliseconds drainTime{1500};        // after stop(), for answers in flight
  std::size_t requestsPerConnection = 1000;
  std::size_t perClient = 256;        // connections of one client address
  std::size_t maxConnections = 1024;  // past this, idle ones are closed to make room
};

struct ServerHandlers {
  // Whether answers can be made (a first board has come, the pages of a day that opened are
  // made); requests wait while it says no, until wake().
  std::function<bool()> ready;
  // The answer to a head that parsed; called on the connection's thread.
  std::function<Reply(const Request&, bool mayKeepOpen)> respond;
  // With the access log: one line per answer, given the bytes actually sent.
  std::function<void(std::string_view line)> log;
};

class Server {
 public:
  Server(ServerLimits limits, ServerHandlers handlers, int threads);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  Server(Server&&) = delete;
  Server& operator=(Server&&) = delete;

  // Listens on `address` (port 0: any free one); the port, or why not.
  Result<int> listen(const ListenAddress& address);
  // Starts the threads.
  void start();
  // The requests held by ready() are answered now. Safe from any thread.
  void wake();
  // Stops accepting; idle connections close at once, answers in flight and heads begun get
  // limits.drainTime; returns when every thread has ended.
  void stop();
  // Whether a thread ended on its own (a fault): the program then ends too.
  [[nodiscard]] bool failed() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl;
};

// Raises the soft limit on open files to the hard one; the limit now in force.
std::size_t raiseFileLimit();

}  // namespace kestry::app
