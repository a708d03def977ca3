// cmd: lists the members of one private board, fewest stars first, so the leader comes last.

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <kestry/kestry.h>
#include <kestry/leaderboard.h>
#include <kestry/text.h>

namespace {

constexpr std::int64_t kYear = 2021;

// Names come from the service: control characters (C0, DEL and C1) become U+FFFD so a name
// cannot forge extra lines or send escape sequences to the terminal.
void appendName(std::string& out, std::string_view name) { out += kestry::PrintableName(name); }

void appendNumber(std::string& out, std::int64_t value) {
  char digits[24];
  char* const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Writes `text`, with one write(2) where the system allows. Whatever the library has printed
// through stdio goes first.
bool writeAll(int fd, std::string_view text) {
  if (std::fflush(stdout) != 0) {
    return false;
  }
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Writes the listing in pieces of about 64 KiB, one write(2) each, so that the text of a large
// board is not held whole either.
bool writeListing(const kestry::ByStarsThenScore& ranked) {
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  std::string out;
  out.reserve(kPiece + 64);
  for (const kestry::Member& member : ranked.Members) {
    appendName(out, member.Name);
    out += ' ';
    appendNumber(out, member.Stars);
    out += ' ';
    appendNumber(out, member.LocalScore);
    out += '\n';
    if (out.size() >= kPiece) {
      if (!writeAll(STDOUT_FILENO, out)) {
        return false;
      }
      out.clear();
    }
  }
  return writeAll(STDOUT_FILENO, out);
}

int run(const char* boardId, char* session) {
  std::shared_ptr<kestry::Leaderboard> board;
  {
    auto client = kestry::NewKestry(boardId, session);
    // The client holds its own copy; wipe ours so ps and /proc no longer show the session.
    explicit_bzero(session, std::strlen(session));
    if (!client) {
      writeAll(STDERR_FILENO, client.error().message + '\n');
      return 1;
    }

    auto fetched = client->GetLeaderboard(kYear);
    if (!fetched) {
      writeAll(STDOUT_FILENO, fetched.error().message + '\n');
      return 1;
    }
    board = std::move(*fetched);
  }  // the client, and its cache of the board, end here

  // Nothing else holds the board now: its members are moved out, and the board goes before they
  // are listed, so a large one is never held twice over.
  auto ranked = kestry::ByStarsThenScore::FromBoard(std::move(*board));
  board.reset();
  ranked.Sort();
  if (!writeListing(ranked)) {
    std::perror("cmd: writing the list");
    return 1;
  }
  return 0;
}

// The session is in this process's memory from the start: a core file would hold it. Not
// dumpable, no core file is written under the usual settings, and no other process of the same
// user can read this one's memory through ptrace or /proc/<pid>/mem either. A core size limit
// of 0 as well covers systems set to dump core even from processes that are not dumpable
// (fs.suid_dumpable = 2), where a file core would still be written.
void forbidCoreFiles() {
  static_cast<void>(prctl(PR_SET_DUMPABLE, 0, 0, 0, 0));
  const rlimit none{0, 0};
  static_cast<void>(setrlimit(RLIMIT_CORE, &none));
}

}  // namespace

int main(int argc, char** argv) {
  forbidCoreFiles();
  if (argc < 3) {
    writeAll(STDOUT_FILENO, "Usage: cmd <board id> <session id>\n");
    return 2;
  }
  try {
    return run(argv[1], argv[2]);
  } catch (const std::bad_alloc&) {  // the library returns its own; this is the listing's
    writeAll(STDERR_FILENO, "cmd: out of memory\n");
    return 1;
  }
}
