#include "serve/serve.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include <kestry/text.h>

#include "common/board_feed.h"
#include "common/board_list.h"
#include "common/clock.h"
#include "common/failure.h"
#include "common/output.h"
#include "serve/holder.h"
#include "serve/listen.h"
#include "serve/render.h"
#include "serve/routes.h"
#include "serve/server.h"
#include "serve/site.h"

namespace kestry::app {
namespace {

ServeTestHooks& testHooks() {
  static ServeTestHooks hooks;
  return hooks;
}

// Descriptors kept back from connections: the listening socket, the threads' event loops, the
// fetch's connection and the cache's files.
constexpr std::size_t kReservedFiles = 64;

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

namespace {

// What one run serves: one board's holder, or the site of several boards.
struct Served {
  std::function<bool()> ready;
  std::function<Reply(const Request&, const std::vector<std::string>& hosts, bool mayKeepOpen)>
      respond;
  std::function<void(std::function<void()>)> onRendered;
  std::function<void()> run;
  std::function<void()> stop;
  std::string label;  // for the line that says where it is served
};

// The fetch of one board through `feed`, with what the failure table makes of a failure.
BoardHolder::Fetch fetchOf(BoardFeed& feed, const CommonOptions& common) {
  return [&feed, &common, afterFetch = testHooks().afterFetch]() -> BoardHolder::Fetched {
    const auto asked = commandClock()->WallNow();
    auto board = feed.get(common.year);
    if (afterFetch) afterFetch();
    if (!board) {
      return tl::unexpected(
          failureOf(board.error(), {boardLabel(common.board, common.year), asked, common.verbose}));
    }
    return std::move(*board);
  };
}

int serveWith(const ServeOptions& options, ListenAddress address, Served served);

// Several boards: each with its own feed and session source, all driven by the site's one
// thread. A board whose feed cannot be made (its session file unreadable, say) ends the run
// before anything is served, as it does for one board.
int serveBoards(const CommonOptions& common, const ServeOptions& options, ListenAddress address,
                std::atomic<bool>& stopping) {
  // Not changed from here on: the fetches and logs below keep references into it.
  OpenedBoards opened = openBoardFeeds(common, [&stopping] { return stopping.load(); });
  if (!opened.all) return kExitFailure;
  std::vector<OpenedBoard>& entries = opened.boards;

  const int refresh = testHooks().refreshSeconds;
  const bool tv = options.screen == "tv";
  std::vector<Site::Board> boards;
  boards.reserve(entries.size());
  for (OpenedBoard& one : entries) {
    boards.push_back(
        {one.settings.id,
         one.settings.title,
         one.name,
         fetchOf(one.feed, one.options),
         [&one](const BoardState& state, bool changed) { logFetch(one.options, state, changed); },
         {one.options, refresh, one.settings.title, tv}});
  }
  Site site(std::move(boards), {common, refresh, "", tv}, {common.year, refresh, options.title, tv},
            entries.front().feed.leastInterval());
  logLine(std::to_string(entries.size()) + " boards, fetched one at a time, at least " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(site.spacing()).count()) +
          " s apart");
  Served served;
  served.ready = [&site] { return site.ready(); };
  served.respond = [&site](const Request& request, const std::vector<std::string>& hosts,
                           bool mayKeepOpen) { return site.respond(request, hosts, mayKeepOpen); };
  served.onRendered = [&site](const std::function<void()>& call) { site.onRendered(call); };
  served.run = [&site] { site.run(); };
  served.stop = [&site, &stopping] {
    stopping = true;
    site.stop();
  };
  served.label = std::to_string(entries.size()) + " boards of " + std::to_string(common.year);
  return serveWith(options, std::move(address), std::move(served));
}

}  // namespace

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
  const auto interrupted = [&stopping] { return stopping.load(); };
  if (common.boards.size() > 1) return serveBoards(common, options, *address, stopping);

  auto feed = BoardFeed::open(common, interrupted);
  if (!feed) {
    printError(feed.error().message);
    return kExitFailure;
  }
  const RenderSettings renderSettings{common, testHooks().refreshSeconds, options.title,
                                      options.screen == "tv"};
  BoardHolder holder(
      fetchOf(*feed, common),
      [&renderSettings](const BoardState& state) { return renderSnapshot(renderSettings, state); },
      [&common](const BoardState& state, bool changed) { logFetch(common, state, changed); },
      feed->leastInterval());
  Served served;
  served.ready = [&holder] { return holder.ready(); };
  served.respond = [&holder](const Request& request, const std::vector<std::string>& hosts,
                             bool mayKeepOpen) {
    thread_local SeenSnapshot seen;
    holder.askIfDue();
    return respond(request, seen.get(holder), hosts, mayKeepOpen);
  };
  served.onRendered = [&holder](std::function<void()> call) { holder.onRendered(std::move(call)); };
  served.run = [&holder] { holder.run(); };
  served.stop = [&holder, &stopping] {
    stopping = true;
    holder.stop();
  };
  served.label = boardLabel(common.board, common.year);
  return serveWith(options, *address, std::move(served));
}

namespace {

int serveWith(const ServeOptions& options, ListenAddress address, Served served) {
  const int threads =
      options.threads > 0
          ? options.threads
          : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1U, 4U));
  const std::size_t files = raiseFileLimit();
  ServerLimits limits;
  limits.headTime = testHooks().headTime;
  limits.keepAliveTime = testHooks().keepAliveTime;
  limits.maxConnections = files > 2 * kReservedFiles ? files - kReservedFiles : files / 2;

  // Known once the port is: set before the server starts.
  std::vector<std::string> hosts;
  ServerHandlers handlers;
  handlers.ready = served.ready;
  handlers.respond = [&served, &hosts](const Request& request, bool mayKeepOpen) {
    return served.respond(request, hosts, mayKeepOpen);
  };
  if (options.accessLog) {
    handlers.log = [](std::string_view line) { logLine(PrintableName(line)); };
  }
  Server server(limits, std::move(handlers), threads);
  const auto port = server.listen(address);
  if (!port) {
    std::string message = "cannot listen on " + options.listen + ": " + port.error().message;
    if (port.error().Kind == ErrorKind::Usage) {
      ListenAddress anyPort = address;
      anyPort.port = 0;
      message += "; --listen " + anyPort.hostAndPort() + " takes any free port";
    }
    printError(message);
    return kExitUsage;
  }
  address.port = *port;
  if (address.loopback()) {
    hosts = acceptedHosts(address, options.allowHosts);
  } else {
    hosts = acceptedHosts(address, options.allowHosts, machineNames());
    logLine("warning: " + address.hostAndPort() +
            " is not a loopback address: the board is visible to that network; the page "
            "answers for this machine's name and addresses, and any other name given with "
            "--allow-host NAME");
  }
  served.onRendered([&server] { server.wake(); });
  logLine("open files: " + std::to_string(files) + ", so up to " +
          std::to_string(limits.maxConnections) + " connections before idle ones are closed; " +
          std::to_string(threads) + (threads == 1 ? " thread" : " threads"));
  logLine("serving " + served.label + " on http://" + address.hostAndPort() + "/");

  server.start();
  std::thread fetcher(served.run);

  int signal = 0;
  while (signal == 0 && !server.failed()) {
    signal = waitForStopSignal(std::chrono::milliseconds(500));
  }
  if (signal != 0) logStopSignal(signal);
  served.stop();
  server.stop();
  fetcher.join();
  return signal != 0 ? kExitOk : kExitFailure;
}

}  // namespace

}  // namespace kestry::app
