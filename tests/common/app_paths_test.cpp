// Where the kestry command keeps its files: one XDG rule for the cache and the watcher's state.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/paths.h"
#include "support/scoped_variable.h"

namespace {

using kestry::testing::ScopedVariable;

struct Case {
  std::optional<std::string> xdg;
  std::optional<std::string> home;
  std::string cache;
  std::string state;
};

// A relative or empty XDG value counts as not set, and so does a relative HOME.
TEST(Paths, XdgWhenAbsoluteElseHome) {
  const std::vector<Case> cases = {
      {"/var/me", "/home/me", "/var/me/kestry", "/var/me/kestry/watch.db"},
      {"relative/dir", "/home/me", "/home/me/.cache/kestry",
       "/home/me/.local/state/kestry/watch.db"},
      {"", "/home/me", "/home/me/.cache/kestry", "/home/me/.local/state/kestry/watch.db"},
      {std::nullopt, "/home/me", "/home/me/.cache/kestry", "/home/me/.local/state/kestry/watch.db"},
  };
  for (const Case& c : cases) {
    const ScopedVariable cacheHome("XDG_CACHE_HOME", c.xdg);
    const ScopedVariable stateHome("XDG_STATE_HOME", c.xdg);
    const ScopedVariable home("HOME", c.home);
    const auto cache = kestry::app::cacheDirectory();
    ASSERT_TRUE(cache) << cache.error().message;
    EXPECT_EQ(cache->string(), c.cache);
    const auto state = kestry::app::defaultStateFile();
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ(state->string(), c.state);
  }
}

// Without a usable HOME, the home directory of the account; never a path relative to wherever
// the command happens to run.
TEST(Paths, WithoutUsableHomeTheAccountsHome) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/home")}) {
    const ScopedVariable cacheHome("XDG_CACHE_HOME", std::nullopt);
    const ScopedVariable stateHome("XDG_STATE_HOME", std::nullopt);
    const ScopedVariable home("HOME", value);
    const auto cache = kestry::app::cacheDirectory();
    ASSERT_TRUE(cache) << cache.error().message;
    EXPECT_TRUE(cache->is_absolute()) << cache->string();
    EXPECT_EQ(cache->parent_path().filename(), ".cache");
    const auto state = kestry::app::defaultStateFile();
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_TRUE(state->is_absolute()) << state->string();
    EXPECT_EQ(state->parent_path().parent_path(),
              cache->parent_path().parent_path() / ".local" / "state");
  }
}

}  // namespace
