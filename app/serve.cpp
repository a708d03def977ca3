/*
 * Serves a board as a web page with three threads: one fetches the board through the holder, one
 * answers requests, and the calling one waits for a stop signal. The holder is given callbacks to
 * fetch, render and log, and the routes are installed on the server with that same holder. Order
 * matters in runServe: signals are blocked before any thread exists, the port is bound before
 * fetching begins, and both threads are joined before the locals they refer to are destroyed.
 */
#include "serve.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "output.h"
#include "serve_board.h"
#include "serve_connection.h"
#include "serve_listen.h"
#include "serve_render.h"
#include "serve_routes.h"
#include "service_failure.h"
#include "watch_clock.h"

namespace kestry::app {
namespace {

ServeTestHooks& testHooks() {
  static ServeTestHooks hooks;
  return hooks;
}

// Why `address` cannot be bound, as the system says it: httplib only reports that it failed.
std::string bindFailure(const ListenAddress& address) {
  // The bind is tried again on a socket of its own, so that errno can be read right after the call
  // that fails.
  const int family = address.ipv6 ? AF_INET6 : AF_INET;
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);  // NOLINT: the socket API's casts
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(address.port));
    inet_pton(AF_INET6, address.ip.c_str(), &v6->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);  // NOLINT: the socket API's casts
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(address.port));
    inet_pton(AF_INET, address.ip.c_str(), &v4->sin_addr);
    length = sizeof(sockaddr_in);
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // This text remains if the second try succeeds, for instance because the port was freed in
  // between.
  std::string reason = "cannot bind";
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's casts
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 1) != 0) {
    // Taken before close, which may change errno.
    reason = std::strerror(errno);
  }
  close(fd);
  return reason;
}

void logFetch(const CommonOptions& common, const BoardState& state, bool changed) {
  if (state.failure) {
    logLine("fetching " + boardLabel(common.board, common.year) + " failed: " + *state.failure);
    return;
  }
  // A state without a failure must hold a board, since it is dereferenced here unchecked.
  logLine("fetched " + boardLabel(common.board, common.year) + ": " +
          std::to_string(state.board->Members.size()) + " members" +
          (changed ? "" : ", unchanged"));
}

}  // namespace

// To be called before runServe, which copies the hooks while it sets up; later changes do not
// reach a running server.
void setServeTestHooks(ServeTestHooks hooks) { testHooks() = std::move(hooks); }

void addServeOptions(CLI::App& command, ServeOptions& options) {
  command.add_option("--listen", options.listen,
                     "Where to listen (default 127.0.0.1:8080; IPv6 in [])");
  command.add_option("--allow-host", options.allowHosts,
                     "Another host name of the page; repeatable");
  command.add_flag("--access-log", options.accessLog, "Log one line per request");
}

int runServe(const CommonOptions& common, const ServeOptions& options) {
  auto address = parseListenAddress(options.listen);
  if (!address) {
    printError(address.error().message);
    return kExitUsage;
  }
  // Before any thread starts, so that every thread inherits the mask and only the wait below
  // takes the signals.
  blockStopSignals();

  // Set when the server stops: a fetch under way, or a wait for the cache's lock, then ends
  // within a tenth of a second instead of holding up the exit.
  std::atomic<bool> stopping{false};
  // Created after `stopping`, which its callback reads, and therefore destroyed before it.
  auto client = makeClient(common, [&stopping] { return stopping.load(); });
  if (!client) {
    printError(client.error().message);
    return kExitFailure;
  }

  BoundedServer server{ServerLimits{}};
  const int port = server.bind(address->ip, address->port);
  if (port == 0) {
    printError("cannot listen on " + options.listen + ": " + bindFailure(*address));
    return kExitUsage;
  }
  // The port really bound replaces the one asked for, before acceptedHosts and the log lines use
  // the address. The two differ when port 0 leaves the choice to the system.
  address->port = port;

  const RenderSettings renderSettings{common, testHooks().refreshSeconds};
  const auto afterFetch = testHooks().afterFetch;
  BoardHolder holder(
      [&client, &common, afterFetch] {
        auto board = client->GetLeaderboard(common.year);
        // The error gets its message for the user here, before the holder passes it on to be
        // rendered or logged.
        if (!board)
          board.error().message = fetchFailureMessage(
              board.error(), boardLabel(common.board, common.year), common.verbose);
        // Runs after a failed fetch as well as a good one.
        if (afterFetch) afterFetch();
        return board;
      },
      [&renderSettings](const BoardState& state) { return renderSnapshot(renderSettings, state); },
      [&common](const BoardState& state, bool changed) { logFetch(common, state, changed); });
  installRoutes(server, holder,
                RouteSettings{acceptedHosts(*address, options.allowHosts), options.accessLog});

  if (!address->loopback()) {
    logLine("warning: " + address->hostAndPort() +
            " is not a loopback address: the board is visible to that network");
  }
  logLine("serving " + boardLabel(common.board, common.year) + " on http://" +
          address->hostAndPort() + "/");

  std::thread fetcher([&holder] { holder.run(); });
  std::atomic<bool> listenerDone{false};
  std::thread listener([&server, &listenerDone] {
    server.listen_after_bind();
    // Set whenever listening ends, whether it was told to stop or gave up by itself.
    listenerDone = true;
  });

  int signal = 0;
  // Waiting in slices of half a second lets the loop also notice a listener that ended without any
  // signal.
  while (signal == 0 && !listenerDone) {
    signal = waitForStopSignal(std::chrono::milliseconds(500));
  }
  if (signal != 0) logStopSignal(signal);
  // Everything is told to stop before anything is joined: the flag ends a fetch under way and
  // holder.stop() tells the fetching thread to finish. Joining first could wait forever.
  server.stopGracefully();
  stopping = true;
  holder.stop();
  listener.join();
  fetcher.join();
  // A server that ended without a signal failed, even though it had started well.
  return signal != 0 ? kExitOk : kExitFailure;
}

}  // namespace kestry::app
