#include "common/options.h"

#include <ctime>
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

Result<Kestry> makeClient(const CommonOptions& options, std::function<bool()> interrupted) {
  if (options.board.empty()) {
    return tl::unexpected(Error{"Board ID is required"});
  }
  auto cache = cacheDirectory();
  if (!cache) {
    return tl::unexpected(cache.error());
  }
  auto session = readSession(options.sessionFile);
  if (!session) {
    return tl::unexpected(session.error());
  }
  ClientOptions clientOptions{std::move(*cache), options.contact};
  clientOptions.Time = commandClock();
  // The board's own lines go nowhere: a failure is the one line the command prints.
  clientOptions.Diagnostics = nullptr;
  clientOptions.ExchangeTimeout = kExchangeTimeout;
  clientOptions.Interrupted = std::move(interrupted);
  auto client = NewKestry(options.board, *session, std::move(clientOptions));
  wipe(*session);
  return client;
}

std::string boardLabel(const std::string& board, std::int64_t year) {
  return "board " + PrintableName(board) + " (" + std::to_string(year) + ")";
}

}  // namespace kestry::app
