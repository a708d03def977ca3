#pragma once

// `kestry watch`: polls a board and announces its changes to a chat webhook.

#include <chrono>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "common/options.h"

namespace kestry::app {

struct WatchOptions {
  std::string notifyUrl;                // --notify or KESTRY_NOTIFY_URL, https only; a secret
  std::string notifyFile;               // --notify-file, which holds the URL instead
  std::string notifyFormat = "slack";   // --notify-format slack|discord|json
  std::chrono::seconds every{15 * 60};  // --every, never below 15 minutes
  bool announceExisting = false;        // --announce-existing
  bool once = false;                    // --once
  bool test = false;                    // --test: one message to the webhook, then exit
  bool dryRun = false;                  // --dry-run: messages printed, not posted
  std::string stateFile;                // --state; default under XDG_STATE_HOME
  std::string group = "poll";           // --group poll|change
  // --summary-at HH:MM: minutes after local midnight of the daily summary; none without it.
  std::optional<std::chrono::minutes> summaryAt;
  // --max-rate: the least time between two POSTs; 1/s by default.
  std::chrono::milliseconds postSpacing{1000};
  bool latestYear = false;  // no --year: each poll takes the event of its time
};

// Declares the subcommand's own options on `command`.
void addWatchOptions(CLI::App& command, WatchOptions& options);

// Runs the watcher; returns the exit status.
int runWatch(const CommonOptions& common, const WatchOptions& options);

}  // namespace kestry::app
