// kestry: shows a private board of the leaderboard service, or watches it and announces its
// new stars. The subcommands live in their own files; this one parses the command line.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/clock.h"
#include "common/demo_board.h"
#include "common/hardening.h"
#include "common/options.h"
#include "common/output.h"
#include "common/scrub.h"
#include "serve/serve.h"
#include "show/show.h"
#include "watch/watch.h"

namespace {

using kestry::app::kExitFailure;
using kestry::app::kExitUsage;

constexpr const char* kCommonGroup = "Common options (before or after the subcommand)";

void addCommonOptions(CLI::App& app, kestry::app::CommonOptions& options) {
  // Required but with --demo, which only a subcommand takes: checked once all is parsed.
  app.add_option("--board", options.board,
                 "Board ID, the number in the board's address; not with --demo")
      ->envname("KESTRY_BOARD")
      ->group(kCommonGroup);
  app.add_option("--year", options.year,
                 "Event year (default: the latest, from December on this one)")
      ->group(kCommonGroup);
  app.add_option("--session-file", options.sessionFile,
                 "Session cookie file, mode 0600 (else KESTRY_SESSION,\n"
                 "then KESTRY_SESSION_FILE, then asked on a terminal)")
      ->group(kCommonGroup);
  app.add_option("--user-agent-contact", options.contact,
                 "How the service's operators can reach you (user agent)")
      ->envname("KESTRY_CONTACT")
      ->group(kCommonGroup);
  app.add_flag("--verbose", options.verbose,
               "On a failure, also say what the decoder made of the answer")
      ->group(kCommonGroup);
}

// A subcommand that can run on the demo board instead of the service's.
void addDemoOption(CLI::App& command, kestry::app::CommonOptions& options) {
  command.add_flag("--demo", options.demo,
                   "A made-up board to try it on: no board, session or request");
}

// A subcommand's help lists the common options too, since they may follow its name.
void showCommonOptionsIn(CLI::App& command, const CLI::App& app) {
  command.footer(std::function<std::string()>([&app] {
    const CLI::Formatter formatter;
    auto common = app.get_options(
        [](const CLI::Option* option) { return option->get_group() == kCommonGroup; });
    return formatter.make_group(kCommonGroup, false, common);
  }));
}

int run(int argc, char** argv) {
  // A closed pipe is reported like any other failed write, rather than ending the run unseen.
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));

  kestry::app::CommonOptions common;
  kestry::app::ShowOptions show;
  kestry::app::WatchOptions watch;
  kestry::app::ServeOptions serve;

  CLI::App app(
      "Shows a private board of the leaderboard service, or watches it and announces "
      "new stars.",
      "kestry");
  app.set_version_flag("--version", std::string("kestry ") + KESTRY_VERSION,
                       "Print the version and exit");
  addCommonOptions(app, common);
  app.require_subcommand(1);

  CLI::App* showCommand = app.add_subcommand("show", "Print the board, ranked");
  showCommand->fallthrough();
  kestry::app::addShowOptions(*showCommand, show);
  addDemoOption(*showCommand, common);
  showCommonOptionsIn(*showCommand, app);

  CLI::App* watchCommand =
      app.add_subcommand("watch", "Poll the board and announce its changes to a chat webhook");
  watchCommand->fallthrough();
  kestry::app::addWatchOptions(*watchCommand, watch);
  showCommonOptionsIn(*watchCommand, app);

  CLI::App* serveCommand =
      app.add_subcommand("serve", "Serve the board as a live web page, with a score chart");
  serveCommand->fallthrough();
  kestry::app::addServeOptions(*serveCommand, serve);
  addDemoOption(*serveCommand, common);
  showCommonOptionsIn(*serveCommand, app);

  // The webhook URL is a password for the channel: gone from argv before anything else, and
  // from the environment as soon as the parser has read it, whatever the outcome.
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::reverse(arguments.begin(), arguments.end());  // the order CLI11 takes them in
  kestry::app::scrubOptionValues(argc, argv, "--notify");
  try {
    app.parse(arguments);
  } catch (const CLI::ParseError& error) {
    kestry::app::scrubVariable("KESTRY_NOTIFY_URL");
    if (error.get_exit_code() == 0) {
      return app.exit(error);  // --help or --version, on standard output
    }
    kestry::app::printError(error.what());
    return kExitUsage;
  }
  kestry::app::scrubVariable("KESTRY_NOTIFY_URL");
  if (common.demo) {
    // The demo board is its own: a board named for a real one would pass for it.
    common.board = kestry::app::kDemoBoardId;
  } else if (app.get_option("--board")->count() == 0) {
    kestry::app::printError("--board is required");
    return kExitUsage;
  } else if (common.board.empty()) {
    kestry::app::printError("the board ID is empty");
    return kExitUsage;
  }
  if (app.get_option("--year")->count() == 0) {
    common.year = kestry::app::latestEventYear(kestry::app::commandClock()->WallNow());
    watch.latestYear = true;
  }

  if (showCommand->parsed()) {
    return kestry::app::runShow(common, show);
  }
  if (serveCommand->parsed()) {
    return kestry::app::runServe(common, serve);
  }
  return kestry::app::runWatch(common, watch);
}

}  // namespace

int main(int argc, char** argv) {
  kestry::app::forbidCoreFiles();
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    kestry::app::printError(error.what());
  } catch (...) {
    kestry::app::printError("unexpected failure");
  }
  return kExitFailure;
}
