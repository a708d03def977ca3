// Where the kestry command keeps its files: one XDG rule for the cache, the watcher's state and
// the configuration file.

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
  std::string config;
};

// A relative or empty XDG value counts as not set, and so does a relative HOME.
TEST(Paths, XdgWhenAbsoluteElseHome) {
  const std::vector<Case> cases = {
      {"/var/me", "/home/me", "/var/me/kestry", "/var/me/kestry/watch.db",
       "/var/me/kestry/config.toml"},
      {"relative/dir", "/home/me", "/home/me/.cache/kestry",
       "/home/me/.local/state/kestry/watch.db", "/home/me/.config/kestry/config.toml"},
      {"", "/home/me", "/home/me/.cache/kestry", "/home/me/.local/state/kestry/watch.db",
       "/home/me/.config/kestry/config.toml"},
      {std::nullopt, "/home/me", "/home/me/.cache/kestry", "/home/me/.local/state/kestry/watch.db",
       "/home/me/.config/kestry/config.toml"},
  };
  for (const Case& c : cases) {
    const ScopedVariable cacheHome("XDG_CACHE_HOME", c.xdg);
    const ScopedVariable stateHome("XDG_STATE_HOME", c.xdg);
    const ScopedVariable configHome("XDG_CONFIG_HOME", c.xdg);
    const ScopedVariable home("HOME", c.home);
    const auto cache = kestry::app::cacheDirectory();
    ASSERT_TRUE(cache) << cache.error().message;
    EXPECT_EQ(cache->string(), c.cache);
    const auto state = kestry::app::defaultStateFile();
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ(state->string(), c.state);
    const auto config = kestry::app::defaultConfigFile();
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->string(), c.config);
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
