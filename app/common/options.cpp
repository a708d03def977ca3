#include "common/options.h"

#include <ctime>
#include <filesystem>
#include <utility>

#include <kestry/text.h>

#include "common/clock.h"
#include "common/paths.h"
#include "common/session.h"
#include "wipe.h"

namespace kestry::app {
namespace {

// A whole exchange with the service, redirects included, may take this long: a watcher or a
// show stuck on a stalled answer ends instead of hanging.
constexpr std::chrono::seconds kExchangeTimeout{60};

}  // namespace

std::int64_t latestEventYear(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) {
    return 0;
  }
  const std::int64_t year = std::int64_t{local.tm_year} + 1900;
  return local.tm_mon == 11 ? year : year - 1;
}

namespace {

// The board and the cache directory, checked before a session is read or asked for.
Result<std::filesystem::path> clientCache(const CommonOptions& options) {
  if (options.board.empty()) {
    return tl::unexpected(Error{"Board ID is required"});
  }
  if (!options.cacheDirectory.empty()) return std::filesystem::path(options.cacheDirectory);
  return cacheDirectory();
}

Result<Kestry> newClient(const CommonOptions& options, std::filesystem::path cache,
                         const std::string& session, std::function<bool()> interrupted) {
  ClientOptions clientOptions{std::move(cache), options.contact};
  clientOptions.Time = commandClock();
  // The board's own lines go nowhere: a failure is the one line the command prints.
  clientOptions.Diagnostics = nullptr;
  clientOptions.ExchangeTimeout = kExchangeTimeout;
  clientOptions.Interrupted = std::move(interrupted);
  return NewKestry(options.board, session, std::move(clientOptions));
}

}  // namespace

Result<Kestry> makeClient(const CommonOptions& options, std::function<bool()> interrupted) {
  auto cache = clientCache(options);
  if (!cache) {
    return tl::unexpected(cache.error());
  }
  auto session = readSession(options.sessionFile);
  if (!session) {
    return tl::unexpected(session.error());
  }
  auto client = newClient(options, std::move(*cache), *session, std::move(interrupted));
  wipe(*session);
  return client;
}

Result<Kestry> makeClientWith(const CommonOptions& options, const std::string& session,
                              std::function<bool()> interrupted) {
  auto cache = clientCache(options);
  if (!cache) {
    return tl::unexpected(cache.error());
  }
  return newClient(options, std::move(*cache), session, std::move(interrupted));
}

std::string boardLabel(const std::string& board, std::int64_t year) {
  return "board " + PrintableName(board) + " (" + std::to_string(year) + ")";
}

}  // namespace kestry::app
