#include "serve/serve.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include <kestry/text.h>

#include "common/board_feed.h"
#include "common/clock.h"
#include "common/failure.h"
#include "common/output.h"
#include "serve/holder.h"
#include "serve/listen.h"
#include "serve/render.h"
#include "serve/routes.h"
#include "serve/server.h"

namespace kestry::app {
namespace {

ServeTestHooks& testHooks() {
  static ServeTestHooks hooks;
  return hooks;
}

// Descriptors kept back from connections: the listening socket, the threads' event loops, the
// fetch's connection and the cache's files.
constexpr std::size_t kReservedFiles = 64;

// The latest rendering as one thread last saw it: asking the holder again only when it changed
// keeps the threads off its lock.
class SeenSnapshot {
 public:
  const std::shared_ptr<const Snapshot>& get(BoardHolder& holder) {
    const std::uint64_t version = holder.version();
    if (version != seen || !held) {
      held = holder.snapshot();
      seen = version;
    }
    return held;
  }

 private:
  std::uint64_t seen = 0;
  std::shared_ptr<const Snapshot> held;
};

void logFetch(const CommonOptions& common, const BoardState& state, bool changed) {
  if (state.failure) {
    logLine("fetching " + boardLabel(common.board, common.year) + " failed: " + *state.failure);
    return;
  }
  logLine("fetched " + boardLabel(common.board, common.year) + ": " +
          std::to_string(state.board->Members.size()) + " members" +
          (changed ? "" : ", unchanged"));
}

}  // namespace

void setServeTestHooks(ServeTestHooks hooks) { testHooks() = std::move(hooks); }

void addServeOptions(CLI::App& command, ServeOptions& options) {
  command.add_option("--listen", options.listen,
                     "Where to listen (default 127.0.0.1:8080; IPv6 in [])");
  command.add_option("--allow-host", options.allowHosts,
                     "Another host name of the page; repeatable");
  command
      .add_option("--threads", options.threads,
                  "Threads that serve, 1 to 64 (default: the cores, up to 4)")
      ->check(CLI::Range(1, 64));
  command.add_flag("--access-log", options.accessLog, "Log one line per request");
  command
      .add_option("--screen", options.screen, "The layout for every viewer: auto, or tv (a wall)")
      ->check(CLI::IsMember({"auto", "tv"}));
  command.add_option("--title", options.title, "The page's title (default: Board ID · YEAR)");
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
  auto feed = BoardFeed::open(common, [&stopping] { return stopping.load(); });
  if (!feed) {
    printError(feed.error().message);
    return kExitFailure;
  }

  const int threads =
      options.threads > 0
          ? options.threads
          : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1U, 4U));
  const std::size_t files = raiseFileLimit();
  ServerLimits limits;
  limits.headTime = testHooks().headTime;
  limits.keepAliveTime = testHooks().keepAliveTime;
  limits.maxConnections = files > 2 * kReservedFiles ? files - kReservedFiles : files / 2;

  const RenderSettings renderSettings{common, testHooks().refreshSeconds, options.title,
                                      options.screen == "tv"};
  const auto afterFetch = testHooks().afterFetch;
  BoardHolder holder(
      [&feed, &common, afterFetch]() -> BoardHolder::Fetched {
        const auto asked = commandClock()->WallNow();
        auto board = feed->get(common.year);
        if (afterFetch) afterFetch();
        if (!board) {
          return tl::unexpected(failureOf(
              board.error(), {boardLabel(common.board, common.year), asked, common.verbose}));
        }
        return std::move(*board);
      },
      [&renderSettings](const BoardState& state) { return renderSnapshot(renderSettings, state); },
      [&common](const BoardState& state, bool changed) { logFetch(common, state, changed); },
      feed->leastInterval());

  // Known once the port is: set before the server starts.
  std::vector<std::string> hosts;
  ServerHandlers handlers;
  handlers.ready = [&holder] { return holder.ready(); };
  handlers.respond = [&holder, &hosts](const Request& request, bool mayKeepOpen) {
    thread_local SeenSnapshot seen;
    holder.askIfDue();
    return respond(request, seen.get(holder), hosts, mayKeepOpen);
  };
  if (options.accessLog) {
    handlers.log = [](std::string_view line) { logLine(PrintableName(line)); };
  }
  Server server(limits, std::move(handlers), threads);
  const auto port = server.listen(*address);
  if (!port) {
    std::string message = "cannot listen on " + options.listen + ": " + port.error().message;
    if (port.error().Kind == ErrorKind::Usage) {
      ListenAddress anyPort = *address;
      anyPort.port = 0;
      message += "; --listen " + anyPort.hostAndPort() + " takes any free port";
    }
    printError(message);
    return kExitUsage;
  }
  address->port = *port;
  if (address->loopback()) {
    hosts = acceptedHosts(*address, options.allowHosts);
  } else {
    hosts = acceptedHosts(*address, options.allowHosts, machineNames());
    logLine("warning: " + address->hostAndPort() +
            " is not a loopback address: the board is visible to that network; the page "
            "answers for this machine's name and addresses, and any other name given with "
            "--allow-host NAME");
  }
  holder.onRendered([&server] { server.wake(); });
  logLine("open files: " + std::to_string(files) + ", so up to " +
          std::to_string(limits.maxConnections) + " connections before idle ones are closed; " +
          std::to_string(threads) + (threads == 1 ? " thread" : " threads"));
  logLine("serving " + boardLabel(common.board, common.year) + " on http://" +
          address->hostAndPort() + "/");

  server.start();
  std::thread fetcher([&holder] { holder.run(); });

  int signal = 0;
  while (signal == 0 && !server.failed()) {
    signal = waitForStopSignal(std::chrono::milliseconds(500));
  }
  if (signal != 0) logStopSignal(signal);
  stopping = true;
  holder.stop();
  server.stop();
  fetcher.join();
  return signal != 0 ? kExitOk : kExitFailure;
}

}  // namespace kestry::app
