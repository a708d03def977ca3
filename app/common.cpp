/*
 * Works out the default event year and builds the client, reading the session last so that a
 * missing board or cache directory is reported first.
 */
#include "common.h"

#include <cstring>
#include <ctime>
#include <utility>

#include "paths.h"
#include "session.h"

namespace kestry::app {

std::int64_t latestEventYear(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) {
    return 0;
  }
  const std::int64_t year = std::int64_t{local.tm_year} + 1900;
  // tm_mon counts from 0, so 11 is December: 30 November 2025 gives 2024, and 1 December 2025
  // gives 2025.
  return local.tm_mon == 11 ? year : year - 1;
}

Result<Kestry> makeClient(const CommonOptions& options) {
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
  auto client =
      NewKestry(options.board, *session, ClientOptions{std::move(*cache), options.contact});
  explicit_bzero(session->data(), session->size());
  return client;
}

}  // namespace kestry::app
