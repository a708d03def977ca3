#pragma once

// What every subcommand of `kestry` shares: the exit statuses, the options common to all of
// them, and the client built from those.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <kestry/error.h>
#include <kestry/kestry.h>

namespace kestry::app {

// Exit statuses of the command.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// EX_TEMPFAIL: something is left for a later run to retry (kestry watch --once).
constexpr int kExitTryLater = 75;

// One board a run follows, with the source of its session.
struct BoardSettings {
  std::string id;
  std::string title;        // empty: none given
  std::string sessionFile;  // empty: KESTRY_SESSION, else asked on the terminal
};

struct CommonOptions {
  std::string board;        // the board asked for: boards.front()'s id for watch and serve
  std::int64_t year = 0;    // --year; latestEventYear() when not given
  std::string sessionFile;  // the session file of `board`; empty: as readSession("") finds it
  std::string contact;      // --user-agent-contact or KESTRY_CONTACT
  bool verbose = false;     // --verbose: failures say what the service's answer held too
  std::vector<BoardSettings>
      boards{};                  // every --board, else KESTRY_BOARD, else the configuration's
  std::string cacheDirectory{};  // empty: the default, cacheDirectory()
  bool demo = false;             // --demo: the built-in demo board instead of the service's
};

// The latest event at `now`: the current year from December on, else the previous one, in the
// machine's local time.
std::int64_t latestEventYear(std::chrono::system_clock::time_point now);

// The events there are boards for: 2015 up to the latest at `now` (latestEventYear). Fails, as
// a usage error, with "--year: the events run from 2015 to 2026".
Result<void> checkEventYear(std::int64_t year, std::chrono::system_clock::time_point now);

// The board's id from a --board value: the id itself, or the address of the board's page or of
// its JSON (https://HOST/YEAR/.../ID or .../ID.json), whose last segment's digits are the id. Any
// other value with a '/' fails as a usage error naming the forms taken.
Result<std::string> boardIdOf(std::string_view value);

// "board 123 (2021)", as log lines name the board; the id made printable.
std::string boardLabel(const std::string& board, std::int64_t year);

// A client for the board, with the session read as readSession does and the disk cache on.
// Every copy of the session other than the client's own is wiped before this returns.
// `interrupted`, when given, is asked while the client waits (ClientOptions::Interrupted).
Result<Kestry> makeClient(const CommonOptions& options, std::function<bool()> interrupted = {});

// The same with a session read already, for several boards that share one; the caller wipes it.
Result<Kestry> makeClientWith(const CommonOptions& options, const std::string& session,
                              std::function<bool()> interrupted = {});

}  // namespace kestry::app
