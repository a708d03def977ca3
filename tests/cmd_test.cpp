// The front end as a user runs it: the real `cmd` executable for its argument handling, and
// `cmd_loopback` (the same main.cpp, routed to a TLS server on loopback) for the listing.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/messages.h"
#include "support/refusing_port.h"
#include "support/test_server.h"

namespace {

using ::kestry::testing::ChildOutput;
using ::kestry::testing::ChildProcess;
using ::kestry::testing::cleanEnvironment;
using ::kestry::testing::kPageMessage;
using ::kestry::testing::kTooLargeMessage;
using ::kestry::testing::kUnknownIssuerMessage;
using ::kestry::testing::RefusingPort;
using ::kestry::testing::Reply;
using ::kestry::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The product `cmd` gets a refusing port as its proxy: should it try to fetch in a case where it
// must not, it fails at once on loopback and says so, instead of asking the real resolver for the
// built-in service host.
ChildOutput runCmd(const std::vector<std::string>& args) {
  const RefusingPort refusing;
  ChildProcess child(KESTRY_CMD_PATH, args, cleanEnvironment(refusing.proxyEnvironment()));
  return child.wait();
}

struct ArgumentCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;

  friend void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }
};

const std::string kUsage = "Usage: cmd <board id> <session id>\n";
constexpr const char* kSession = "53cr3t-5e55i0n";

const std::vector<ArgumentCase> kArgumentCases = {
    {"NoArguments", {}, kUsage, "", 2},
    {"OneArgument", {"123"}, kUsage, "", 2},
    {"OneEmptyArgument", {""}, kUsage, "", 2},
    {"EmptyBoardAndSession", {"", ""}, "", "Board ID is required\n", 1},
    {"EmptyBoard", {"", kSession}, "", "Board ID is required\n", 1},
    {"EmptySession", {"123", ""}, "", "Session key is required\n", 1},
    {"EmptyBoardThirdArgument", {"", kSession, "2020"}, "", "Board ID is required\n", 1},
    {"EmptySessionThirdArgument", {"123", "", "2020"}, "", "Session key is required\n", 1},
    {"SessionWithNewline",
     {"123", std::string(kSession) + "\nX-Injected: 1"},
     "",
     "Session key contains control characters\n",
     1},
};

class ArgumentTest : public ::testing::TestWithParam<ArgumentCase> {};

// None of these may reach the network: the product binary would fail on its refusing proxy
// and print that failure instead.
TEST_P(ArgumentTest, ProductBinary) {
  const ArgumentCase& c = GetParam();
  const ChildOutput result = runCmd(c.args);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, c.status);
  EXPECT_THAT(result.out + result.err, Not(HasSubstr(kSession)));
}

INSTANTIATE_TEST_SUITE_P(Cmd, ArgumentTest, ::testing::ValuesIn(kArgumentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The environment that sends cmd_loopback to `origin`, trusting the PEM root in `caFile`, or
// the system's roots when it is empty, plus `extra`.
std::vector<std::string> routeEnvironment(const std::string& origin, const std::string& caFile,
                                          int port, std::vector<std::string> extra = {}) {
  extra.push_back("KESTRY_TEST_ORIGIN=" + origin);
  extra.push_back("KESTRY_TEST_RESOLVE=board.test:" + std::to_string(port) + ":127.0.0.1");
  if (!caFile.empty()) {
    extra.push_back("KESTRY_TEST_CA_FILE=" + caFile);
  }
  return cleanEnvironment(extra);
}

// A file that exists for the lifetime of the object.
class TempFile {
 public:
  explicit TempFile(const std::string& contents) {
    std::string pattern = ::testing::TempDir() + "kestry-cmd-test-XXXXXX";
    const int fd = mkstemp(pattern.data());
    EXPECT_GE(fd, 0) << std::strerror(errno);
    filePath = pattern;
    EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    close(fd);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { static_cast<void>(std::remove(filePath.c_str())); }

  [[nodiscard]] const std::string& path() const { return filePath; }

 private:
  std::string filePath;
};

TEST_P(ArgumentTest, LoopbackBinarySendsNothing) {
  const ArgumentCase& c = GetParam();
  TestServer server;
  const TempFile ca(server.caPem());
  ChildProcess child(KESTRY_CMD_LOOPBACK_PATH, c.args,
                     routeEnvironment(server.origin(), ca.path(), server.port()));
  const ChildOutput result = child.wait();
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, c.status);
  EXPECT_THAT(server.requests(), IsEmpty());
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kUnderAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

constexpr const char* kBoardId = "4711";
// Enough for cmd_loopback to start and make a verified exchange, not for much more.
constexpr std::uint64_t kAddressSpace = std::uint64_t{192} << 20;
constexpr const char* kBoardPath = "/2021/leaderboard/private/view/4711.json";

struct Entry {
  std::string nameJson;  // the name as a JSON string literal without its quotes
  long long stars;
  long long localScore;
};

std::string boardJson(const std::vector<Entry>& entries) {
  std::string json = R"({"owner_id":1,"event":"2021","members":{)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const std::string id = std::to_string(i + 1);
    if (i > 0) json += ',';
    json.append("\"").append(id).append(R"(":{"id":)").append(id);
    json.append(R"(,"name":")").append(e.nameJson);
    json.append(R"(","stars":)").append(std::to_string(e.stars));
    json.append(R"(,"local_score":)").append(std::to_string(e.localScore));
    json.append(R"(,"global_score":0,"last_star_ts":0})");
  }
  return json + "}}";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// cmd_loopback against a TLS test server that answers the board's path.
class ListingTest : public ::testing::Test {
 protected:
  ChildOutput runWith(Reply reply, const std::vector<std::string>& args = {kBoardId, kSession},
                      std::vector<std::string> env = {}) {
    server.serve(kBoardPath, std::move(reply));
    ChildProcess child(KESTRY_CMD_LOOPBACK_PATH, args,
                       routeEnvironment(server.origin(), ca.path(), server.port(), std::move(env)));
    ChildOutput result = child.wait();
    EXPECT_THAT(result.out + result.err, Not(HasSubstr(kSession)));
    return result;
  }
  ChildOutput run(const std::vector<Entry>& entries) {
    return runWith(Reply::json(boardJson(entries)));
  }

  TestServer server;
  TempFile ca{server.caPem()};
};

TEST_F(ListingTest, FewestStarsFirstThenLowerLocalScoreLeaderLast) {
  const ChildOutput result = run({{"Cleo", 3, 10}, {"Ada", 5, 2}, {"Bo", 3, 7}, {"Dan", 0, -4}});
  EXPECT_EQ(result.out, "Dan 0 -4\nBo 3 7\nCleo 3 10\nAda 5 2\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].target, kBoardPath);
  EXPECT_EQ(requests[0].cookie, std::string("session=") + kSession);
}

TEST_F(ListingTest, ThirdArgumentChangesNothing) {
  const std::vector<Entry> entries = {{"Ada", 5, 2}, {"Bo", 3, 7}};
  const ChildOutput twoArgs = run(entries);
  const ChildOutput threeArgs =
      runWith(Reply::json(boardJson(entries)), {kBoardId, kSession, "2015"});
  EXPECT_EQ(threeArgs.out, twoArgs.out);
  EXPECT_EQ(threeArgs.err, twoArgs.err);
  EXPECT_EQ(threeArgs.status, twoArgs.status);
  for (const auto& request : server.requests()) EXPECT_EQ(request.target, kBoardPath);
}

TEST_F(ListingTest, LargeBoardListedWholeAndInOrder) {
  // Distinct (stars, score) pairs so that the order is fully defined.
  constexpr int kMembers = 100'000;
  std::vector<Entry> entries;
  entries.reserve(kMembers);
  for (int i = 0; i < kMembers; ++i) {
    entries.push_back({std::string("m").append(std::to_string(i)), i % 50, i / 50});
  }
  std::shuffle(entries.begin(), entries.end(), std::mt19937(7));
  const ChildOutput result = run(entries);

  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.stars, a.localScore) < std::tie(b.stars, b.localScore);
  });
  std::string expected;
  for (const Entry& e : entries) {
    expected +=
        e.nameJson + ' ' + std::to_string(e.stars) + ' ' + std::to_string(e.localScore) + '\n';
  }
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.out == expected)
      << "output differs; " << lines(result.out).size() << " lines of " << entries.size();
}

TEST_F(ListingTest, EmptyBoardPrintsNothing) {
  const ChildOutput result = run({});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// Names are printed as they are, except that control characters become U+FFFD: a name can
// neither forge lines of the listing nor reach the terminal as an escape sequence.
TEST_F(ListingTest, NamesPrintedAsTheyAreSaveControlCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> names = {
      {"Ada Lovelace", "Ada Lovelace"},
      {"", ""},
      {"  two  spaces ", "  two  spaces "},
      {R"(Zo\u00eb \ud83c\udf1f)", "Zo\xC3\xAB \xF0\x9F\x8C\x9F"},
      {R"(nbsp\u00a0end)",
       "nbsp\xC2\xA0"
       "end"},
      {R"(Mallory\nroot 50 5000)", "Mallory" + r + "root 50 5000"},
      {R"(Eve\u001b[2J\u001b]0;title\u0007)", "Eve" + r + "[2J" + r + "]0;title" + r},
      {R"(cr\r\ttab)", "cr" + r + r + "tab"},
      {R"(nul\u0000end)", "nul" + r + "end"},
      {R"(del\u007f)", "del" + r},
      {R"(c1\u0080\u009b31m\u009f)", "c1" + r + r + "31m" + r},
  };
  std::vector<Entry> entries;
  std::string expected;
  for (std::size_t i = 0; i < names.size(); ++i) {
    entries.push_back({names[i].first, static_cast<long long>(i), 1});
    expected += names[i].second + ' ' + std::to_string(i) + " 1\n";
  }
  const ChildOutput result = run(entries);
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(lines(result.out).size(), names.size());
}

TEST_F(ListingTest, HtmlAnswerIsAnInvalidSession) {
  const ChildOutput result =
      runWith(Reply::html("<!DOCTYPE html>\n<html><body>Log in</body></html>"));
  EXPECT_EQ(result.out,
            "Error parsing board\n"
            "invalid character '<' looking for beginning of value\n"
            "Invalid Session Cookie\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 1);
}

// cmd never looks at the status: a page is an invalid session and a body that is no board its
// decoder's failure, whatever the status, and a board in an answer of any status is listed.
TEST_F(ListingTest, PrintsTheSameWhateverTheStatus) {
  const std::string page = "<!DOCTYPE html>\n<html><body>Unavailable</body></html>";
  const std::string pageLines =
      "Error parsing board\n" + std::string(kPageMessage) + "\nInvalid Session Cookie\n";
  const std::string textLines =
      "Error parsing board\ninvalid character 'S' looking for beginning of value\n"
      "invalid character 'S' looking for beginning of value\n";
  const Reply text = Reply::text("Service Unavailable", 503);
  struct Case {
    std::string name;
    Reply reply;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {"page, 200", Reply::html(page), pageLines, 1},
      {"page, 503", Reply::html(page, 503), pageLines, 1},
      {"page, 404", Reply::html(page, 404), pageLines, 1},
      {"text, 503", text, textLines, 1},
      {"board, 404", Reply::json(boardJson({{"Ada", 1, 2}}), 404), "Ada 1 2\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildOutput result = runWith(c.reply);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, c.status);
  }
}

// An expired session, as the service answers it: a redirect to its login page.
TEST_F(ListingTest, RedirectToALoginPageIsAnInvalidSession) {
  server.serve("/login", Reply::html("<!DOCTYPE html>\n<html><body>Log in</body></html>"));
  const ChildOutput result = runWith(Reply::redirect(302, "/login"));
  EXPECT_EQ(result.out,
            "Error parsing board\n" + std::string(kPageMessage) + "\nInvalid Session Cookie\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 1);
  ASSERT_EQ(server.requests().size(), 2U);
  EXPECT_EQ(server.requests()[1].cookie, std::string("session=") + kSession);
}

// Whatever a hostile server sends, memory stays bounded and the run ends in one line.
TEST_F(ListingTest, AnswersPastTheLimitEndInOneLine) {
  struct Case {
    std::string name;
    Reply reply;
  };
  const Case cases[] = {
      {"gzip inflating to 16 GiB", Reply::inflatingTo(std::uint64_t{16} << 30)},
      {"chunked without end", Reply::endless()},
      {"length of 1 TiB announced", Reply::announcing(std::uint64_t{1} << 40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildOutput result = runWith(c.reply);
    EXPECT_EQ(result.out, std::string(kTooLargeMessage) + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1);
  }
}

// As users run it: trusting the system's roots, which do not vouch for the test server.
TEST_F(ListingTest, SystemRootsRefuseTheTestServer) {
  server.serve(kBoardPath, Reply::json(boardJson({{"Ada", 1, 2}})));
  ChildProcess child(KESTRY_CMD_LOOPBACK_PATH, {kBoardId, kSession},
                     routeEnvironment(server.origin(), /*caFile=*/"", server.port()));
  const ChildOutput result = child.wait();
  EXPECT_EQ(result.out, std::string(kUnknownIssuerMessage) + "\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(server.requests(), IsEmpty());
}

TEST_F(ListingTest, CannotDumpCore) {
  const TempFile report("");
  const ChildOutput result = runWith(Reply::json(boardJson({{"Ada", 1, 2}})), {kBoardId, kSession},
                                     {"KESTRY_TEST_CORE_REPORT=" + report.path()});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(readFile(report.path()), "dumpable 0 core limit 0\n");
}

// Under a limit on its address space, a run that cannot get the memory it needs ends with one
// line and status 1, not with a signal. Each case runs out at another place: the body's buffer
// announced up front, or the decoded board, whose members here are tiny in the body and large
// once decoded.
TEST_F(ListingTest, RunningOutOfMemoryEndsInOneLine) {
  if (kUnderAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space at start, so no "
                    "limit on it (RLIMIT_AS) can be set under it";
  }
  std::string manyMembers = R"({"members":{)";
  for (int i = 0; i < 2'000'000; ++i) {
    manyMembers += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\":{}";
  }
  manyMembers += "}}";
  struct Case {
    std::string name;
    Reply reply;
  };
  const Case cases[] = {
      {"a body announced at 250 MiB", Reply::announcing(std::uint64_t{250} << 20)},
      {"2,000,000 members", Reply::json(manyMembers)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildOutput result =
        runWith(c.reply, {kBoardId, kSession},
                {"KESTRY_TEST_ADDRESS_SPACE=" + std::to_string(kAddressSpace)});
    EXPECT_EQ(result.out, "out of memory\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1);
  }
}

TEST_F(ListingTest, OtherDecodingFailurePrintsTheMessageAgain) {
  const ChildOutput result = runWith(Reply::json(R"({"owner_id":"seven","members":{}})"));
  const auto printed = lines(result.out);
  ASSERT_EQ(printed.size(), 3U) << result.out;
  EXPECT_EQ(printed[0], "Error parsing board");
  EXPECT_EQ(printed[2], printed[1]);
  EXPECT_NE(printed[1], "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 1);
}

TEST(Listing, ExchangeFailureIsOneLineOnStandardOutput) {
  const RefusingPort refusing;
  const TestServer server;  // only for a CA; nothing listens on the refusing port
  const TempFile ca(server.caPem());
  const int port = refusing.port();
  ChildProcess child(
      KESTRY_CMD_LOOPBACK_PATH, {kBoardId, kSession},
      routeEnvironment("https://board.test:" + std::to_string(port), ca.path(), port));
  const ChildOutput result = child.wait();
  EXPECT_EQ(lines(result.out).size(), 1U) << result.out;
  EXPECT_THAT(result.out, HasSubstr(std::to_string(port)));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.out, Not(HasSubstr(kSession)));
}

TEST_F(ListingTest, UnwritableOutputEndsWithStatusOne) {
  server.serve(kBoardPath, Reply::json(boardJson({{"Ada", 1, 2}})));
  ChildProcess child(KESTRY_CMD_LOOPBACK_PATH, {kBoardId, kSession},
                     routeEnvironment(server.origin(), ca.path(), server.port()),
                     {-1, "/dev/full"});
  const ChildOutput result = child.wait();
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("writing the list"));
}

TEST(Listing, SessionGoneFromCommandLineWhileFetching) {
  std::atomic<pid_t> childPid{0};
  std::mutex mutex;
  std::vector<std::string> cmdlines;  // one per request, read while it was held
  TestServer server;
  server.serve(kBoardPath, Reply::json(boardJson({{"Ada", 1, 2}})).heldWhile([&] {
    childPid.wait(0);
    std::string cmdline = readFile("/proc/" + std::to_string(childPid.load()) + "/cmdline");
    const std::lock_guard lock(mutex);
    cmdlines.push_back(std::move(cmdline));
  }));
  const TempFile ca(server.caPem());

  ChildProcess child(KESTRY_CMD_LOOPBACK_PATH, {kBoardId, kSession},
                     routeEnvironment(server.origin(), ca.path(), server.port()));
  childPid = child.pid();
  childPid.notify_all();
  const ChildOutput result = child.wait();

  EXPECT_EQ(result.out, "Ada 1 2\n");
  EXPECT_EQ(result.status, 0);
  const std::lock_guard lock(mutex);
  ASSERT_EQ(cmdlines.size(), 1U);
  // The board id is still there, so this is the right process; the session is not.
  EXPECT_THAT(cmdlines[0], HasSubstr(std::string(kBoardId) + '\0'));
  EXPECT_THAT(cmdlines[0], Not(HasSubstr(kSession)));
  EXPECT_THAT(result.out + result.err, Not(HasSubstr(kSession)));
}

}  // namespace
