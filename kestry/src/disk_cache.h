#pragma once

// Private: boards kept on disk, shared by every client and process that uses one directory, so
// that together they ask the service for a board and year at most once every 15 minutes with
// each session, counting the requests the service answered.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <kestry/clock.h>
#include <kestry/error.h>
#include <kestry/leaderboard.h>

namespace kestry::disk {

// Makes `directory` and any missing parents with mode 0700, whatever the umask, and checks that
// it is a directory of this user that neither group nor others can write to.
Result<void> prepareDirectory(const std::filesystem::path& directory);

// Sends the request and decodes its answer, leaving the body as the service sent it in `body`
// and in `heard` the status of the last answer a server began, 0 when none began.
using Fetch = std::function<Result<std::shared_ptr<Leaderboard>>(std::string& body, long& heard)>;

// Which entry of which directory, asked for with which session.
struct Key {
  const std::filesystem::path& directory;
  std::string_view boardId;
  std::int64_t year;
  std::string_view session;  // only its keyed fingerprint is kept
};

// How the client waits, and what it holds already.
struct Context {
  const Clock& clock;
  const std::function<bool()>& interrupted;  // may be empty
  // How long another process's lock on the entry is waited for before giving up.
  std::chrono::steady_clock::duration lockWait;
  // The board the client holds for this entry, if any.
  std::shared_ptr<Leaderboard> held;
};

// The longest wait for another process's lock: the time that process may take for its exchange
// (the same limit as ours, when there is one, else 2 minutes) and 30 s more for decoding and
// storing what it got.
std::chrono::steady_clock::duration lockWaitFor(std::chrono::seconds exchangeTimeout);

// The board of the entry, with the entry locked against other processes throughout: the stored
// board while it is fresh; otherwise `fetch`, recorded before it is called and stored when it
// succeeds; but never `fetch` within 15 minutes (or the longer wait a Retry-After asked for) of
// the last request of the same session that the service answered, when the last stored board is
// returned whatever its age, or, if there is none, a TooSoon failure whose LastAnswer says what
// that request came to and when the service may be asked again. A request that no server began
// to answer does not count: once it has failed the requests are recorded as they were before
// it. One whose outcome was never recorded (its process ended first) counts, as one the service
// may have answered. A stored board has LastFetch set to the instant of its request on the wall
// clock and as long ago on the monotonic clock, and its Source is DiskCache; a fetched one has
// the instant of the request recorded for it. Waiting for the lock ends when `interrupted` says
// so (Interrupted) or after `lockWait` (Storage).
Result<std::shared_ptr<Leaderboard>> getThrough(const Key& key, const Context& context,
                                                const Fetch& fetch);

// The file an entry is stored in, as a plain name in the directory: "<escaped id>-<year>.board".
// The lock and the record of requests sit beside it, with ".lock" and ".asked" instead.
std::string boardFileName(std::string_view boardId, std::int64_t year);

// What a board file holds: a short header, then the body as it came.
std::string boardFileContent(std::chrono::system_clock::time_point asked, std::string_view body);

}  // namespace kestry::disk
