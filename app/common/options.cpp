#include "common/options.h"

#include <sys/stat.h>
#include <unistd.h>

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

constexpr std::int64_t kFirstEventYear = 2015;

bool allDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The library refuses a cache directory that group or others may write to as well; refused
// here first, so that the message can name the command that mends it.
Result<void> checkCacheDirectoryMode(const std::filesystem::path& directory) {
  struct stat status {};
  if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    return {};  // anything else is the library's to say
  }
  const std::string shown = PrintableName(directory.string());
  return tl::unexpected(
      Error{"Cache directory " + shown + " can be written by group or others; chmod 700 " + shown,
            ErrorKind::Storage});
}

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

Result<void> checkEventYear(std::int64_t year, std::chrono::system_clock::time_point now) {
  const std::int64_t latest = latestEventYear(now);
  if (year >= kFirstEventYear && year <= latest) return {};
  return tl::unexpected(Error{"--year: the events run from " + std::to_string(kFirstEventYear) +
                                  " to " + std::to_string(latest),
                              ErrorKind::Usage});
}

Result<std::string> boardIdOf(std::string_view value) {
  if (value.find('/') == std::string_view::npos) return std::string(value);
  // https://HOST/YEAR/.../ID, or .../ID.json: the address bar's copy, or the JSON's.
  constexpr std::string_view kScheme = "https://";
  std::string_view rest = value;
  std::string_view id;
  if (rest.starts_with(kScheme)) {
    rest.remove_prefix(kScheme.size());
    const std::size_t pathStart = rest.find('/');
    const std::size_t yearEnd = rest.find('/', pathStart + 1);
    if (pathStart != 0 && pathStart != std::string_view::npos &&
        yearEnd != std::string_view::npos &&
        allDigits(rest.substr(pathStart + 1, yearEnd - pathStart - 1)) &&
        yearEnd - pathStart - 1 == 4) {
      id = rest.substr(rest.rfind('/') + 1);
      if (id.ends_with(".json")) id.remove_suffix(std::string_view(".json").size());
    }
  }
  if (!allDigits(id)) {
    return tl::unexpected(
        Error{"--board takes the board's ID or the address of its page, "
              "https://HOST/YEAR/.../ID or .../ID.json; not " +
                  PrintableName(value),
              ErrorKind::Usage});
  }
  return std::string(id);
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
  if (auto mode = checkCacheDirectoryMode(*cache); !mode) {
    return tl::unexpected(mode.error());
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
