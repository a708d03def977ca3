/*
 * Starts a program with posix_spawn, leads its output into two pipes and gathers what it writes in
 * one result. The constructor keeps the read ends, and waitForStderr and wait both draw on them
 * through readOnce, so what one call collected is still there for the next. Nothing is read
 * between those calls, so a child that fills a pipe stalls until one of them runs. The environment
 * builder below needs no process and only prepares the `env` argument.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace kestry::testing {

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const Streams& streams) {
  // Close-on-exec keeps these descriptors out of the child; the copies that dup2 makes at 1 and 2
  // lack the flag and stay open there.
  std::array<int, 2> outPipe{};
  std::array<int, 2> errPipe{};
  if (pipe2(outPipe.data(), O_CLOEXEC) != 0 || pipe2(errPipe.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams.stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, streams.stdinFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // File actions run in order, so a redirection replaces the pipe just put at 1, and stdoutFd wins
  // over stdoutPath.
  if (streams.stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, streams.stdoutFd, 1);
  } else if (!streams.stdoutPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, streams.stdoutPath.c_str(), O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session, away from the test's terminal, and every signal at its default action,
  // whatever the test runner ignores, so that the child's own handling is what is tested.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  const int rc =
      posix_spawn(&childPid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child has its own copies. A write end left open here would keep readOnce from ever seeing
  // the end of the stream.
  close(outPipe[1]);
  close(errPipe[1]);
  out = outPipe[0];
  err = errPipe[0];
  // posix_spawn returns its error number instead of setting errno, so the message is made from rc.
  if (rc != 0) {
    childPid = -1;
    throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
  }
}

ChildProcess::~ChildProcess() {
  if (childPid > 0) wait();
}

// Blocks until a stream has data or ends. False means that both are closed or that poll failed
// other than by a signal; true without progress means an interruption or a stream that just ended.
bool ChildProcess::readOnce(bool* progressed) {
  std::array<pollfd, 2> fds = {{{out, POLLIN, 0}, {err, POLLIN, 0}}};
  std::array<std::string*, 2> sinks = {&result.out, &result.err};
  std::array<int*, 2> owners = {&out, &err};
  *progressed = false;
  if (out < 0 && err < 0) return false;
  if (poll(fds.data(), fds.size(), -1) < 0) {
    return errno == EINTR;
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // poll skips negative descriptors, so one stream can outlast the other. A hang-up may come
    // without POLLIN, so any event leads to a read, whose 0 closes that stream.
    if (fds.at(i).fd < 0 || fds.at(i).revents == 0) continue;
    std::array<char, 65536> buffer{};
    const ssize_t n = read(fds.at(i).fd, buffer.data(), buffer.size());
    if (n > 0) {
      sinks.at(i)->append(buffer.data(), static_cast<std::size_t>(n));
      *progressed = true;
    } else if (n == 0 || errno != EINTR) {
      close(fds.at(i).fd);
      *owners.at(i) = -1;
    }
  }
  return true;
}

// Counts afresh over everything collected, so text split between two reads, or read by an earlier
// call, is found. Matches do not overlap ("aa" occurs twice in "aaaa"), and `text` must not be
// empty, because the search advances by its length.
bool ChildProcess::waitForStderr(std::string_view text, std::size_t times) {
  const auto count = [&] {
    std::size_t found = 0;
    for (std::size_t at = result.err.find(text); at != std::string::npos;
         at = result.err.find(text, at + text.size())) {
      ++found;
    }
    return found;
  };
  bool progressed = false;
  while (count() < times) {
    // Standard output is drained here too, or a child blocked on that pipe might never write the
    // awaited text.
    if (err < 0 || !readOnce(&progressed)) return false;
  }
  return true;
}

ChildOutput ChildProcess::wait() {
  bool progressed = false;
  // Reading comes before waitpid: a child blocked on a full pipe would never exit.
  while (readOnce(&progressed)) {
  }
  int status = 0;
  if (childPid > 0 && waitpid(childPid, &status, 0) == childPid) {
    // A child killed by SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // A later wait, or the destructor, then has no process left to reap, and a repeated call returns
  // the same result.
  childPid = -1;
  return result;
}

std::vector<std::string> cleanEnvironment(const std::vector<std::string>& extra) {
  const auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> added = extra;
  // No configuration file of whoever runs the tests: a test that wants one names it.
  if (std::ranges::none_of(extra,
                           [&](const auto& set) { return nameOf(set) == "XDG_CONFIG_HOME"; })) {
    added.emplace_back("XDG_CONFIG_HOME=/nonexistent");
  }
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string name(nameOf(*entry));
    if (std::ranges::any_of(added, [&](const auto& set) { return nameOf(set) == name; })) {
      continue;  // given in `extra` instead
    }
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The name is in lower case by now, so HTTPS_PROXY and no_proxy both go. "proxy" counts
    // anywhere in the name, "kestry_" only at its start.
    if (name.find("proxy") == std::string::npos && name.rfind("kestry_", 0) != 0 &&
        name != "no_color" && name != "term" && name != "xdg_cache_home" &&
        name != "xdg_state_home") {
      env.emplace_back(*entry);
    }
  }
  env.insert(env.end(), added.begin(), added.end());
  return env;
}

}  // namespace kestry::testing
