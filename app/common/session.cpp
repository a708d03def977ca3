/*
 * Looks for the session in a fixed order: the file named by the caller, KESTRY_SESSION,
 * KESTRY_SESSION_FILE, then a prompt when standard input is a terminal. The first source present
 * decides, and its failure is returned without trying the next. The prompt changes the terminal's
 * settings and the process's signal mask and handlers, and puts them back before it returns; its
 * handler tells it of a signal through caughtSignal alone.
 */
#include "common/session.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/output.h"
#include "common/scrub.h"
#include "common/secret_file.h"

namespace kestry::app {
namespace {

constexpr std::string_view kSessionFile = "session file";

tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected(Error{std::move(message), ErrorKind::Usage});
}

std::string describeErrno(int error) { return std::strerror(error); }

// Zero means that no signal came; a handler may safely set an object of this type.
volatile std::sig_atomic_t caughtSignal = 0;

extern "C" void noteSignal(int signal) { caughtSignal = signal; }

constexpr std::array kPromptSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Reads one line from the terminal on standard input with echo off. The signals that would end
// the process are held while echo is off, so the terminal is always given its echo back first;
// one that came is then raised again.
Result<std::string> sessionFromTerminal() {
  termios saved{};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) {
    return fail("cannot read the session from the terminal: " + describeErrno(errno));
  }
  sigset_t held;
  sigemptyset(&held);
  for (const int signal : kPromptSignals) sigaddset(&held, signal);
  sigset_t previousMask;
  // Blocked before the handlers are installed and echo goes off: a signal that comes from here on
  // stays pending until ppoll lets it in.
  sigprocmask(SIG_BLOCK, &held, &previousMask);
  std::array<struct sigaction, kPromptSignals.size()> previousActions{};
  struct sigaction note {};
  note.sa_handler = noteSignal;  // no SA_RESTART: the wait below must end
  sigemptyset(&note.sa_mask);
  for (std::size_t i = 0; i < kPromptSignals.size(); ++i) {
    sigaction(kPromptSignals.at(i), &note, &previousActions.at(i));
  }
  caughtSignal = 0;

  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ECHONL still shows the newline, so the cursor moves on when Enter is pressed.
  quiet.c_lflag |= ECHONL;
  const bool silenced = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  // Kept now, because the calls that follow may overwrite errno before it is reported.
  const int silenceError = errno;

  SecretBuffer buffer;
  std::size_t size = 0;
  bool complete = false;
  int readError = 0;
  if (silenced) {
    writeAll(STDERR_FILENO, "Session cookie: ");
    // The held signals are let in only while waiting, so none is missed between checks.
    pollfd input{STDIN_FILENO, POLLIN, 0};
    while (caughtSignal == 0 && size < buffer.bytes.size()) {
      // ppoll sets the earlier mask and waits in one step. A signal taken there ends it with
      // EINTR, and the loop's condition then sees caughtSignal.
      if (ppoll(&input, 1, nullptr, &previousMask) < 0) {
        if (errno == EINTR) continue;
        readError = errno;
        break;
      }
      const ssize_t got =
          read(STDIN_FILENO, buffer.bytes.data() + size, buffer.bytes.size() - size);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        readError = errno;
        break;
      }
      if (got == 0) break;
      size += static_cast<std::size_t>(got);
      if (buffer.bytes.at(size - 1) == '\n') {
        complete = true;
        break;
      }
    }
    // TCSAFLUSH also drops input not yet read, such as the rest of a line that is too long.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    if (!complete) writeAll(STDERR_FILENO, "\n");
  }
  for (std::size_t i = 0; i < kPromptSignals.size(); ++i) {
    sigaction(kPromptSignals.at(i), &previousActions.at(i), nullptr);
  }
  // The earlier actions are back before the mask is, so a signal still pending goes to them and
  // not to noteSignal.
  sigprocmask(SIG_SETMASK, &previousMask, nullptr);
  if (caughtSignal != 0) {
    // Wiped by hand because raise may end the process, and the buffer's destructor would then not
    // run. When the signal is ignored or handled, raise returns and the caller gets an error.
    explicit_bzero(buffer.bytes.data(), buffer.bytes.size());
    static_cast<void>(std::raise(caughtSignal));
    return fail("interrupted");
  }

  if (!silenced) {
    return fail("cannot turn off echo on the terminal: " + describeErrno(silenceError));
  }
  if (readError != 0) {
    return fail("cannot read the session from the terminal: " + describeErrno(readError));
  }
  // 4096 bytes and a newline just fill the buffer and pass; 4097 bytes without a newline do not.
  if (!complete && size == buffer.bytes.size()) {
    return fail("the session typed is longer than 4 KiB");
  }
  // Text ended by end of input instead of a newline is taken as well.
  std::string_view text(buffer.bytes.data(), size);
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (text.empty()) {
    return fail("no session given on the terminal");
  }
  return std::string(text);
}

// A non-empty variable's value, else nothing.
const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

Result<std::string> readSession(const std::string& sessionFile) {
  if (!sessionFile.empty()) {
    return readSecretFile(sessionFile, kSessionFile);
  }
  if (char* value = std::getenv("KESTRY_SESSION"); value != nullptr && *value != '\0') {
    // Copied first, since scrubVariable overwrites the bytes `value` points to. A second call no
    // longer finds the variable and goes on to the next source.
    std::string session(value);
    scrubVariable("KESTRY_SESSION");
    return session;
  }
  if (const char* file = variable("KESTRY_SESSION_FILE"); file != nullptr) {
    return readSecretFile(file, kSessionFile);
  }
  if (isatty(STDIN_FILENO) != 0) {
    return sessionFromTerminal();
  }
  return fail("no session: set KESTRY_SESSION or KESTRY_SESSION_FILE, or use --session-file");
}

}  // namespace kestry::app
