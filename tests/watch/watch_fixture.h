#pragma once

// What the suites of `kestry watch` share: kestry_loopback as a child process, the loopback TLS
// server as the service, a second TLS server as the chat webhook, a real SQLite file, and
// boards built from a few members.

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temporary_directory.h"
#include "support/test_server.h"
#include "watch/webhook_receiver.h"

namespace kestry::testing::watch {

namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

inline constexpr char kSession[] = "53616c7465645f5f-session-never-shown";
inline constexpr char kBoard[] = "123";
inline constexpr char kBoardPath[] = "/2021/leaderboard/private/view/123.json";
// The secret part of the webhook URL: it must never show in any output.
inline constexpr char kHookPath[] = "/services/T0/B0/hook-secret-token";
inline constexpr auto kLimit = 20s;
// What a --once run exits with while something waits for a later run (EX_TEMPFAIL).
inline constexpr int kTryLater = 75;
// 2021-12-05T05:00:00Z, when day 5 opened.
inline constexpr std::int64_t kDay5 = 1638680400;

// One member of a fixture board, with its stars as (day, part, seconds, index).
struct Star {
  int day;
  int part;
  std::int64_t at;
  std::int64_t index;
};
struct MemberSpec {
  std::string key;
  std::string name;
  std::int64_t localScore;
  std::vector<Star> stars;
};

inline std::string boardBody(const std::vector<MemberSpec>& members,
                             std::string_view event = "2021") {
  json::object all;
  for (const MemberSpec& m : members) {
    json::object days;
    std::int64_t last = 0;
    for (const Star& s : m.stars) {
      json::value& day = days[std::to_string(s.day)];
      if (!day.is_object()) day = json::object();
      day.as_object()[std::to_string(s.part)] = {{"get_star_ts", s.at}, {"star_index", s.index}};
      last = std::max(last, s.at);
    }
    all[m.key] = {{"id", std::stoll(m.key)},
                  {"name", m.name.empty() ? json::value(nullptr) : json::value(m.name)},
                  {"stars", m.stars.size()},
                  {"local_score", m.localScore},
                  {"global_score", 0},
                  {"last_star_ts", last},
                  {"completion_day_level", std::move(days)}};
  }
  return json::serialize(
      json::object{{"owner_id", 1}, {"event", event}, {"members", std::move(all)}});
}

struct Exit {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string err;
};

// kestry_loopback as a child process; killed should a failed assertion leave it running.
class Watcher {
 public:
  Watcher(const std::vector<std::string>& args, const std::vector<std::string>& env)
      : child(KESTRY_LOOPBACK_PATH, args, env, {.stdoutPath = "/dev/null"}) {}
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher() {
    if (!waited) signal(SIGKILL);
  }

  // Whether standard error came to hold `text` (`times` times) before the watcher closed it.
  [[nodiscard]] bool waitForLog(std::string_view text, std::size_t times = 1) {
    return child.waitForStderr(text, times);
  }
  void signal(int which) const { ::kill(child.pid(), which); }
  [[nodiscard]] pid_t pid() const { return child.pid(); }
  Exit wait() {
    waited = true;
    ChildOutput output = child.wait();
    return {output.status, std::move(output.err)};
  }

 private:
  ChildProcess child;
  bool waited = false;
};

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write(dir / "service-ca.pem", service.caPem());
    write(dir / "hook-ca.pem", hook.caPem());
  }

  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // A state file as an older kestry left it, made by running `statements` on a new SQLite file
  // in the state's directory (mode 0700), the file then given mode 0600.
  void makeOldState(std::initializer_list<const char*> statements) const {
    std::filesystem::create_directories(state.parent_path());
    std::filesystem::permissions(state.parent_path(), std::filesystem::perms(0700));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(state.c_str(), &db), SQLITE_OK);
    for (const char* sql : statements) {
      EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    sqlite3_close(db);
    std::filesystem::permissions(state, std::filesystem::perms(0600));
  }

  void serve(const std::vector<MemberSpec>& members) {
    service.serve(kBoardPath, Reply::json(boardBody(members)));
  }

  [[nodiscard]] std::vector<std::string> environment() const {
    const std::string servicePort = std::to_string(service.port());
    return {
        "HOME=" + (dir / "home").string(),
        "XDG_CACHE_HOME=" + (dir / "cache").string(),
        "XDG_STATE_HOME=" + (dir / "xdg-state").string(),
        std::string("KESTRY_SESSION=") + kSession,
        "KESTRY_TEST_ORIGIN=" + service.origin(),
        "KESTRY_TEST_CA_FILE=" + (dir / "service-ca.pem").string(),
        "KESTRY_TEST_RESOLVE=board.test:" + servicePort + ":127.0.0.1",
        "KESTRY_TEST_NOTIFY_CA_FILE=" + (dir / "hook-ca.pem").string(),
        "KESTRY_TEST_NOTIFY_RESOLVE=" + std::string(WebhookReceiver::kHost) + ":" +
            std::to_string(hook.port()) + ":127.0.0.1",
        "KESTRY_TEST_CLOCK_OFFSET=" + std::to_string(clock.count()),
        "KESTRY_TEST_WAIT_LOG=" + waitLog().string(),
        "KESTRY_TEST_POST_LOG=" + postLog().string(),
        "TZ=UTC",
    };
  }

  // Where the watcher notes each wait through the clock seam, one line of milliseconds each.
  [[nodiscard]] std::filesystem::path waitLog() const { return dir / "waits.log"; }

  // Where the watcher notes the instant each POST begins on its clock, in milliseconds.
  [[nodiscard]] std::filesystem::path postLog() const { return dir / "posts.log"; }

  // Every wait noted so far, in milliseconds.
  [[nodiscard]] std::vector<std::int64_t> waits() const {
    std::vector<std::int64_t> all;
    std::ifstream in(waitLog());
    for (std::int64_t ms = 0; in >> ms;) all.push_back(ms);
    return all;
  }

  [[nodiscard]] std::vector<std::string> args(const std::vector<std::string>& extra) const {
    std::vector<std::string> all{"--board", kBoard};
    all.insert(all.end(), yearArgs.begin(), yearArgs.end());
    for (const std::string& arg : {std::string("watch"), std::string("--notify"),
                                   hook.url(kHookPath), std::string("--state"), state.string()}) {
      all.push_back(arg);
    }
    all.insert(all.end(), groupArgs.begin(), groupArgs.end());
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  // A --once run waits for the rate between its POSTs through the clock seam, at once.
  std::unique_ptr<Watcher> start(const std::vector<std::string>& extra = {},
                                 const std::vector<std::string>& moreEnv = {}) {
    std::vector<std::string> env = environment();
    if (std::find(extra.begin(), extra.end(), "--once") != extra.end()) {
      env.emplace_back("KESTRY_TEST_INSTANT_WAITS=1");
    }
    for (const std::string& entry : moreEnv) {
      // A variable given again replaces the fixture's (TZ, say): the first of a name would win.
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(env, [&name](const std::string& e) { return e.starts_with(name); });
      env.push_back(entry);
    }
    return std::make_unique<Watcher>(args(extra), env);
  }

  // One `--once` run at the clock as it is.
  Exit onceHere(const std::vector<std::string>& moreEnv = {}) {
    Exit run = start({"--once"}, moreEnv)->wait();
    expectNoSecrets(run.err);
    return run;
  }

  // One `--once` run, then the clock moves on past the 15 minutes of the cache.
  Exit once(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> all{"--once"};
    all.insert(all.end(), extra.begin(), extra.end());
    Exit run = start(all)->wait();
    expectNoSecrets(run.err);
    clock += 16min;
    return run;
  }

  static void expectNoSecrets(const std::string& err) {
    EXPECT_THAT(err, Not(HasSubstr(kSession)));
    EXPECT_THAT(err, Not(HasSubstr("hook-secret-token")));
    EXPECT_THAT(err, Not(HasSubstr("/services/")));
  }

  // The texts posted so far, from slack payloads.
  [[nodiscard]] std::vector<std::string> texts() const {
    std::vector<std::string> all;
    for (const WebhookPost& post : hook.posts()) {
      all.emplace_back(json::parse(post.body).at("text").as_string());
    }
    return all;
  }

  TestServer service;
  WebhookReceiver hook;
  TemporaryDirectory scratch{"watch"};
  std::filesystem::path dir = scratch.path();
  std::filesystem::path state = dir / "state" / "watch.db";
  std::chrono::seconds clock{0};
  // Dropped for the watcher to decide the year at each poll.
  std::vector<std::string> yearArgs{"--year", "2021"};
  // The suites of deliveries count them per change; the announcement suite drops these.
  std::vector<std::string> groupArgs{"--group", "change"};
};

inline const MemberSpec kAda{"101", "Ada", 10, {{5, 1, kDay5 + 600, 3}}};
inline const MemberSpec kAdaMore{
    "101", "Ada", 19, {{5, 1, kDay5 + 600, 3}, {5, 2, kDay5 + 4320, 9}}};
inline const MemberSpec kGrace{"202", "Grace", 4, {{5, 1, kDay5 + 1200, 5}}};
// The delivery tests use joins of members without stars: one change each.
inline const MemberSpec kNewGrace{"202", "Grace", 0, {}};
inline const MemberSpec kLinus{"303", "Linus", 0, {}};

}  // namespace kestry::testing::watch
