#pragma once

// What every subcommand of `kestry` shares: the options common to all of them, where the
// session comes from, the client built from them, and the log line format.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <kestry/error.h>
#include <kestry/kestry.h>

namespace kestry::app {

// Exit statuses of the command.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct CommonOptions {
  std::string board;        // --board or KESTRY_BOARD
  std::int64_t year = 0;    // --year; the latest event when not given
  std::string sessionFile;  // --session-file or KESTRY_SESSION_FILE
  std::string contact;      // --user-agent-contact or KESTRY_CONTACT
};

// The session, from KESTRY_SESSION, else the file named by the options, else asked for without
// echo when standard input is a terminal. The message of a failure never holds the session.
Result<std::string> readSession(const CommonOptions& options);

// The disk cache directory: $XDG_CACHE_HOME/kestry, else ~/.cache/kestry.
Result<std::filesystem::path> cacheDirectory();

// A client for the board, with the session read as above and the disk cache on.
Result<Kestry> makeClient(const CommonOptions& options);

// Writes "<UTC timestamp> <text>" as one line to standard error.
void logLine(std::string_view text);

// Writes "kestry: <text>" as one line to standard error.
void printError(std::string_view text);

}  // namespace kestry::app
