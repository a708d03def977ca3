// How a watcher behaves for a minute of real time with its state file on a full disk, after the
// webhook took an entry whose removal then cannot be written: how often that one entry is
// posted, and how much CPU time the watcher burns. Not a test; the figures go in
// docs/performance.md.
//
//   watch_full_disk KESTRY_LOOPBACK [SECONDS]    (default 60)
//
// The program under measure is any build of kestry_loopback: the full disk is made here, as
// RLIMIT_FSIZE with SIGXFSZ ignored, set between fork and exec, so that builds without a hook
// for it are measured alike. Real time, real waits: no clock is moved but by 16 minutes at the
// start, so that the entry is due.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/test_server.h"
#include "watch/webhook_receiver.h"

namespace {

using kestry::testing::ChildProcess;
using kestry::testing::Reply;
using kestry::testing::TestServer;
using kestry::testing::WebhookReceiver;

constexpr char kPath[] = "/2021/leaderboard/private/view/123.json";
constexpr char kAda[] =
    R"({"owner_id":1,"event":"2021","members":{"101":{"id":101,"name":"Ada","stars":0,)"
    R"("local_score":0,"global_score":0,"last_star_ts":0,"completion_day_level":{}}}})";
constexpr char kAdaAndGrace[] =
    R"({"owner_id":1,"event":"2021","members":{"101":{"id":101,"name":"Ada","stars":0,)"
    R"("local_score":0,"global_score":0,"last_star_ts":0,"completion_day_level":{}},)"
    R"("202":{"id":202,"name":"Grace","stars":0,"local_score":0,"global_score":0,)"
    R"("last_star_ts":0,"completion_day_level":{}}}})";

struct Setup {
  TestServer service;
  WebhookReceiver hook;
  std::filesystem::path dir;
  std::string binary;

  [[nodiscard]] std::vector<std::string> environment(std::int64_t clockOffset) const {
    return kestry::testing::cleanEnvironment({
        "HOME=" + (dir / "home").string(),
        "XDG_CACHE_HOME=" + (dir / "cache").string(),
        "XDG_STATE_HOME=" + (dir / "xdg-state").string(),
        "KESTRY_SESSION=bench-session",
        "KESTRY_TEST_ORIGIN=" + service.origin(),
        "KESTRY_TEST_CA_FILE=" + (dir / "service-ca.pem").string(),
        "KESTRY_TEST_RESOLVE=board.test:" + std::to_string(service.port()) + ":127.0.0.1",
        "KESTRY_TEST_NOTIFY_CA_FILE=" + (dir / "hook-ca.pem").string(),
        "KESTRY_TEST_NOTIFY_RESOLVE=" + std::string(WebhookReceiver::kHost) + ":" +
            std::to_string(hook.port()) + ":127.0.0.1",
        "KESTRY_TEST_CLOCK_OFFSET=" + std::to_string(clockOffset),
        "TZ=UTC",
    });
  }
  [[nodiscard]] std::vector<std::string> arguments(bool once) const {
    std::vector<std::string> all{"--board",
                                 "123",
                                 "--year",
                                 "2021",
                                 "watch",
                                 "--notify",
                                 hook.url("/services/bench/hook"),
                                 "--state",
                                 (dir / "state" / "watch.db").string()};
    if (once) all.emplace_back("--once");
    return all;
  }
  [[nodiscard]] int once(std::int64_t clockOffset) const {
    ChildProcess child(binary, arguments(true), environment(clockOffset),
                       {.stdoutPath = "/dev/null"});
    return child.wait().status;
  }
};

void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> all;
  all.reserve(strings.size() + 1);
  for (std::string& text : strings) all.push_back(text.data());
  all.push_back(nullptr);
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    static_cast<void>(std::fprintf(stderr, "usage: watch_full_disk KESTRY_LOOPBACK [SECONDS]\n"));
    return 2;
  }
  const long seconds = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 60;
  Setup setup;
  setup.binary = argv[1];
  std::string pattern = (std::filesystem::temp_directory_path() / "kestry-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  setup.dir = pattern;
  write(setup.dir / "service-ca.pem", setup.service.caPem());
  write(setup.dir / "hook-ca.pem", setup.hook.caPem());

  // A stored board, then Grace's join queued behind a failed first attempt.
  setup.service.serve(kPath, Reply::json(kAda));
  if (setup.once(0) != 0) return 1;
  setup.service.serve(kPath, Reply::json(kAdaAndGrace));
  setup.hook.failNext(1);
  static_cast<void>(setup.once(std::int64_t{16} * 60));
  const std::size_t before = setup.hook.posts().size();

  // The WAL emptied, so that no space already allocated absorbs a write; held open, so that the
  // shared-memory index keeps its size.
  sqlite3* other = nullptr;
  sqlite3_open((setup.dir / "state" / "watch.db").c_str(), &other);
  sqlite3_exec(other, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);

  std::vector<std::string> args = setup.arguments(false);
  args.insert(args.begin(), setup.binary);
  std::vector<std::string> env = setup.environment(std::int64_t{32} * 60);
  std::vector<char*> argvOut = pointers(args);
  std::vector<char*> envOut = pointers(env);
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
    const rlimit full{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &full);
    execve(argvOut[0], argvOut.data(), envOut.data());
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  kill(pid, SIGTERM);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  sqlite3_close(other);

  const auto cpu = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  std::printf(
      "%s: %zu POSTs of the one entry in %ld s on a full disk; CPU %.2f s user, %.2f s "
      "system\n",
      setup.binary.c_str(), setup.hook.posts().size() - before, seconds, cpu(usage.ru_utime),
      cpu(usage.ru_stime));
  std::error_code ignored;
  std::filesystem::remove_all(setup.dir, ignored);
  return 0;
}
