/*
 * Works out per-user locations from the environment, with the account database as a fallback. Both
 * public functions go through baseDirectory, which looks for a home only when the XDG variable
 * gives no absolute path. Nothing here creates a directory or checks that it exists.
 */
#include "common/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kestry::app {
namespace {

// The variable's value when it is an absolute path.
std::optional<std::filesystem::path> absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  // An empty value has its terminator first, so this test rejects it too.
  if (value == nullptr || value[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> homeDirectory() {
  if (auto home = absoluteVariable("HOME")) {
    return home;
  }
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives 0 and a null `found`, so both are tested. The entry's strings
  // lie in `buffer`.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

// $<variable>/kestry, else <home>/<underHome>/kestry.
Result<std::filesystem::path> baseDirectory(const char* variable, const char* underHome,
                                            const char* whenNoHome) {
  if (auto base = absoluteVariable(variable)) {
    return *base / "kestry";
  }
  std::optional<std::filesystem::path> home = homeDirectory();
  if (!home) {
    return tl::unexpected(Error{whenNoHome, ErrorKind::Storage});
  }
  return *home / underHome / "kestry";
}

}  // namespace

Result<std::filesystem::path> cacheDirectory() {
  return baseDirectory("XDG_CACHE_HOME", ".cache", "cannot find the home directory for the cache");
}

Result<std::filesystem::path> defaultStateFile() {
  return baseDirectory("XDG_STATE_HOME", ".local/state",
                       "no home directory for the state file; use --state FILE")
      .map([](const std::filesystem::path& directory) { return directory / "watch.db"; });
}

}  // namespace kestry::app
