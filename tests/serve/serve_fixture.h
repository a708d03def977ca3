#pragma once

// `kestry serve` as the tests run it: kestry_loopback serve on a free loopback port, against
// the loopback service, with a cache directory of its own.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temporary_directory.h"
#include "support/test_server.h"

namespace kestry::testing {

// Distinctive, so that any trace of it in an output is found.
inline constexpr const char* kServeSession = "5e55i0n-5erve-n0-7race-91ab";
inline constexpr const char* kServeBoardPath = "/2021/leaderboard/private/view/4711.json";

// A board of 2021 whose members are named `names`, in that rank order: member i (from 0) has
// 2 * (n - i) stars on the first days, earned a little later the lower it ranks.
std::string boardWithMembers(const std::vector<std::string>& names);
// The same for the event of `year`, each member's days ending at day `lastDay` at the latest.
std::string boardWithMembers(const std::vector<std::string>& names, int year, std::int64_t lastDay);

// `board` (of boardWithMembers) with its members keyed `keys` instead, in rank order; the ids
// stay as they were.
std::string withMemberKeys(const std::string& board, const std::vector<std::string>& keys);

// `board` (of boardWithMembers) with its members given the ids `ids` instead, in rank order,
// and keyed by them, as the service keys them: boards that share some members and not others.
std::string withMemberIds(const std::string& board, const std::vector<std::int64_t>& ids);

// Where the loopback service answers for the board of `year`.
std::string serveBoardPath(int year);

class ServeProcess {
 public:
  // Starts `kestryPath serve --listen 127.0.0.1:0 args...` for the boards `boards` (each a
  // --board; none: those of a configuration file) of `year` against `service`, and waits until
  // it listens. `env` is added to the environment; a NAME in it without "=" takes that variable
  // out.
  ServeProcess(const std::string& kestryPath, const TestServer& service,
               const std::vector<std::string>& args, const std::vector<std::string>& env,
               int year = 2021, const std::vector<std::string>& boards = {"4711"});
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;
  ServeProcess(ServeProcess&&) = delete;
  ServeProcess& operator=(ServeProcess&&) = delete;

  [[nodiscard]] int port() const { return listenPort; }
  [[nodiscard]] pid_t pid() const { return child->pid(); }
  [[nodiscard]] const std::filesystem::path& directory() const { return scratch.path(); }
  [[nodiscard]] std::vector<std::string> environment() const { return env; }
  // Waits for `text` on its standard error, `times` times in all; whether it came.
  bool waitForLog(const std::string& text, std::size_t times = 1) {
    return child->waitForStderr(text, times);
  }
  // Sends `signal` and waits for the process to end.
  ChildOutput stop(int signal);
  // Moves its clock on by `by`, which only a moved clock (KESTRY_TEST_CLOCK_OFFSET) takes; the
  // move comes a little after the call, as a signal does.
  void moveClock(std::chrono::seconds by) const;

 private:
  TemporaryDirectory scratch{"serve"};  // first, so that it goes last
  std::vector<std::string> env;
  std::unique_ptr<ChildProcess> child;
  int listenPort = 0;
  bool stopped = false;
};

}  // namespace kestry::testing
