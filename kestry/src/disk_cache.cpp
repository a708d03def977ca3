#include "disk_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "descriptor.h"
#include "fingerprint.h"
#include "fnv1a.h"
#include "no_throw.h"
#include "private_directory.h"
#include "utc_text.h"

namespace kestry::disk {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr std::chrono::seconds kFreshFor{900};
constexpr std::chrono::seconds kLockWaitWithoutTimeout{120};
constexpr std::chrono::seconds kLockWaitBeyondTimeout{30};
// How often a lock held by another process is tried again, and the interruption looked at.
constexpr milliseconds kLockRetry{50};
constexpr std::string_view kBoardFormat = "kestry board 1\n";
// The first format held one stamp for whatever session; the second a record per session.
constexpr std::string_view kAskedFirstFormat = "kestry asked 1\n";
constexpr std::string_view kAskedFormat = "kestry asked 2\n";
// Sessions whose requests are held back at once; past this, the one free soonest is dropped.
constexpr std::size_t kMaxRequests = 16;
// A record whose next request lies further after it than any wait it may impose is damage.
constexpr std::chrono::hours kLongestHold{24};
constexpr std::string_view kBoardSuffix = ".board";
// File names stay well below the usual limit of 255 bytes, with room for the suffixes.
constexpr std::size_t kMaxEscapedId = 160;
// Instants the wall clock cannot hold (its time_point counts nanoseconds in 64 bits, up to the
// year 2262) are taken for damage; a day is kept in hand for the 15 minutes added to a stamp.
constexpr std::int64_t kMaxMilliseconds =
    std::chrono::duration_cast<milliseconds>(system_clock::duration::max()).count() - 86'400'000;
constexpr mode_t kFileMode = 0600;

std::string systemError(int error) { return std::generic_category().message(error); }

// The directory as messages show it: a control byte would break the line.
std::string shown(const std::filesystem::path& directory) {
  std::string text = directory.string();
  std::replace_if(
      text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }, '?');
  return text;
}

tl::unexpected<Error> failIn(const std::filesystem::path& directory, std::string_view what) {
  return tl::unexpected(
      Error{"Cache directory " + shown(directory) + " " + std::string(what), ErrorKind::Storage});
}

// The directory made if missing, open, and checked on the descriptor that is then used for
// every file in it, so that it cannot be swapped for another in between.
Result<Descriptor> openDirectory(const std::filesystem::path& directory) {
  Result<Descriptor> folder = openPrivateDirectory(directory);
  if (!folder) {
    return failIn(directory, folder.error().message);
  }
  return folder;
}

std::optional<std::int64_t> readDecimal(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text.front() == '-' || error != std::errc() ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The value of the line "<label> <value>\n" at the start of `rest`, which moves past it.
std::optional<std::string_view> takeField(std::string_view& rest, std::string_view label) {
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos || !rest.starts_with(label) || rest.size() <= label.size() ||
      rest[label.size()] != ' ') {
    return std::nullopt;
  }
  std::string_view value = rest.substr(label.size() + 1, end - label.size() - 1);
  rest.remove_prefix(end + 1);
  return value;
}

std::optional<system_clock::time_point> readMilliseconds(std::string_view text) {
  std::optional<std::int64_t> milliseconds = readDecimal(text);
  if (!milliseconds || *milliseconds > kMaxMilliseconds) {
    return std::nullopt;
  }
  return system_clock::time_point(std::chrono::milliseconds(*milliseconds));
}

std::string millisecondsText(system_clock::time_point at) {
  return std::to_string(std::chrono::floor<milliseconds>(at.time_since_epoch()).count());
}

std::optional<system_clock::time_point> readInstant(std::string_view& rest) {
  std::optional<std::string_view> field = takeField(rest, "asked");
  return field ? readMilliseconds(*field) : std::nullopt;
}

std::string instantField(system_clock::time_point at) {
  return "asked " + millisecondsText(at) + "\n";
}

// Neither too old nor, after the clock went back, too far ahead.
bool isRecent(system_clock::time_point at, system_clock::time_point now) {
  return at > now - kFreshFor && at <= now + kFreshFor;
}

std::string boardFileHeader(system_clock::time_point asked, std::string_view body) {
  return std::string(kBoardFormat) + instantField(asked) + "length " + std::to_string(body.size()) +
         "\nfnv1a64 " + hex(fnv1a(body)) + "\n\n";
}

// One session's last request, as the entry records it: its keyed fingerprint, when it was sent,
// when the next may be, and what it came to; no answer yet while it is on its way, which is what
// a process that ended before the answer left behind.
struct Request {
  std::string fingerprint;  // empty: a stamp of the first format, for every session
  system_clock::time_point asked;
  system_clock::time_point next;
  std::optional<AnswerKind> answer;
  int status = 0;
};

// The names of the outcomes in the file, in the order of AnswerKind; none stands for Unknown,
// which is only ever read, as "asking".
constexpr std::array<std::string_view, 6> kAnswerNames = {"",       "board", "page", "not-a-board",
                                                          "status", "broken"};
constexpr std::string_view kAsking = "asking";
static_assert(kAnswerNames.size() == static_cast<std::size_t>(AnswerKind::Broken) + 1);

std::string requestLine(const Request& request) {
  const std::string_view answer =
      request.answer ? kAnswerNames.at(static_cast<std::size_t>(*request.answer)) : kAsking;
  return "request " + request.fingerprint + " " + millisecondsText(request.asked) + " " +
         millisecondsText(request.next) + " " + std::string(answer) + " " +
         std::to_string(request.status) + "\n";
}

bool isFingerprint(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// "request <fingerprint> <asked> <next> <answer> <status>", the whole line but its newline.
std::optional<Request> readRequest(std::string_view line) {
  std::array<std::string_view, 6> words;
  for (std::string_view& word : words) {
    const std::size_t end = std::min(line.find(' '), line.size());
    word = line.substr(0, end);
    line.remove_prefix(std::min(end + 1, line.size()));
  }
  if (!line.empty() || words[0] != "request" || !isFingerprint(words[1])) {
    return std::nullopt;
  }
  Request request{std::string(words[1]), {}, {}, std::nullopt, 0};
  const std::optional<system_clock::time_point> asked = readMilliseconds(words[2]);
  const std::optional<system_clock::time_point> next = readMilliseconds(words[3]);
  const std::optional<std::int64_t> status = readDecimal(words[5]);
  const auto* named = std::ranges::find(kAnswerNames, words[4]);
  if (!asked || !next || *next < *asked || *next - *asked > kLongestHold || !status ||
      *status > 999 ||
      (named == kAnswerNames.begin() || (named == kAnswerNames.end() && words[4] != kAsking))) {
    return std::nullopt;
  }
  request.asked = *asked;
  request.next = *next;
  request.status = static_cast<int>(*status);
  if (named != kAnswerNames.end()) {
    request.answer = static_cast<AnswerKind>(named - kAnswerNames.begin());
  }
  return request;
}

// Whether a request still holds the next of its session back: until its next instant, unless
// its stamp lies more than 15 minutes ahead (the clock went back; taken for damage).
bool holdsBack(const Request& request, system_clock::time_point now) {
  return request.asked <= now + kFreshFor && now < request.next;
}

// The records of an entry's requests file that hold a request back at `now`; none for a file
// that is damaged or of another format.
std::vector<Request> readRequests(std::string_view content, system_clock::time_point now) {
  std::vector<Request> requests;
  if (content.starts_with(kAskedFirstFormat)) {
    content.remove_prefix(kAskedFirstFormat.size());
    std::optional<system_clock::time_point> asked = readInstant(content);
    if (asked && content.empty()) {
      requests.push_back({{}, *asked, *asked + kFreshFor, std::nullopt, 0});
    }
  } else if (content.starts_with(kAskedFormat)) {
    content.remove_prefix(kAskedFormat.size());
    while (!content.empty()) {
      const std::size_t end = content.find('\n');
      std::optional<Request> request =
          end == std::string_view::npos ? std::nullopt : readRequest(content.substr(0, end));
      if (!request) {
        return {};
      }
      requests.push_back(std::move(*request));
      content.remove_prefix(end + 1);
    }
  }
  std::erase_if(requests, [now](const Request& request) { return !holdsBack(request, now); });
  return requests;
}

// The request of `fingerprint`'s session that holds the next back, if there is one.
const Request* holding(const std::vector<Request>& requests, std::string_view fingerprint) {
  const auto found = std::ranges::find_if(requests, [fingerprint](const Request& request) {
    return request.fingerprint.empty() || sameFingerprint(request.fingerprint, fingerprint);
  });
  return found == requests.end() ? nullptr : &*found;
}

std::string requestsContent(std::vector<Request> requests) {
  while (requests.size() > kMaxRequests) {
    requests.erase(std::ranges::min_element(requests, {}, &Request::next));
  }
  std::string content(kAskedFormat);
  for (const Request& request : requests) {
    // A stamp of the first format holds every session back, so none is ever written again.
    if (!request.fingerprint.empty()) {
      content += requestLine(request);
    }
  }
  return content;
}

// What a request the service answered came to, by the outcome of the fetch; none when no server
// began to answer it. `answeredAt` counts a Retry-After from the answer.
std::optional<Request> answered(const Result<std::shared_ptr<Leaderboard>>& outcome, long heard,
                                Request request, system_clock::time_point answeredAt) {
  if (heard == 0) {
    return std::nullopt;
  }
  request.status = static_cast<int>(heard);
  if (outcome) {
    request.answer = AnswerKind::Board;
    return request;
  }
  const Error& error = outcome.error();
  if (error.HttpStatus != 0) {
    request.status = error.HttpStatus;
  }
  switch (error.Kind) {
    case ErrorKind::SessionRefused:
      request.answer = AnswerKind::Page;
      break;
    case ErrorKind::NotABoard:
      request.answer = AnswerKind::NotABoard;
      break;
    case ErrorKind::HttpAnswer:
      request.answer = error.HttpStatus != 0 ? AnswerKind::Status : AnswerKind::Broken;
      break;
    default:
      request.answer = AnswerKind::Broken;
      break;
  }
  if (error.RetryAfter) {
    const auto wait = std::chrono::duration_cast<system_clock::duration>(*error.RetryAfter);
    const system_clock::time_point until = std::chrono::ceil<milliseconds>(answeredAt + wait);
    request.next = std::max(request.next, until);
  }
  return request;
}

// The failure of a request held back by `request`, with what that one came to.
tl::unexpected<Error> tooSoon(const Request& request) {
  const std::string next = utcTimeOfDay(std::chrono::ceil<std::chrono::seconds>(request.next));
  std::string message =
      request.next <= request.asked + kFreshFor
          ? "Asked for less than 15 minutes ago; next request allowed at " + next + " UTC"
          : "Asked at " + utcTimeOfDay(std::chrono::floor<std::chrono::seconds>(request.asked)) +
                " UTC and asked by the service to wait; next request allowed at " + next + " UTC";
  Error error{std::move(message), ErrorKind::TooSoon};
  error.LastAnswer = AnswerRecord{request.asked, request.answer.value_or(AnswerKind::Unknown),
                                  request.status, request.next};
  return tl::unexpected(std::move(error));
}

// Which file a descriptor reads, so that one found damaged is known again by the next look.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t modifiedNanoseconds = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A board file as found under the lock: its header read, its body not yet. Board files are only
// ever replaced whole (renamed over), never written in place, so the open descriptor reads the
// same bytes after the lock is let go, whatever another process stores meanwhile.
struct StoredFile {
  system_clock::time_point asked;
  std::int64_t length = 0;
  std::string checksum;
  std::string bodyStart;  // what was read of the body with the header
  std::size_t fileSize = 0;
  Descriptor file;
  FileIdentity identity;
};

// Longer than any header this format writes; a file without its end within it is damaged.
constexpr std::size_t kMaxHeader = 4096;

std::optional<std::string> readRest(int fd, std::string content) {
  std::array<char, 1 << 16> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got == 0) {
      return content;
    }
    if (got < 0 && errno != EINTR) {
      return std::nullopt;
    }
    if (got > 0) {
      content.append(chunk.data(), static_cast<std::size_t>(got));
    }
  }
}

// The header of an open board file, unless it is damaged or of another format.
std::optional<StoredFile> readHeader(Descriptor file, const struct stat& status) {
  std::string start;
  std::array<char, 512> chunk{};
  std::size_t end = std::string::npos;
  while (end == std::string::npos && start.size() < kMaxHeader) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return std::nullopt;
    }
    start.append(chunk.data(), static_cast<std::size_t>(got));
    end = start.find("\n\n");
  }
  if (end == std::string::npos || !start.starts_with(kBoardFormat)) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(start).substr(0, end + 1);
  rest.remove_prefix(kBoardFormat.size());
  std::optional<system_clock::time_point> asked = readInstant(rest);
  std::optional<std::string_view> length = takeField(rest, "length");
  std::optional<std::string_view> checksum = takeField(rest, "fnv1a64");
  std::optional<std::int64_t> bytes = length ? readDecimal(*length) : std::nullopt;
  if (!asked || !bytes || !checksum || !rest.empty()) {
    return std::nullopt;
  }
  const FileIdentity identity{
      status.st_dev, status.st_ino,
      std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec};
  return StoredFile{*asked,
                    *bytes,
                    std::string(*checksum),
                    start.substr(end + 2),
                    static_cast<std::size_t>(status.st_size),
                    std::move(file),
                    identity};
}

// The board in a stored file, unless its body is cut short, too long, changed or does not
// decode. Reads the body, so it runs with the lock let go.
std::shared_ptr<Leaderboard> decodeStored(StoredFile& stored) {
  std::string content = std::move(stored.bodyStart);
  content.reserve(stored.fileSize);  // what the file holds, not what its header claims
  std::optional<std::string> body = readRest(stored.file.get(), std::move(content));
  if (!body || static_cast<std::int64_t>(body->size()) != stored.length ||
      stored.checksum != hex(fnv1a(*body))) {
    return nullptr;
  }
  auto board = std::make_shared<Leaderboard>();
  if (!DecodeLeaderboard(*body, *board)) {
    return nullptr;
  }
  return board;
}

// One board and year in the directory: its board file, its request stamp and its lock.
class Entry {
 public:
  Entry(const std::filesystem::path& directory, int folder, std::string base)
      : directory(directory), folder(folder), base(std::move(base)) {}

  // Tried again and again rather than waited for in flock, so that the wait stays bounded and
  // the caller can end it.
  [[nodiscard]] Result<Descriptor> lock(const Context& context) const {
    const std::string name = base + ".lock";
    Descriptor lock(
        ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!lock || ::fchmod(lock.get(), kFileMode) != 0) {
      return failIn(directory, "cannot hold " + name + ": " + systemError(errno));
    }
    const steady_clock::time_point giveUpAt = context.clock.SteadyNow() + context.lockWait;
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno != EWOULDBLOCK) {
        return failIn(directory, "cannot lock " + name + ": " + systemError(errno));
      }
      if (context.interrupted && context.interrupted()) {
        return tl::unexpected(Error{kInterrupted, ErrorKind::Interrupted});
      }
      if (context.clock.SteadyNow() >= giveUpAt) {
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(context.lockWait);
        return failIn(directory, "cannot lock " + name + ": another process has held it for " +
                                     std::to_string(waited.count()) + " s");
      }
      std::this_thread::sleep_for(kLockRetry);
    }
    return lock;
  }

  // The stored board's file with its header read, unless it is missing, not a plain file,
  // damaged or of another format.
  [[nodiscard]] std::optional<StoredFile> openBoard() const {
    std::optional<std::pair<Descriptor, struct stat>> file =
        openPlain(base + std::string(kBoardSuffix));
    if (!file) {
      return std::nullopt;
    }
    return readHeader(std::move(file->first), file->second);
  }

  // The records of the entry's requests that hold a request back at `now`.
  [[nodiscard]] std::vector<Request> readRequests(system_clock::time_point now) const {
    std::optional<std::string> content = readFile(base + ".asked");
    return content ? disk::readRequests(*content, now) : std::vector<Request>{};
  }

  [[nodiscard]] Result<void> recordRequests(const std::vector<Request>& requests) const {
    return replace(base + ".asked", requestsContent(requests), {});
  }

  [[nodiscard]] Result<void> store(system_clock::time_point asked, std::string_view body) const {
    return replace(base + std::string(kBoardSuffix), boardFileHeader(asked, body), body);
  }

 private:
  // A plain file, open; anything else there (a directory, a FIFO, a link) is none.
  [[nodiscard]] std::optional<std::pair<Descriptor, struct stat>> openPlain(
      const std::string& name) const {
    Descriptor file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
      return std::nullopt;
    }
    return std::pair{std::move(file), status};
  }

  // A plain file's content, as openPlain finds it.
  [[nodiscard]] std::optional<std::string> readFile(const std::string& name) const {
    std::optional<std::pair<Descriptor, struct stat>> file = openPlain(name);
    return file ? readRest(file->first.get(), {}) : std::nullopt;
  }

  // Writes `head` and `body` to a new file of mode 0600 beside `name`, then moves it over
  // `name`, so a reader finds the old content or the new, never a mix.
  [[nodiscard]] Result<void> replace(const std::string& name, std::string_view head,
                                     std::string_view body) const {
    const std::string temporary = name + ".tmp";
    const auto failed = [&](int error) {
      ::unlinkat(folder, temporary.c_str(), 0);
      return failIn(directory, "cannot write " + name + ": " + systemError(error));
    };
    // Left behind by a process that died while writing; the lock says none is writing now.
    ::unlinkat(folder, temporary.c_str(), 0);
    Descriptor file(::openat(folder, temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!file || ::fchmod(file.get(), kFileMode) != 0) {
      return failed(errno);
    }
    for (std::string_view part : {head, body}) {
      while (!part.empty()) {
        const ssize_t put = ::write(file.get(), part.data(), part.size());
        if (put < 0 && errno != EINTR) {
          return failed(errno);
        }
        part.remove_prefix(static_cast<std::size_t>(std::max<ssize_t>(put, 0)));
      }
    }
    if (::fsync(file.get()) != 0 || !file.close()) {
      return failed(errno);
    }
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
      // An empty directory in the way is cleared; anything else stays and the write fails.
      if (errno != EISDIR || ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 ||
          ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        return failed(errno);
      }
    }
    ::fsync(folder);
    return {};
  }

  const std::filesystem::path& directory;
  int folder;
  std::string base;
};

std::string escapedId(std::string_view boardId) {
  std::string escaped;
  const auto append = [&escaped](unsigned char c) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      escaped += static_cast<char>(c);
    } else {
      escaped += {'%', kDigits[c >> 4], kDigits[c & 0xF]};
    }
  };
  std::size_t used = 0;
  for (; used < boardId.size() && escaped.size() <= kMaxEscapedId; ++used) {
    append(static_cast<unsigned char>(boardId[used]));
  }
  if (used < boardId.size() || escaped.size() > kMaxEscapedId) {
    // Told apart by a hash of the whole id; '~' is never kept from an id, so no short id
    // escapes to the same name.
    while (escaped.size() > kMaxEscapedId) {
      escaped.resize(escaped.size() - (escaped[escaped.size() - 3] == '%' ? 3 : 1));
    }
    escaped += '~';
    escaped += hex(fnv1a(boardId));
  }
  return escaped;
}

}  // namespace

Result<void> prepareDirectory(const std::filesystem::path& directory) {
  Result<Descriptor> folder = openDirectory(directory);
  if (!folder) {
    return tl::unexpected(std::move(folder.error()));
  }
  return {};
}

std::string boardFileName(std::string_view boardId, std::int64_t year) {
  return escapedId(boardId) + "-" + std::to_string(year) + std::string(kBoardSuffix);
}

std::string boardFileContent(system_clock::time_point asked, std::string_view body) {
  return boardFileHeader(asked, body).append(body);
}

std::chrono::steady_clock::duration lockWaitFor(std::chrono::seconds exchangeTimeout) {
  if (exchangeTimeout <= std::chrono::seconds::zero()) {
    return kLockWaitWithoutTimeout;
  }
  return exchangeTimeout + kLockWaitBeyondTimeout;
}

namespace {

// What one look at the entry under its lock came to: the board to hand out, a failure, or a
// stored file to decode once the lock is let go.
struct Look {
  Result<std::shared_ptr<Leaderboard>> board;
  std::optional<StoredFile> toDecode;
  system_clock::time_point now;
  steady_clock::time_point steadyNow;
};

// Decides with the entry locked, and asks the service if it comes to that. A stored board that
// is handed out is not decoded here, so that other processes need not wait for it; the board the
// client holds is handed out again instead when it is the one stored. `ignored` lists stored
// files found damaged by earlier looks; with `ignoreAny`, no stored file counts.
Look lookUnderLock(const Entry& entry, const Context& context, std::string_view fingerprint,
                   const Fetch& fetch, const std::vector<FileIdentity>& ignored, bool ignoreAny) {
  Look look;
  Result<Descriptor> lock = entry.lock(context);
  if (!lock) {
    look.board = tl::unexpected(std::move(lock.error()));
    return look;
  }
  // Read once the lock is held: waiting for it may have taken a while. In milliseconds, as the
  // files hold it, so that a board's LastFetch and its stamp on disk are the same instant.
  look.now = std::chrono::floor<milliseconds>(context.clock.WallNow());
  look.steadyNow = context.clock.SteadyNow();
  std::optional<StoredFile> stored = entry.openBoard();
  if (stored && (ignoreAny || std::ranges::find(ignored, stored->identity) != ignored.end())) {
    stored.reset();
  }
  const auto handOut = [&](StoredFile& file) {
    const std::shared_ptr<Leaderboard>& held = context.held;
    if (held && held->LastFetch.Wall == file.asked) {
      look.board = held;
    } else {
      look.toDecode = std::move(file);
    }
    return std::move(look);
  };
  if (stored && isRecent(stored->asked, look.now)) {
    return handOut(*stored);
  }
  const std::vector<Request> requests = entry.readRequests(look.now);
  if (const Request* held = holding(requests, fingerprint)) {
    if (stored) {
      return handOut(*stored);
    }
    look.board = tooSoon(*held);
    return look;
  }

  // Recorded before it is sent, so that another process does not send one too, and so that a
  // process ending before the answer leaves it counted.
  const Request asking{std::string(fingerprint), look.now, look.now + kFreshFor, std::nullopt, 0};
  std::vector<Request> recorded = requests;
  recorded.push_back(asking);
  if (Result<void> written = entry.recordRequests(recorded); !written) {
    look.board = tl::unexpected(std::move(written.error()));
    return look;
  }
  std::string body;
  long heard = 0;
  look.board = fetch(body, heard);
  // An attempt no server began to answer is taken back: the records are as they were before it.
  recorded = requests;
  if (std::optional<Request> answer =
          answered(look.board, heard, asking, context.clock.WallNow())) {
    recorded.push_back(std::move(*answer));
  }
  // Should this fail, the attempt stays recorded, and counts.
  static_cast<void>(entry.recordRequests(recorded));
  if (look.board) {
    (*look.board)->LastFetch = {look.now, look.steadyNow, BoardSource::Service};
    // A board that cannot be kept is still handed out; the record of requests keeps the pace.
    static_cast<void>(entry.store(look.now, body));
  }
  return look;
}

// A stored board found damaged only once its body is read is ignored by the next look; the third
// ignores every stored board, so that files damaged again and again cannot keep it going.
constexpr int kLooks = 3;

}  // namespace

Result<std::shared_ptr<Leaderboard>> getThrough(const Key& key, const Context& context,
                                                const Fetch& fetch) {
  const std::filesystem::path& directory = key.directory;
  Result<Descriptor> folder = openDirectory(directory);
  if (!folder) {
    return tl::unexpected(std::move(folder.error()));
  }
  Result<std::string> fingerprint = sessionFingerprint(folder->get(), key.session);
  if (!fingerprint) {
    return failIn(directory, fingerprint.error().message);
  }
  std::string base = boardFileName(key.boardId, key.year);
  base.resize(base.size() - kBoardSuffix.size());
  const Entry entry(directory, folder->get(), std::move(base));

  std::vector<FileIdentity> damaged;
  for (int looks = 1;; ++looks) {
    Look look = lookUnderLock(entry, context, *fingerprint, fetch, damaged, looks == kLooks);
    if (!look.toDecode) {
      return std::move(look.board);
    }
    StoredFile& stored = *look.toDecode;
    if (std::shared_ptr<Leaderboard> board = decodeStored(stored)) {
      // A stamp ahead of now (the clock went back) makes the board as new as now, not newer.
      const auto age = std::max(system_clock::duration::zero(), look.now - stored.asked);
      board->LastFetch = {stored.asked,
                          look.steadyNow - std::chrono::duration_cast<steady_clock::duration>(age),
                          BoardSource::DiskCache};
      return board;
    }
    damaged.push_back(stored.identity);
  }
}

}  // namespace kestry::disk
