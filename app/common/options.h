#pragma once

// What every subcommand of `kestry` shares: the exit statuses, the options common to all of
// them, and the client built from those.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <kestry/error.h>
#include <kestry/kestry.h>

namespace kestry::app {

// Exit statuses of the command.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// EX_TEMPFAIL: something is left for a later run to retry (kestry watch --once).
constexpr int kExitTryLater = 75;

struct CommonOptions {
  std::string board;        // --board or KESTRY_BOARD
  std::int64_t year = 0;    // --year; latestEventYear() when not given
  std::string sessionFile;  // --session-file only; readSession reads KESTRY_SESSION_FILE itself
  std::string contact;      // --user-agent-contact or KESTRY_CONTACT
  bool verbose = false;     // --verbose: failures say what the service's answer held too
  bool demo = false;        // --demo: the built-in demo board instead of the service's
};

// The latest event at `now`: the current year from December on, else the previous one, in the
// machine's local time.
std::int64_t latestEventYear(std::chrono::system_clock::time_point now);

// "board 123 (2021)", as log lines name the board; the id made printable.
std::string boardLabel(const std::string& board, std::int64_t year);

// A client for the board, with the session read as readSession does and the disk cache on.
// Every copy of the session other than the client's own is wiped before this returns.
// `interrupted`, when given, is asked while the client waits (ClientOptions::Interrupted).
Result<Kestry> makeClient(const CommonOptions& options, std::function<bool()> interrupted = {});

}  // namespace kestry::app
