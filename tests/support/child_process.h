#pragma once

// A program run as a child process with a given environment, its standard output and error
// collected.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestry::testing {

struct ChildOutput {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or 128 + the signal that ended the process
};

class ChildProcess {
 public:
  struct Streams {
    int stdinFd = -1;        // -1: /dev/null
    std::string stdoutPath;  // empty: collected, unless stdoutFd is given
    int stdoutFd = -1;
  };

  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const Streams& streams);
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& env)
      : ChildProcess(path, args, env, Streams{}) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const { return childPid; }

  // Collects standard error until it holds `text` `times` times, or the child closes it; whether
  // it came.
  bool waitForStderr(std::string_view text, std::size_t times = 1);
  // Standard error as collected so far.
  [[nodiscard]] const std::string& stderrSoFar() const { return result.err; }
  // Collects both streams to their end and waits for the child.
  ChildOutput wait();

 private:
  bool readOnce(bool* progressed);

  pid_t childPid = -1;
  int out = -1;
  int err = -1;
  ChildOutput result;
};

// This process's environment without what could steer libcurl elsewhere, without the
// variables of the kestry programs, and without terminal, colour, cache and state settings;
// with `extra` in place of any variable of the same name, and no configuration file unless
// `extra` sets XDG_CONFIG_HOME.
std::vector<std::string> cleanEnvironment(const std::vector<std::string>& extra);

}  // namespace kestry::testing
