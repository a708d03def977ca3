// kestry: shows a private board of the leaderboard service, or watches it and announces its
// new stars. The subcommands live in their own files; this one parses the command line.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/clock.h"
#include "common/config.h"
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
using kestry::app::kExitOk;
using kestry::app::kExitUsage;

constexpr const char* kCommonGroup = "Common options (before or after the subcommand)";

// What the command line gives besides the options' own variables.
struct Given {
  std::string configFile;           // --config
  std::vector<std::string> boards;  // every --board, in order
};

// The variables of these options are read by configure(), after the command line, so that it
// knows where each value came from.
void addCommonOptions(CLI::App& app, kestry::app::CommonOptions& options, Given& given) {
  app.add_option("--board", given.boards,
                 "Board ID or the address of its page; repeatable (else\n"
                 "KESTRY_BOARD, else the configuration's); not with --demo")
      ->type_name("ID")
      // One board per --board: `--board 1 2` is a mistake more often than two boards.
      ->allow_extra_args(false)
      ->group(kCommonGroup);
  app.add_option("--config", given.configFile,
                 "Config file (default $XDG_CONFIG_HOME/kestry/config.toml)")
      ->type_name("FILE")
      ->group(kCommonGroup);
  app.add_option("--year", options.year,
                 "Event year (default: the latest, from December on this one)")
      ->group(kCommonGroup);
  app.add_option("--session-file", options.sessionFile,
                 "Session cookie file, mode 0600 (else KESTRY_SESSION,\n"
                 "then KESTRY_SESSION_FILE, then asked on a terminal)")
      ->group(kCommonGroup);
  app.add_option("--user-agent-contact", options.contact,
                 "How the service's operators reach you (else KESTRY_CONTACT)")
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
  Given given;

  CLI::App app(
      "Shows a private board of the leaderboard service, or watches it and announces "
      "new stars.",
      "kestry");
  app.set_version_flag("--version", std::string("kestry ") + KESTRY_VERSION,
                       "Print the version and exit");
  addCommonOptions(app, common, given);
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
  addDemoOption(*watchCommand, common);
  showCommonOptionsIn(*watchCommand, app);

  CLI::App* serveCommand =
      app.add_subcommand("serve", "Serve the board as a live web page, with a score chart");
  serveCommand->fallthrough();
  kestry::app::addServeOptions(*serveCommand, serve);
  addDemoOption(*serveCommand, common);
  showCommonOptionsIn(*serveCommand, app);

  CLI::App* configCommand =
      app.add_subcommand("config", "Print the settings in effect and where each came from");
  configCommand->fallthrough();
  showCommonOptionsIn(*configCommand, app);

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
  // The demo board's messages go to a webhook only when one is named on the command line, not
  // to one the environment or the configuration file holds for the real board.
  if (common.demo && watchCommand->parsed() && !watch.test &&
      watchCommand->get_option("--notify")->count() == 0 &&
      watchCommand->get_option("--notify-file")->count() == 0) {
    watch.dryRun = true;
  }
  auto configuration = kestry::app::configure(app, given.configFile, given.boards);
  kestry::app::scrubVariable("KESTRY_NOTIFY_URL");
  if (!configuration) {
    kestry::app::printError(configuration.error().message);
    return kExitUsage;
  }
  if (configCommand->parsed()) {
    if (auto written = kestry::app::writeOutput(describeConfiguration(*configuration)); !written) {
      kestry::app::printError(written.error().message);
      return kExitFailure;
    }
    return kExitOk;
  }
  common.cacheDirectory = std::move(configuration->cacheDirectory);
  if (common.demo) {
    // The demo board is its own: a board named for a real one would pass for it.
    common.boards = {kestry::app::BoardSettings{std::string(kestry::app::kDemoBoardId), "", ""}};
  } else {
    common.boards = std::move(configuration->boards);
  }
  if (common.boards.empty()) {
    kestry::app::printError(
        "no board: name one with --board ID, KESTRY_BOARD or a [[board]] "
        "table in the configuration file");
    return kExitUsage;
  }
  common.board = common.boards.front().id;
  common.sessionFile = common.boards.front().sessionFile;
  if (serve.title.empty() && common.boards.size() == 1) serve.title = common.boards.front().title;
  const auto now = kestry::app::commandClock()->WallNow();
  if (app.get_option("--year")->count() == 0) {
    common.year = kestry::app::latestEventYear(now);
    watch.latestYear = true;
  } else if (auto year = kestry::app::checkEventYear(common.year, now); !year) {
    kestry::app::printError(year.error().message);
    return kExitUsage;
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
