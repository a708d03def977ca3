// The webhook URL is a password for the channel: however it is given, a running watcher's
// /proc/PID/cmdline (which every local user can read) and /proc/PID/environ never hold its path,
// and no output does. Real kestry_loopback processes, the URL read while the webhook stand-in
// holds the first delivery.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "watch/watch_fixture.h"

namespace {

using kestry::testing::watch::Exit;
using kestry::testing::watch::kAda;
using kestry::testing::watch::kBoard;
using kestry::testing::watch::kHookPath;
using kestry::testing::watch::Watcher;
using kestry::testing::watch::WatchTest;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr char kSecret[] = "hook-secret-token";

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

enum class Given { Argument, ArgumentWithEquals, Environment, File };

struct UrlCase {
  std::string name;
  Given given;

  friend void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }
};

// `kestry --board 123 --year 2021 watch --state STATE <extra>`: the URL only as `extra` gives it.
class NotifyUrlTest : public WatchTest {
 protected:
  [[nodiscard]] std::vector<std::string> watchWith(const std::vector<std::string>& extra) const {
    std::vector<std::string> all{"--board", kBoard,    "--year",      "2021",
                                 "watch",   "--state", state.string()};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
};

class NotifyUrlSecrecy : public NotifyUrlTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(NotifyUrlSecrecy, NeverInTheProcessArgumentsOrEnvironment) {
  serve({kAda});
  const std::string url = hook.url(kHookPath);
  std::vector<std::string> args{"--once", "--announce-existing"};
  std::vector<std::string> env = environment();
  switch (GetParam().given) {
    case Given::Argument:
      args.insert(args.end(), {"--notify", url});
      break;
    case Given::ArgumentWithEquals:
      args.push_back("--notify=" + url);
      break;
    case Given::Environment:
      env.push_back("KESTRY_NOTIFY_URL=" + url);
      break;
    case Given::File: {
      const std::filesystem::path file = dir / "notify-url";
      write(file, url + "\n");
      ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
      args.insert(args.end(), {"--notify-file", file.string()});
      break;
    }
  }
  hook.holdNext();
  Watcher watcher(watchWith(args), env);
  ASSERT_TRUE(hook.waitForPosts(1, 20s));
  const std::filesystem::path proc = "/proc/" + std::to_string(watcher.pid());
  const std::string cmdline = readFile(proc / "cmdline");
  const std::string environ = readFile(proc / "environ");
  hook.release();
  const Exit run = watcher.wait();

  EXPECT_THAT(cmdline, HasSubstr("watch"));  // the file was read, and is the watcher's
  EXPECT_THAT(cmdline, Not(HasSubstr(kSecret)));
  // The watcher makes itself not dumpable, which leaves its environ to root alone.
  if (::geteuid() == 0) {
    EXPECT_THAT(environ, HasSubstr("KESTRY_TEST_ORIGIN="));
    EXPECT_THAT(environ, Not(HasSubstr(kSecret)));
  } else {
    EXPECT_THAT(environ, IsEmpty());
  }
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, Not(HasSubstr(kSecret)));
  EXPECT_THAT(run.err, HasSubstr("to https://hooks.test"));
  // The URL, wherever it came from, is the one posted to.
  ASSERT_EQ(hook.posts().size(), 1U);
  EXPECT_EQ(hook.posts().at(0).path, kHookPath);
}

INSTANTIATE_TEST_SUITE_P(Given, NotifyUrlSecrecy,
                         ::testing::Values(UrlCase{"argument", Given::Argument},
                                           UrlCase{"argumentWithEquals", Given::ArgumentWithEquals},
                                           UrlCase{"environment", Given::Environment},
                                           UrlCase{"file", Given::File}),
                         [](const auto& info) { return info.param.name; });

struct FileCase {
  std::string name;
  std::string content;
  mode_t mode;
  int status;
  std::string message;  // FILE stands for the file's path

  friend void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }
};

class NotifyFileRefused : public NotifyUrlTest, public ::testing::WithParamInterface<FileCase> {};

// The file is checked as a session file is, and its URL as --notify's; nothing is sent.
TEST_P(NotifyFileRefused, BeforeAnythingIsSent) {
  const FileCase& c = GetParam();
  const std::filesystem::path file = dir / "notify-url";
  write(file, c.content);
  ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
  std::string expected = c.message;
  for (std::size_t at = 0; (at = expected.find("FILE", at)) != std::string::npos;) {
    expected.replace(at, 4, file.string());
    at += file.string().size();
  }
  const Exit run =
      Watcher(watchWith({"--once", "--notify-file", file.string()}), environment()).wait();
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.err, "kestry: " + expected + "\n");
  EXPECT_THAT(service.requests(), IsEmpty());
  EXPECT_THAT(hook.posts(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, NotifyFileRefused,
    ::testing::Values(
        FileCase{"readableByOthers", "https://hooks.test/services/T0/B0/hook-secret-token\n", 0644,
                 1,
                 "notify file FILE is accessible by group or others (mode 0644); chmod 600 FILE"},
        FileCase{"empty", "", 0600, 1, "notify file FILE is empty"},
        FileCase{"twoLines", "https://hooks.test/a\nhttps://hooks.test/b\n", 0600, 1,
                 "notify file FILE holds more than one line"},
        FileCase{"plainHttp", "http://hooks.test/services/T0/B0/hook-secret-token", 0600, 2,
                 "the notify URL must be https, not http"}),
    [](const auto& info) { return info.param.name; });

// Without any of the three ways to give the URL, a usage error; with two, too.
TEST_F(NotifyUrlTest, ExactlyOneWayIsAUsageError) {
  const Exit missing = Watcher(watchWith({"--once"}), environment()).wait();
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err,
            "kestry: watch: --notify, --notify-file or KESTRY_NOTIFY_URL is required\n");
  const Exit twice =
      Watcher(
          watchWith({"--once", "--notify", hook.url(kHookPath), "--notify-file", state.string()}),
          environment())
          .wait();
  EXPECT_EQ(twice.status, 2);
  EXPECT_THAT(twice.err, HasSubstr("excludes"));
  expectNoSecrets(twice.err);
  EXPECT_THAT(service.requests(), IsEmpty());
}

}  // namespace
