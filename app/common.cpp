#include "common.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

namespace kestry::app {
namespace {

// Far more than any session; a file larger than this is not a session file.
constexpr std::size_t kMaxSession = 4096;

tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected(Error{std::move(message)});
}

std::string describeErrno(int error) { return std::strerror(error); }

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }
  [[nodiscard]] int get() const { return fd; }

 private:
  int fd;
};

// A byte buffer that is wiped when it goes, whatever path leaves the function.
struct SecretBuffer {
  std::array<char, kMaxSession + 1> bytes{};
  SecretBuffer() = default;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { explicit_bzero(bytes.data(), bytes.size()); }
};

std::string octalMode(mode_t mode) {
  std::array<char, 8> text{};
  static_cast<void>(
      std::snprintf(text.data(), text.size(), "%04o", static_cast<unsigned>(mode & 07777U)));
  return text.data();
}

// One line: a final "\n" or "\r\n" is dropped; anything else is the session.
Result<std::string> sessionFromFile(const std::string& path) {
  // O_NONBLOCK so that a FIFO cannot keep the open waiting; it is refused below.
  const FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) {
    return fail("cannot open session file " + path + ": " + describeErrno(errno));
  }
  struct stat status {};
  if (fstat(file.get(), &status) != 0) {
    return fail("cannot read session file " + path + ": " + describeErrno(errno));
  }
  if (!S_ISREG(status.st_mode)) {
    return fail("session file " + path + " is not a regular file");
  }
  if ((status.st_mode & 077U) != 0) {
    return fail("session file " + path + " is accessible by group or others (mode " +
                octalMode(status.st_mode) + "); chmod 600 " + path);
  }
  SecretBuffer buffer;
  std::size_t size = 0;
  while (size < buffer.bytes.size()) {
    const ssize_t got = read(file.get(), buffer.bytes.data() + size, buffer.bytes.size() - size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("cannot read session file " + path + ": " + describeErrno(errno));
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  if (size > kMaxSession) {
    return fail("session file " + path + " is larger than 4 KiB");
  }
  std::string_view text(buffer.bytes.data(), size);
  if (text.ends_with('\n')) {
    text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
  }
  if (text.find('\n') != std::string_view::npos) {
    return fail("session file " + path + " holds more than one line");
  }
  if (text.empty()) {
    return fail("session file " + path + " is empty");
  }
  return std::string(text);
}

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
  quiet.c_lflag |= ECHONL;
  const bool silenced = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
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
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    if (!complete) writeAll(STDERR_FILENO, "\n");
  }
  for (std::size_t i = 0; i < kPromptSignals.size(); ++i) {
    sigaction(kPromptSignals.at(i), &previousActions.at(i), nullptr);
  }
  sigprocmask(SIG_SETMASK, &previousMask, nullptr);
  if (caughtSignal != 0) {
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
  if (!complete && size == buffer.bytes.size()) {
    return fail("the session typed is longer than 4 KiB");
  }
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

Result<std::filesystem::path> homeDirectory() {
  if (const char* home = variable("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home);
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  const int error = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return fail("cannot find the home directory for the cache" +
                (error != 0 ? ": " + describeErrno(error) : std::string()));
  }
  return std::filesystem::path(found->pw_dir);
}

// Days since 1970-01-01 to a civil date, for any day count (proleptic Gregorian calendar).
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

CivilDate civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::uint64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  const auto day = static_cast<unsigned>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::int64_t latestEventYear(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) {
    return 0;
  }
  const std::int64_t year = std::int64_t{local.tm_year} + 1900;
  return local.tm_mon == 11 ? year : year - 1;
}

Result<std::string> readSession(const CommonOptions& options) {
  if (!options.sessionFile.empty()) {
    return sessionFromFile(options.sessionFile);
  }
  if (char* value = std::getenv("KESTRY_SESSION"); value != nullptr && *value != '\0') {
    std::string session(value);
    // Also gone from /proc/<pid>/environ, which shows the original block.
    explicit_bzero(value, session.size());
    unsetenv("KESTRY_SESSION");
    return session;
  }
  if (const char* file = variable("KESTRY_SESSION_FILE"); file != nullptr) {
    return sessionFromFile(file);
  }
  if (isatty(STDIN_FILENO) != 0) {
    return sessionFromTerminal();
  }
  return fail("no session: set KESTRY_SESSION or KESTRY_SESSION_FILE, or use --session-file");
}

Result<std::filesystem::path> cacheDirectory() {
  if (const char* cache = variable("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
    return std::filesystem::path(cache) / "kestry";
  }
  auto home = homeDirectory();
  if (!home) {
    return tl::unexpected(home.error());
  }
  return *home / ".cache" / "kestry";
}

Result<Kestry> makeClient(const CommonOptions& options) {
  if (options.board.empty()) {
    return fail("Board ID is required");
  }
  auto cache = cacheDirectory();
  if (!cache) {
    return tl::unexpected(cache.error());
  }
  auto session = readSession(options);
  if (!session) {
    return tl::unexpected(session.error());
  }
  auto client =
      NewKestry(options.board, *session, ClientOptions{std::move(*cache), options.contact});
  explicit_bzero(session->data(), session->size());
  return client;
}

std::optional<std::string> formatUtc(std::chrono::sys_seconds at) {
  constexpr std::int64_t kSecondsPerDay = 86400;
  const std::int64_t seconds = at.time_since_epoch().count();
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t rest = seconds % kSecondsPerDay;
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  const CivilDate date = civilFromDays(days);
  if (date.year < 0 || date.year > 9999) {
    return std::nullopt;
  }
  std::array<char, 32> text{};
  static_cast<void>(std::snprintf(text.data(), text.size(), "%04d-%02u-%02uT%02d:%02d:%02dZ",
                                  static_cast<int>(date.year), date.month, date.day,
                                  static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                                  static_cast<int>(rest % 60)));
  return std::string(text.data());
}

Result<void> writeOutput(std::string_view text) {
  if (!writeAll(STDOUT_FILENO, text)) {
    return fail("writing the output: " + describeErrno(errno));
  }
  return {};
}

void logLine(std::string_view text) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string line = formatUtc(now).value_or("-");
  line += ' ';
  line += text;
  line += '\n';
  writeAll(STDERR_FILENO, line);
}

void printError(std::string_view text) {
  std::string line = "kestry: ";
  line += text;
  line += '\n';
  writeAll(STDERR_FILENO, line);
}

void forbidCoreFiles() {
  static_cast<void>(prctl(PR_SET_DUMPABLE, 0, 0, 0, 0));
  const rlimit none{0, 0};
  static_cast<void>(setrlimit(RLIMIT_CORE, &none));
}

}  // namespace kestry::app
