// The watcher run from a configuration file alone, on the loopback service and webhook.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "watch/watch_fixture.h"

namespace {

namespace fs = std::filesystem;

// The watcher run from a configuration file alone: its board with that board's session file,
// the webhook URL's file, the format and the state, the paths taken from the file's directory.
class WatchFromConfig : public ::kestry::testing::watch::WatchTest {};

TEST_F(WatchFromConfig, SettingsReachTheWatcher) {
  namespace watch = ::kestry::testing::watch;
  serve({watch::kAda});
  const fs::path conf = dir / "conf";
  fs::create_directories(conf);
  write(conf / "session", std::string(watch::kSession) + "\n");
  write(conf / "hook-url", hook.url(watch::kHookPath) + "\n");
  write(conf / "config.toml",
        "year = 2021\n[watch]\nnotify_file = \"hook-url\"\nnotify_format = \"json\"\n"
        "announce_existing = true\nstate = \"watch.db\"\n"
        "[[board]]\nid = 123\nsession_file = \"session\"\n");
  for (const char* secret : {"session", "hook-url"}) {
    ASSERT_EQ(::chmod((conf / secret).c_str(), 0600), 0);
  }
  ASSERT_EQ(::chmod((conf / "config.toml").c_str(), 0644), 0);
  // The session from its file: the variable the fixture sets would win over the file.
  std::vector<std::string> env = environment();
  std::erase_if(env, [](const std::string& set) { return set.starts_with("KESTRY_SESSION="); });
  env.emplace_back("KESTRY_TEST_INSTANT_WAITS=1");

  watch::Watcher watcher({"watch", "--config", (conf / "config.toml").string(), "--once"}, env);
  const watch::Exit run = watcher.wait();
  expectNoSecrets(run.err);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].cookie, "session=" + std::string(watch::kSession));
  const auto posts = hook.posts();
  ASSERT_EQ(posts.size(), 1U);
  EXPECT_EQ(boost::json::parse(posts[0].body).at("kind"), "star");
  EXPECT_TRUE(fs::exists(conf / "watch.db"));
}

}  // namespace
