#pragma once

// What every subcommand of `kestry` shares: the options common to all of them, where the
// session comes from, the client built from them, and the log line format.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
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
  std::int64_t year = 0;    // --year; latestEventYear() when not given
  std::string sessionFile;  // --session-file only; readSession reads KESTRY_SESSION_FILE itself
  std::string contact;      // --user-agent-contact or KESTRY_CONTACT
};

// The latest event at `now`: the current year from December on, else the previous one, in the
// machine's local time.
std::int64_t latestEventYear(std::chrono::system_clock::time_point now);

// The session, from the first of: the file given by --session-file, KESTRY_SESSION (removed
// from the environment once read), the file named by KESTRY_SESSION_FILE, or asked for without
// echo when standard input is a terminal. The message of a failure never holds the session.
Result<std::string> readSession(const CommonOptions& options);

// The disk cache directory: $XDG_CACHE_HOME/kestry, else ~/.cache/kestry.
Result<std::filesystem::path> cacheDirectory();

// A client for the board, with the session read as above and the disk cache on. Every copy of
// the session other than the client's own is wiped before this returns.
Result<Kestry> makeClient(const CommonOptions& options);

// `at` as RFC 3339 in UTC, "2021-12-05T06:12:00Z"; nothing for an instant outside the years
// 0000 to 9999, which the format cannot hold.
std::optional<std::string> formatUtc(std::chrono::sys_seconds at);

// Writes all of `text` to standard output; fails with "writing the output: <reason>".
Result<void> writeOutput(std::string_view text);

// Writes "<UTC timestamp> <text>" as one line to standard error.
void logLine(std::string_view text);

// Writes "kestry: <text>" as one line to standard error.
void printError(std::string_view text);

// No core file of this process, and no reading its memory from another process of the user: the
// session is in it from the start. As cmd does, for the same reasons.
void forbidCoreFiles();

}  // namespace kestry::app
