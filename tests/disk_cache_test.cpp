// The client's options against a real TLS server on loopback: boards kept in a directory shared
// by clients (two processes at once: app_command_test), at most one request per board and year
// every 15 minutes, the lock another process may hold, and the contact in the user agent. Time is
// moved through a test clock handed to the client.

#include <kestry/kestry.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_config.h"
#include "descriptor.h"
#include "disk_cache.h"
#include "escape.h"
#include "fingerprint.h"
#include "http.h"
#include "support/certs.h"
#include "support/messages.h"
#include "support/moved_clock.h"
#include "support/refusing_port.h"
#include "support/temporary_directory.h"
#include "support/test_route.h"
#include "support/test_server.h"
#include "support/wait_for.h"
#include "utc_text.h"

namespace kestry {
namespace {

namespace fs = std::filesystem;
using ::kestry::testing::CertificateAuthority;
using ::kestry::testing::kServerNames;
using ::kestry::testing::MovedClock;
using ::kestry::testing::RefusingPort;
using ::kestry::testing::Reply;
using ::kestry::testing::ScopedOrigin;
using ::kestry::testing::ScopedTestRoute;
using ::kestry::testing::TemporaryDirectory;
using ::kestry::testing::TestServer;
using ::kestry::testing::waitFor;
using std::chrono::seconds;
using ::testing::HasSubstr;

constexpr std::string_view kSession = "53cr3t-5e55i0n-c0ffee";
// A second user's session, or the first user's once copied again.
constexpr std::string_view kOtherSession = "07h3r-5e55i0n-decaf";
constexpr std::string_view kBoardId = "123456";
constexpr std::string_view kThrottled =
    "Asked for less than 15 minutes ago; next request allowed at ";

std::string boardOf(std::string_view name) {
  return R"({"owner_id":1,"event":"2021","members":{"7":{"id":7,"name":")" + std::string(name) +
         R"(","stars":12,"local_score":40,"global_score":0,"last_star_ts":1638316800}}})";
}
const std::string kAda = boardOf("Ada");
const std::string kGrace = boardOf("Grace");
const std::string kPage = "<!DOCTYPE html>\n<html><body>Please log in</body></html>\n";

std::string pathOf(std::string_view boardId, std::int64_t year = 2021) {
  std::string path = "/";
  path += std::to_string(year);
  path += "/leaderboard/private/view/";
  path += escapeSegment(boardId);
  return path + ".json";
}

std::string nameIn(const Result<std::shared_ptr<Leaderboard>>& board) {
  if (!board) {
    return "<failed: " + board.error().message + ">";
  }
  auto member = (*board)->Members.find("7");
  return member == (*board)->Members.end() ? "<none>" : member->second.Name;
}

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const fs::path& file, std::string_view content) {
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
}

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

std::set<std::string> namesIn(const fs::path& directory) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The times a throttled request may name: the request instant lies between `from` and `to`.
std::set<std::string> nextAllowedBetween(std::chrono::system_clock::time_point from,
                                         std::chrono::system_clock::time_point to) {
  std::set<std::string> texts;
  for (auto at = std::chrono::floor<seconds>(from + seconds(900));
       at <= std::chrono::ceil<seconds>(to + seconds(900)); at += seconds(1)) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm utc{};
    gmtime_r(&t, &utc);
    std::array<char, 16> text{};
    texts.insert(std::string(kThrottled) +
                 std::string(text.data(), std::strftime(text.data(), text.size(), "%T", &utc)) +
                 " UTC");
  }
  return texts;
}

// Options with the cache in `directory`, read on `clock`.
ClientOptions optionsWith(const fs::path& directory, const std::shared_ptr<MovedClock>& clock,
                          std::string contact = {}) {
  ClientOptions options{directory, std::move(contact)};
  options.Time = clock;
  return options;
}

class DiskCache : public ::testing::Test {
 protected:
  TestServer server;
  ScopedTestRoute route{server};
  std::shared_ptr<MovedClock> clock = std::make_shared<MovedClock>();
  TemporaryDirectory scratch{"cache"};
  fs::path top = scratch.path();
  fs::path cache = top / "cache";

  void SetUp() override { server.serve(pathOf(kBoardId), Reply::json(kAda)); }
  // Cases take rights away from what they made; given back, all of it can be removed.
  void TearDown() override {
    std::error_code ignored;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(top, ignored)) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }

  [[nodiscard]] Kestry client(std::string_view boardId = kBoardId) const {
    return NewKestry(boardId, kSession, optionsWith(cache, clock)).value();
  }
  [[nodiscard]] Result<std::shared_ptr<Leaderboard>> fetchInNewClient() const {
    return client().GetLeaderboard(2021);
  }
  // A fetch of a new client with `session`, printing nothing for a body that does not decode.
  [[nodiscard]] Result<std::shared_ptr<Leaderboard>> fetchWith(
      std::string_view session, std::function<bool()> interrupted = {}) const {
    ClientOptions options = optionsWith(cache, clock);
    options.Diagnostics = nullptr;
    options.Interrupted = std::move(interrupted);
    return NewKestry(kBoardId, session, options).value().GetLeaderboard(2021);
  }
  [[nodiscard]] fs::path askedFile() const { return cache / "123456-2021.asked"; }
  [[nodiscard]] std::size_t sent() const { return server.requests().size(); }
  [[nodiscard]] fs::path boardFile() const { return cache / disk::boardFileName(kBoardId, 2021); }

  // The session is in no file of the cache, whatever went on.
  void expectNoSession() const {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(cache)) {
      if (entry.is_regular_file()) {
        EXPECT_THAT(readAll(entry.path()), ::testing::Not(HasSubstr(std::string(kSession))))
            << entry.path();
      }
    }
  }
};

TEST_F(DiskCache, FreshBoardServesEveryClientWithoutARequest) {
  const auto before = std::chrono::floor<std::chrono::milliseconds>(clock->WallNow());
  ASSERT_EQ(nameIn(fetchInNewClient()), "Ada");
  const auto after = clock->WallNow();

  Result<std::shared_ptr<Leaderboard>> second = fetchInNewClient();

  EXPECT_EQ(nameIn(second), "Ada");
  EXPECT_EQ(sent(), 1U);
  const FetchTime stamp = (*second)->LastFetch;
  EXPECT_GE(stamp.Wall, before);
  EXPECT_LE(stamp.Wall, after);
  // As old on the monotonic clock as on the wall clock, so the in-memory rule agrees.
  const auto wallAge = clock->WallNow() - stamp.Wall;
  const auto monotonicAge = clock->SteadyNow() - stamp.Monotonic;
  EXPECT_LT(std::chrono::abs(wallAge - monotonicAge), seconds(1));
  // The body as the service sent it, behind the header; nothing else is left behind.
  EXPECT_EQ(readAll(boardFile()), disk::boardFileContent(stamp.Wall, kAda));
  EXPECT_EQ(namesIn(cache), (std::set<std::string>{"123456-2021.board", "123456-2021.asked",
                                                   "123456-2021.lock", "fingerprint.key"}));
  expectNoSession();
}

TEST_F(DiskCache, StaleBoardIsAskedForOnceAndReplaced) {
  Kestry first = client();
  ASSERT_EQ(nameIn(first.GetLeaderboard(2021)), "Ada");
  server.serve(pathOf(kBoardId), Reply::json(kGrace));

  clock->moveTo(seconds(890));
  EXPECT_EQ(nameIn(fetchInNewClient()), "Ada");
  EXPECT_EQ(sent(), 1U);

  clock->moveTo(seconds(900));
  EXPECT_EQ(nameIn(fetchInNewClient()), "Grace");
  EXPECT_EQ(sent(), 2U);
  // The first client's board has gone stale in memory; the directory has the new one.
  EXPECT_EQ(nameIn(first.GetLeaderboard(2021)), "Grace");
  EXPECT_EQ(nameIn(fetchInNewClient()), "Grace");
  EXPECT_EQ(sent(), 2U);
}

// After the clock went back, stamps more than 15 minutes ahead say nothing about freshness.
TEST_F(DiskCache, StampsFromTheFutureAreStale) {
  ASSERT_EQ(nameIn(fetchInNewClient()), "Ada");
  server.serve(pathOf(kBoardId), Reply::json(kGrace));

  clock->moveTo(-seconds(890));
  EXPECT_EQ(nameIn(fetchInNewClient()), "Ada");
  EXPECT_EQ(sent(), 1U);

  clock->moveTo(-seconds(910));
  EXPECT_EQ(nameIn(fetchInNewClient()), "Grace");
  EXPECT_EQ(sent(), 2U);
}

// Each case puts something in place of the board file or of the request stamp, made at this very
// instant so that, read as intended, it would hold the next request back.
TEST_F(DiskCache, DamagedFilesAreIgnoredAndReplaced) {
  enum class Outcome { KStoredBoard, KRequest, KThrottled };
  struct Case {
    std::string name;
    bool stamp;  // the request stamp rather than the board file
    std::function<void(const fs::path& file, const std::string& good)> damage;
    Outcome outcome;
    AnswerKind held = AnswerKind::Unknown;  // what the request that holds the next back came to
  };
  const auto put = [](const std::string& content) {
    return [content](const fs::path& file, const std::string&) { writeAll(file, content); };
  };
  // The good file with `change` made to a copy of it.
  const auto edit = [](const std::function<void(std::string&)>& change) {
    return [change](const fs::path& file, const std::string& good) {
      std::string bad = good;
      change(bad);
      writeAll(file, bad);
    };
  };
  const auto now = [this] { return clock->WallNow(); };
  const std::string askedNow = [&] {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(now().time_since_epoch());
    return "kestry asked 1\nasked " + std::to_string(ms.count()) + "\n";
  }();
  // A record of the second format, made now, for `session` under the key of the file's
  // directory, holding it back for `holdFor` milliseconds; `answer` is its answer and status.
  using Line = std::function<std::string(const fs::path& file)>;
  const auto record = [&](const std::string& answer, std::string_view session = kSession,
                          std::int64_t holdFor = 900'000, const std::string& prefix = "") -> Line {
    return [=](const fs::path& file) {
      const Descriptor folder(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY));
      const std::string fingerprint = disk::sessionFingerprint(folder.get(), session).value();
      const auto ms =
          std::chrono::floor<std::chrono::milliseconds>(now().time_since_epoch()).count();
      return "request " + prefix + fingerprint + " " + std::to_string(ms) + " " +
             std::to_string(ms + holdFor) + " " + answer + "\n";
    };
  };
  const auto records = [](const std::vector<Line>& lines) {
    return [lines](const fs::path& file, const std::string&) {
      std::string content = "kestry asked 2\n";
      for (const Line& line : lines) content += line(file);
      writeAll(file, content);
    };
  };
  // The board file with its request stamp replaced by `milliseconds`.
  const auto askedAt = [&](const std::string& milliseconds) {
    return edit([milliseconds](std::string& bad) {
      const std::size_t at = bad.find("asked ") + 6;
      bad.replace(at, bad.find('\n', at) - at, milliseconds);
    });
  };
  std::vector<Case> cases = {
      {"intact board", false, edit([](std::string&) {}), Outcome::KStoredBoard},
      {"empty", false, put(""), Outcome::KRequest},
      {"garbage", false, put(std::string("\x89PNG\r\n\x1a\n\0\0garbage", 17)), Outcome::KRequest},
      {"header only", false, edit([](std::string& bad) { bad.resize(bad.find("\n\n") + 2); }),
       Outcome::KRequest},
      {"truncated body", false, edit([](std::string& bad) { bad.resize(bad.size() - 5); }),
       Outcome::KRequest},
      {"trailing bytes", false, edit([](std::string& bad) { bad += "\n"; }), Outcome::KRequest},
      {"one body byte changed", false, edit([](std::string& bad) { bad[bad.find("Ada")] = 'B'; }),
       Outcome::KRequest},
      {"future format", false, edit([](std::string& bad) { bad[bad.find('1')] = '2'; }),
       Outcome::KRequest},
      {"instant out of range", false,
       edit([](std::string& bad) { bad.insert(bad.find("asked ") + 6, 11, '9'); }),
       Outcome::KRequest},
      {"negative instant", false,
       edit([](std::string& bad) { bad.insert(bad.find("asked ") + 6, 1, '-'); }),
       Outcome::KRequest},
      {"checksummed body that does not decode", false,
       [&](const fs::path& file, const std::string&) {
         writeAll(file, disk::boardFileContent(now(), R"({"members":{"7":)"));
       },
       Outcome::KRequest},
      {"directory", false,
       [](const fs::path& file, const std::string&) { fs::create_directory(file); },
       Outcome::KRequest},
      {"link to a good file", false,
       [](const fs::path& file, const std::string& good) {
         writeAll(file.string() + ".elsewhere", good);
         fs::create_symlink(file.filename().string() + ".elsewhere", file);
       },
       Outcome::KRequest},
      {"unreadable garbage", false,
       [](const fs::path& file, const std::string&) {
         writeAll(file, "garbage");
         fs::permissions(file, fs::perms::none);
       },
       Outcome::KRequest},
      // The first format's stamp, of before sessions were told apart, holds every session back.
      {"intact stamp", true, put(askedNow), Outcome::KThrottled},
      {"garbage stamp", true, put("garbage"), Outcome::KRequest},
      {"truncated stamp", true, put(askedNow.substr(0, askedNow.size() - 3)), Outcome::KRequest},
      {"stamp of a future format", true, put("kestry asked 3" + askedNow.substr(14)),
       Outcome::KRequest},
      {"stamp with more after it", true, put(askedNow + "x\n"), Outcome::KRequest},
      // Records of the second format, of this session unless they say otherwise. A request still
      // on its way is what a process that ended before its answer leaves behind: it counts.
      {"record of a request on its way", true, records({record("asking 0")}), Outcome::KThrottled},
      {"record of a request answered 404", true, records({record("status 404")}),
       Outcome::KThrottled, AnswerKind::Status},
      {"record of another session", true, records({record("status 404", kOtherSession)}),
       Outcome::KRequest},
      {"record held for more than a day", true,
       records({record("status 404", kSession, 86'400'001)}), Outcome::KRequest},
      {"record whose next request comes before it", true,
       records({record("status 404", kSession, -1)}), Outcome::KRequest},
      {"record of an unknown answer", true, records({record("maybe 404")}), Outcome::KRequest},
      {"record of an unknown status", true, records({record("status 1000")}), Outcome::KRequest},
      {"record with a field more", true, records({record("status 404 x")}), Outcome::KRequest},
      {"record with a blank too many", true, records({record("status  404")}), Outcome::KRequest},
      {"record in capitals", true,
       [&](const fs::path& file, const std::string& good) {
         std::string line = record("status 404")(file);
         std::transform(line.begin(), line.end(), line.begin(),
                        [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
         writeAll(file, "kestry asked 2\n" + line);
         static_cast<void>(good);
       },
       Outcome::KRequest},
      {"record without its newline", true,
       [&](const fs::path& file, const std::string&) {
         const std::string line = record("status 404")(file);
         writeAll(file, "kestry asked 2\n" + line.substr(0, line.size() - 1));
       },
       Outcome::KRequest},
      {"good record after a damaged one", true,
       records({record("status 404", kOtherSession, 900'000, "x"), record("status 404")}),
       Outcome::KRequest},
  };
  // Past what the wall clock's time_point holds (nanoseconds in 64 bits: the year 2262) and up to
  // the year 5138: damage, never an instant that overflows.
  for (const std::string milliseconds : {"9223372036855", "32503680000000", "99999999999999"}) {
    cases.push_back(
        {"board stamped " + milliseconds, false, askedAt(milliseconds), Outcome::KRequest});
    cases.push_back({"request stamped " + milliseconds, true,
                     put("kestry asked 1\nasked " + milliseconds + "\n"), Outcome::KRequest});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache = top / std::to_string(&c - cases.data());
    fs::create_directories(cache);
    fs::permissions(cache, fs::perms::owner_all);
    fs::path file = boardFile();
    if (c.stamp) {
      file.replace_extension(".asked");
    }
    c.damage(file, disk::boardFileContent(now(), kAda));
    server.serve(pathOf(kBoardId), Reply::json(kGrace));
    const std::size_t before = sent();

    ::testing::internal::CaptureStdout();
    Result<std::shared_ptr<Leaderboard>> board = fetchInNewClient();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    switch (c.outcome) {
      case Outcome::KStoredBoard:
        EXPECT_EQ(nameIn(board), "Ada");
        EXPECT_EQ(sent(), before);
        break;
      case Outcome::KThrottled:
        ASSERT_FALSE(board.has_value());
        EXPECT_THAT(board.error().message, ::testing::StartsWith(std::string(kThrottled)));
        EXPECT_EQ(board.error().Kind, ErrorKind::TooSoon);
        ASSERT_TRUE(board.error().LastAnswer.has_value());
        EXPECT_EQ(board.error().LastAnswer->Kind, c.held);
        EXPECT_EQ(sent(), before);
        break;
      case Outcome::KRequest:
        EXPECT_EQ(nameIn(board), "Grace");
        EXPECT_EQ(sent(), before + 1);
        // Replaced by a good file, which the next client uses.
        EXPECT_EQ(modeOf(boardFile()), 0600U);
        EXPECT_EQ(nameIn(fetchInNewClient()), "Grace");
        EXPECT_EQ(sent(), before + 1);
        break;
    }
  }
  // The file a link pointed to is left as it was.
  const auto link = std::find_if(cases.begin(), cases.end(),
                                 [](const Case& c) { return c.name == "link to a good file"; });
  EXPECT_THAT(readAll(top / std::to_string(link - cases.begin()) / "123456-2021.board.elsewhere"),
              HasSubstr("Ada"));
}

TEST_F(DiskCache, DirectoryAndFilesAreForTheOwnerOnlyWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    const fs::path parent = top / ("umask" + std::to_string(mask));
    cache = parent / "a" / "cache";
    const mode_t previous = ::umask(mask);
    Result<std::shared_ptr<Leaderboard>> board = fetchInNewClient();
    ::umask(previous);

    EXPECT_EQ(nameIn(board), "Ada");
    for (const fs::path& directory : {parent, parent / "a", cache}) {
      EXPECT_EQ(modeOf(directory), 0700U) << directory;
    }
    for (const std::string& name : namesIn(cache)) {
      EXPECT_EQ(modeOf(cache / name), 0600U) << name;
    }
    EXPECT_EQ(namesIn(cache).size(), 4U);
  }
}

TEST_F(DiskCache, RefusesADirectoryItCannotTrust) {
  struct Case {
    std::string name;
    std::function<fs::path()> make;
    std::string complaint;
  };
  const Case cases[] = {
      {"a file",
       [&] {
         writeAll(top / "file", "x");
         return top / "file";
       },
       "is not a directory"},
      {"below a file",
       [&] {
         writeAll(top / "file2", "x");
         return top / "file2" / "cache";
       },
       "cannot be made: Not a directory"},
      {"writable by the group",
       [&] {
         fs::create_directory(top / "group");
         fs::permissions(top / "group", fs::perms::owner_all | fs::perms::group_all);
         return top / "group";
       },
       "can be written by group or others"},
      {"writable by everyone",
       [&] {
         fs::create_directory(top / "all");
         fs::permissions(top / "all", fs::perms::all);
         return top / "all";
       },
       "can be written by group or others"},
      {"another user's",
       [&] {
         if (::geteuid() != 0) {
           return fs::path("/");
         }
         fs::create_directory(top / "theirs");
         EXPECT_EQ(::chown((top / "theirs").c_str(), 65534, 65534), 0);
         return top / "theirs";
       },
       "is not owned by this user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path directory = c.make();

    Result<Kestry> refused = NewKestry(kBoardId, kSession, optionsWith(directory, clock));

    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Cache directory " + directory.string() + " " + c.complaint);
    EXPECT_EQ(refused.error().Kind, ErrorKind::Storage);
  }
  EXPECT_EQ(sent(), 0U);
}

// Readable by others is the owner's choice: the files in it are still 0600.
TEST_F(DiskCache, UsesAnOwnedDirectoryOthersCanOnlyRead) {
  fs::create_directories(cache);
  fs::permissions(cache, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

  EXPECT_EQ(nameIn(fetchInNewClient()), "Ada");
  EXPECT_EQ(modeOf(cache), 0744U);
  EXPECT_EQ(modeOf(boardFile()), 0600U);
}

TEST_F(DiskCache, MakesTheDirectoryAgainWhenItWasRemoved) {
  Kestry kept = client();
  fs::remove_all(cache);

  EXPECT_EQ(nameIn(kept.GetLeaderboard(2021)), "Ada");
  EXPECT_EQ(modeOf(cache), 0700U);
  EXPECT_TRUE(fs::is_regular_file(boardFile()));
}

TEST_F(DiskCache, NamesEachFileInTheDirectoryWhateverTheBoardId) {
  struct Case {
    std::string boardId;
    std::string base;
  };
  const std::string longId(300, 'x');
  const std::string slashes(100, '/');
  const auto hashed = [](const std::string& id) {
    return disk::boardFileName(id, 2021).substr(0, disk::boardFileName(id, 2021).size() - 6);
  };
  const Case cases[] = {
      {"../x", "%2E%2E%2Fx-2021"},
      {"a/b", "a%2Fb-2021"},
      {".", "%2E-2021"},
      {"..", "%2E%2E-2021"},
      {"A-z_09", "A-z_09-2021"},
      {"a b~c", "a%20b%7Ec-2021"},
      {"\xc3\xa9\n", "%C3%A9%0A-2021"},
      {longId, hashed(longId)},
      {slashes, hashed(slashes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    cache = top / std::to_string(&c - cases);
    server.serve(pathOf(c.boardId), Reply::json(kAda));

    EXPECT_EQ(nameIn(client(c.boardId).GetLeaderboard(2021)), "Ada");
    EXPECT_EQ(namesIn(cache), (std::set<std::string>{c.base + ".board", c.base + ".asked",
                                                     c.base + ".lock", "fingerprint.key"}));
  }
  EXPECT_EQ(namesIn(top).size(), std::size(cases));
  // A long id keeps what fits and a hash of the whole, so ids alike at the start stay apart.
  EXPECT_EQ(hashed(longId).substr(0, 161), std::string(160, 'x') + "~");
  EXPECT_EQ(hashed(slashes).substr(0, 160), [] {
    std::string escaped;
    for (int i = 0; i < 53; ++i) {
      escaped += "%2F";
    }
    return escaped + "~";
  }());
  EXPECT_NE(hashed(longId), hashed(longId + "y"));
  EXPECT_NE(hashed(longId), hashed(std::string(301, 'x')));
}

// A request the service answered counts, failed or not: it holds the next one of its session
// back for 15 minutes, in this client and in every other; nothing is stored for it.
TEST_F(DiskCache, FailedRequestHoldsTheNextOneBack) {
  server.serve(pathOf(kBoardId), Reply::html(kPage));
  Kestry first = client();
  const auto before = clock->WallNow();
  ::testing::internal::CaptureStdout();
  Result<std::shared_ptr<Leaderboard>> failed = first.GetLeaderboard(2021);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Error parsing board\n" + std::string(testing::kPageMessage) + "\n");
  const auto after = clock->WallNow();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Invalid Session Cookie");
  EXPECT_FALSE(fs::exists(boardFile()));
  server.serve(pathOf(kBoardId), Reply::json(kAda));

  clock->moveTo(seconds(890));
  for (Result<std::shared_ptr<Leaderboard>> held :
       {first.GetLeaderboard(2021), fetchInNewClient()}) {
    ASSERT_FALSE(held.has_value());
    EXPECT_THAT(nextAllowedBetween(before, after), ::testing::Contains(held.error().message));
    EXPECT_EQ(held.error().Kind, ErrorKind::TooSoon);
  }
  EXPECT_EQ(sent(), 1U);
  expectNoSession();

  clock->moveTo(seconds(900));
  EXPECT_EQ(nameIn(first.GetLeaderboard(2021)), "Ada");
  EXPECT_EQ(sent(), 2U);
}

// A request no server began to answer leaves the 15 minutes as they were: the records of requests
// are put back byte for byte, another session's included, and the session asks again at once.
// Each failure happens on its way for real: a port that refuses, a name the resolver does not
// know, a certificate no trusted root issued, and a stop asked for while the service holds its
// answer.
TEST_F(DiskCache, RequestWithoutAnAnswerLeavesTheNextOneFree) {
  const RefusingPort refusing;
  const CertificateAuthority otherRoot;
  const TestServer untrusted(otherRoot.issue(kServerNames), otherRoot.pem());
  const auto answering = std::make_shared<std::atomic<bool>>(false);
  const auto gaveUp = std::make_shared<std::atomic<bool>>(false);
  const auto routedTo = [](int port) {
    return std::vector<std::string>{"board.test:" + std::to_string(port) + ":127.0.0.1"};
  };
  struct Case {
    std::string name;
    std::function<Result<std::shared_ptr<Leaderboard>>()> attempt;
    ErrorKind kind;
    std::size_t sent;  // requests the service got for it
  };
  const Case cases[] = {
      {"connection refused",
       [&] {
         const ScopedOrigin to("https://board.test:" + std::to_string(refusing.port()),
                               routedTo(refusing.port()));
         return fetchWith(kSession);
       },
       ErrorKind::Network, 0},
      {"unknown name",
       [&] {
         const ScopedOrigin to("https://nowhere.test:" + std::to_string(server.port()));
         return fetchWith(kSession);
       },
       ErrorKind::Network, 0},
      {"certificate refused",
       [&] {
         const ScopedOrigin to(untrusted.origin(), routedTo(untrusted.port()));
         return fetchWith(kSession);
       },
       ErrorKind::Tls, 0},
      {"interrupted before the answer",
       [&] {
         *answering = false;
         *gaveUp = false;
         server.serve(pathOf(kBoardId), Reply::json(kAda).heldWhile([answering, gaveUp] {
           *answering = true;
           waitFor(*gaveUp);
         }));
         Result<std::shared_ptr<Leaderboard>> stopped =
             fetchWith(kSession, [answering] { return answering->load(); });
         *gaveUp = true;
         server.serve(pathOf(kBoardId), Reply::json(kAda));
         return stopped;
       },
       ErrorKind::Interrupted, 1},
  };
  const Reply missing = Reply::text("Not Found", 404);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache = top / std::to_string(&c - cases);
    server.serve(pathOf(kBoardId), missing);
    ASSERT_EQ(fetchWith(kOtherSession).error().Kind, ErrorKind::HttpAnswer);
    const std::string recorded = readAll(askedFile());
    server.serve(pathOf(kBoardId), Reply::json(kAda));
    const std::size_t before = sent();

    Result<std::shared_ptr<Leaderboard>> failed = c.attempt();

    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Kind, c.kind) << failed.error().message;
    EXPECT_EQ(sent(), before + c.sent);
    EXPECT_EQ(readAll(askedFile()), recorded);
    EXPECT_EQ(nameIn(fetchWith(kSession)), "Ada");
    EXPECT_EQ(sent(), before + c.sent + 1);
    expectNoSession();
  }
}

// A request the service answered holds the next one of its session back for 15 minutes, or as
// long as its Retry-After asked, and the refusal says when it was sent, what came and when the
// next may go, in fields; a board is still handed out if one is stored. Another session (the
// cookie copied again after a refusal, say) asks at once.
TEST_F(DiskCache, AnsweredRequestHoldsItsSessionBackAndSaysWhatCame) {
  const auto askingFor = [](Reply reply, std::string wait) {
    reply.headers.emplace_back("Retry-After", std::move(wait));
    return reply;
  };
  struct Case {
    std::string name;
    Reply reply;
    AnswerKind kind;
    int status;
    seconds hold;
  };
  const Case cases[] = {
      {"404 with a text body", Reply::text("Not Found", 404), AnswerKind::Status, 404,
       seconds(900)},
      {"503 with a page", Reply::html(kPage, 503), AnswerKind::Status, 503, seconds(900)},
      {"a page: the session refused", Reply::html(kPage), AnswerKind::Page, 200, seconds(900)},
      {"a body that is no board", Reply::json("{<"), AnswerKind::NotABoard, 200, seconds(900)},
      {"an answer cut short", Reply::json(kAda).deliveredAs(Reply::Delivery::CutShort),
       AnswerKind::Broken, 200, seconds(900)},
      {"503 asking for 2 minutes", askingFor(Reply::text("down", 503), "120"), AnswerKind::Status,
       503, seconds(900)},
      {"429 asking for an hour", askingFor(Reply::text("slow down", 429), "3600"),
       AnswerKind::Status, 429, seconds(3600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache = top / std::to_string(&c - cases);
    clock->moveTo(seconds(0));
    server.serve(pathOf(kBoardId), c.reply);
    const auto before = std::chrono::floor<std::chrono::milliseconds>(clock->WallNow());
    ASSERT_FALSE(fetchWith(kSession).has_value());
    const auto after = std::chrono::ceil<std::chrono::milliseconds>(clock->WallNow());
    server.serve(pathOf(kBoardId), Reply::json(kAda));
    const std::size_t answered = sent();

    Result<std::shared_ptr<Leaderboard>> held = fetchWith(kSession);

    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error().Kind, ErrorKind::TooSoon);
    EXPECT_EQ(sent(), answered);
    ASSERT_TRUE(held.error().LastAnswer.has_value());
    const AnswerRecord& last = *held.error().LastAnswer;
    EXPECT_GE(last.AskedAt, before);
    EXPECT_LE(last.AskedAt, after);
    EXPECT_EQ(last.Kind, c.kind);
    EXPECT_EQ(last.HttpStatus, c.status);
    const std::string nextText =
        utcTimeOfDay(std::chrono::ceil<seconds>(last.NextRequestAt)) + " UTC";
    if (c.hold == seconds(900)) {
      EXPECT_EQ(last.NextRequestAt, last.AskedAt + c.hold);
      EXPECT_EQ(held.error().message, std::string(kThrottled) + nextText);
    } else {
      EXPECT_GE(last.NextRequestAt, before + c.hold);
      EXPECT_LE(last.NextRequestAt, after + c.hold);
      EXPECT_EQ(held.error().message,
                "Asked at " + utcTimeOfDay(std::chrono::floor<seconds>(last.AskedAt)) +
                    " UTC and asked by the service to wait; next request allowed at " + nextText);
    }

    EXPECT_EQ(nameIn(fetchWith(kOtherSession)), "Ada");
    EXPECT_EQ(sent(), answered + 1);
    // Once the board the other session stored is stale, this one is handed it while held back.
    clock->moveTo(seconds(900));
    if (c.hold > seconds(900)) {
      Result<std::shared_ptr<Leaderboard>> old = fetchWith(kSession);
      EXPECT_EQ(nameIn(old), "Ada");
      EXPECT_EQ((*old)->LastFetch.Source, BoardSource::DiskCache);
      EXPECT_EQ(sent(), answered + 1);
      clock->moveTo(c.hold);
    }
    server.serve(pathOf(kBoardId), Reply::json(kGrace));
    EXPECT_EQ(nameIn(fetchWith(kSession)), "Grace");
    EXPECT_EQ(sent(), answered + 2);
    expectNoSession();
  }
}

// The directory's key is made once, private, and used by every client: the records hold the
// session's HMAC-SHA-256 under it, and neither the key's file nor any other holds the session.
TEST_F(DiskCache, KeepsAKeyedFingerprintOfTheSessionOnly) {
  ASSERT_EQ(nameIn(fetchInNewClient()), "Ada");
  const fs::path keyFile = cache / std::string(disk::kFingerprintKeyName);
  EXPECT_EQ(modeOf(keyFile), 0600U);
  const std::string key = readAll(keyFile);
  ASSERT_EQ(key.size(), 32U);
  const std::string first = readAll(askedFile());
  expectNoSession();
  clock->moveTo(seconds(900));
  ASSERT_EQ(nameIn(fetchWith(kOtherSession)), "Ada");
  EXPECT_EQ(readAll(keyFile), key);

  const auto fingerprint = [&key](std::string_view session) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(session.data()), session.size(), mac.data(),
         &length);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
      hex += "0123456789abcdef"[mac[i] >> 4];
      hex += "0123456789abcdef"[mac[i] & 0xF];
    }
    return hex;
  };
  EXPECT_THAT(first,
              ::testing::StartsWith("kestry asked 2\nrequest " + fingerprint(kSession) + " "));
  EXPECT_THAT(readAll(askedFile()),
              ::testing::StartsWith("kestry asked 2\nrequest " + fingerprint(kOtherSession) + " "));
  expectNoSession();
}

// A key file that cannot be trusted is replaced with a new one, never changed in place and never
// followed: one that group or others may use, of the wrong size, or a link.
TEST_F(DiskCache, ReplacesAKeyFileItCannotTrust) {
  const std::string planted(32, 'k');
  struct Case {
    std::string name;
    std::function<void(const fs::path& file)> plant;
  };
  const Case cases[] = {
      {"readable by others",
       [&](const fs::path& file) {
         writeAll(file, planted);
         fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read);
       }},
      {"writable by the group",
       [&](const fs::path& file) {
         writeAll(file, planted);
         fs::permissions(file,
                         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
       }},
      {"too short", [&](const fs::path& file) { writeAll(file, planted.substr(1)); }},
      {"too long", [&](const fs::path& file) { writeAll(file, planted + "k"); }},
      {"a link to a good key",
       [&](const fs::path& file) {
         writeAll(file.string() + ".elsewhere", planted);
         fs::permissions(file.string() + ".elsewhere",
                         fs::perms::owner_read | fs::perms::owner_write);
         fs::create_symlink(file.filename().string() + ".elsewhere", file);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache = top / std::to_string(&c - cases);
    fs::create_directories(cache);
    fs::permissions(cache, fs::perms::owner_all);
    const fs::path keyFile = cache / std::string(disk::kFingerprintKeyName);
    c.plant(keyFile);

    EXPECT_EQ(nameIn(fetchInNewClient()), "Ada");

    EXPECT_FALSE(fs::is_symlink(keyFile));
    EXPECT_EQ(modeOf(keyFile), 0600U);
    const std::string key = readAll(keyFile);
    EXPECT_EQ(key.size(), 32U);
    EXPECT_NE(key, planted);
    // Only this client's own files beside the key: nothing left over from making it.
    EXPECT_EQ(namesIn(cache).size(), c.name == "a link to a good key" ? 5U : 4U);
  }
  EXPECT_EQ(readAll(top / "4" / (std::string(disk::kFingerprintKeyName) + ".elsewhere")), planted);
}

// While the service may not be asked, the last board stored is handed out whatever its age, and
// its LastFetch tells how old it is.
TEST_F(DiskCache, LastBoardWhateverItsAgeWhileTheServiceMayNotBeAsked) {
  ASSERT_EQ(nameIn(fetchInNewClient()), "Ada");
  const std::string content = readAll(boardFile());
  const std::size_t at = content.find("\nasked ") + 7;
  const std::chrono::system_clock::time_point stored(
      std::chrono::milliseconds(std::stoll(content.substr(at, content.find('\n', at) - at))));
  server.serve(pathOf(kBoardId), Reply::html(kPage));
  clock->moveTo(seconds(3600));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(nameIn(fetchInNewClient()), "<failed: Invalid Session Cookie>");
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(sent(), 2U);

  Result<std::shared_ptr<Leaderboard>> old = fetchInNewClient();

  EXPECT_EQ(nameIn(old), "Ada");
  EXPECT_EQ(sent(), 2U);
  EXPECT_EQ((*old)->LastFetch.Wall, stored);
  EXPECT_GE(clock->SteadyNow() - (*old)->LastFetch.Monotonic, seconds(3600));
  EXPECT_LT(clock->SteadyNow() - (*old)->LastFetch.Monotonic, seconds(3601));

  server.serve(pathOf(kBoardId), Reply::json(kGrace));
  clock->moveTo(seconds(4500));
  EXPECT_EQ(nameIn(fetchInNewClient()), "Grace");
  EXPECT_EQ(sent(), 3U);
}

// A board from the service says so; one read from the directory says where it came from and
// carries the instant of its request. A client whose own board is the one stored gets that very
// board again, not a copy decoded anew.
TEST_F(DiskCache, TellsWhereABoardCameFrom) {
  Kestry first = client();
  std::shared_ptr<Leaderboard> fetched = first.GetLeaderboard(2021).value();
  EXPECT_EQ(fetched->LastFetch.Source, BoardSource::Service);

  std::shared_ptr<Leaderboard> read = fetchInNewClient().value();
  EXPECT_EQ(read->LastFetch.Source, BoardSource::DiskCache);
  EXPECT_EQ(read->LastFetch.Wall, fetched->LastFetch.Wall);
  EXPECT_NE(read, fetched);

  fetched->LastFetch.Monotonic -= seconds(900);  // stale in memory, still fresh on disk
  Result<std::shared_ptr<Leaderboard>> again = first.GetLeaderboard(2021);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, fetched);
  EXPECT_EQ((*again)->LastFetch.Source, BoardSource::Service);
  EXPECT_EQ(sent(), 1U);
}

// Another process holding the lock on `file` for as long as this lives.
class LockHeldElsewhere {
 public:
  explicit LockHeldElsewhere(const fs::path& file) {
    std::array<int, 2> ready{};
    std::array<int, 2> release{};
    if (::pipe2(ready.data(), O_CLOEXEC) != 0 || ::pipe2(release.data(), O_CLOEXEC) != 0) {
      return;
    }
    const char* path = file.c_str();
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      char byte = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      static_cast<void>(::write(ready[1], &byte, 1));
      static_cast<void>(::read(release[0], &byte, 1));  // the end of the pipe: let go
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 'n';
    holding = pid > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 'y';
    ::close(ready[0]);
    letGo = release[1];
  }
  ~LockHeldElsewhere() {
    ::close(letGo);
    if (pid > 0) {
      ::waitpid(pid, nullptr, 0);
    }
  }
  LockHeldElsewhere(const LockHeldElsewhere&) = delete;
  LockHeldElsewhere& operator=(const LockHeldElsewhere&) = delete;

  bool holding = false;

 private:
  pid_t pid = -1;
  int letGo = -1;
};

// While another process holds the entry's lock, the client waits; it stops waiting at once when
// asked to, and when the wait has lasted its limit (2 minutes, or the exchange's time limit and
// 30 s), with a message that names the lock. Nothing is sent meanwhile; once the lock is let
// go, the client goes on.
TEST_F(DiskCache, WaitsForALockHeldElsewhereWithinBounds) {
  fs::create_directories(cache);
  fs::permissions(cache, fs::perms::owner_all);
  {
    LockHeldElsewhere holder(cache / "123456-2021.lock");
    ASSERT_TRUE(holder.holding);

    int polls = 0;
    ClientOptions options = optionsWith(cache, clock);
    options.Interrupted = [&polls] { return ++polls == 3; };
    Result<std::shared_ptr<Leaderboard>> interrupted =
        NewKestry(kBoardId, kSession, options).value().GetLeaderboard(2021);
    ASSERT_FALSE(interrupted.has_value());
    EXPECT_EQ(interrupted.error().message, "interrupted");
    EXPECT_EQ(interrupted.error().Kind, ErrorKind::Interrupted);
    EXPECT_EQ(polls, 3);

    struct Case {
      seconds exchangeTimeout;
      std::string waited;
    };
    for (const Case& c : {Case{seconds(0), "120"}, Case{seconds(60), "90"}}) {
      SCOPED_TRACE(c.waited);
      options.ExchangeTimeout = c.exchangeTimeout;
      options.Interrupted = [this] {
        clock->moveBy(seconds(40));
        return false;
      };
      Result<std::shared_ptr<Leaderboard>> gaveUp =
          NewKestry(kBoardId, kSession, options).value().GetLeaderboard(2021);
      ASSERT_FALSE(gaveUp.has_value());
      EXPECT_EQ(gaveUp.error().message, "Cache directory " + cache.string() +
                                            " cannot lock 123456-2021.lock: another process has "
                                            "held it for " +
                                            c.waited + " s");
      EXPECT_EQ(gaveUp.error().Kind, ErrorKind::Storage);
    }
    EXPECT_EQ(sent(), 0U);
  }
  EXPECT_EQ(nameIn(fetchInNewClient()), "Ada");
  EXPECT_EQ(sent(), 1U);
}

// Without a directory the in-memory rule and the year check follow the same clocks.
TEST_F(DiskCache, ClientWithoutADirectoryFollowsTheClockSeam) {
  Kestry memoryOnly = NewKestry(kBoardId, kSession, optionsWith({}, clock)).value();
  ASSERT_EQ(nameIn(memoryOnly.GetLeaderboard(2021)), "Ada");

  clock->moveTo(seconds(890));
  EXPECT_EQ(nameIn(memoryOnly.GetLeaderboard(2021)), "Ada");
  EXPECT_EQ(sent(), 1U);
  clock->moveTo(seconds(900));
  EXPECT_EQ(nameIn(memoryOnly.GetLeaderboard(2021)), "Ada");
  EXPECT_EQ(sent(), 2U);
  EXPECT_FALSE(fs::exists(cache));

  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  const std::int64_t nextYear = local.tm_year + 1901;
  server.serve(pathOf(kBoardId, nextYear), Reply::json(kAda));
  EXPECT_EQ(nameIn(memoryOnly.GetLeaderboard(nextYear)), "<failed: Invalid Year>");
  clock->moveTo(seconds(86400 * 370));
  EXPECT_EQ(nameIn(memoryOnly.GetLeaderboard(nextYear)), "Ada");
}

TEST(Contact, RefusesWhatCannotGoIntoTheUserAgent) {
  struct Case {
    std::string contact;
    std::string message;
  };
  const std::string control = "Contact contains control characters";
  const Case cases[] = {
      {"ops@example.org\r\nX-Injected: 1", control},
      {"ops@example.org\n", control},
      {"ops\t@example.org", control},
      {std::string("ops") + '\0' + "@example.org", control},
      {"ops@example.org\x7f", control},
      {"\x1b[31mops", control},
      {std::string(201, 'a'), "Contact is longer than 200 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.contact));
    Result<Kestry> refused = NewKestry(kBoardId, kSession, {{}, c.contact});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, c.message);
  }
}

TEST(Contact, IsAppendedToTheUserAgent) {
  TestServer server;
  ScopedTestRoute route{server};
  server.serve(pathOf(kBoardId), Reply::json(kAda));
  const std::string ours = std::string("kestry/") + build::kVersion;
  struct Case {
    std::string contact;
    std::string userAgent;
  };
  const Case cases[] = {
      {"", ours},
      {"ops@example.org", ours + " (+ops@example.org)"},
      {"https://example.org/bot Zo\xc3\xab", ours + " (+https://example.org/bot Zo\xc3\xab)"},
      {std::string(200, 'a'), ours + " (+" + std::string(200, 'a') + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contact);
    Kestry client = NewKestry(kBoardId, kSession, {{}, c.contact}).value();

    EXPECT_EQ(nameIn(client.GetLeaderboard(2021)), "Ada");
    EXPECT_EQ(server.requests().back().userAgent, c.userAgent);
  }
}

}  // namespace
}  // namespace kestry
