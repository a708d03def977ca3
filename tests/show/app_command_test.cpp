// The kestry command as a user runs it: kestry_loopback (the command's own sources, routed to a
// TLS server on loopback) as a child process, with a cache directory of its own per test.

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "show/show_table.h"
#include "support/certs.h"
#include "support/child_process.h"
#include "support/refusing_port.h"
#include "support/temporary_directory.h"
#include "support/test_server.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::kestry::testing::CertificateAuthority;
using ::kestry::testing::ChildOutput;
using ::kestry::testing::ChildProcess;
using ::kestry::testing::cleanEnvironment;
using ::kestry::testing::kServerNames;
using ::kestry::testing::kShowColouredLine;
using ::kestry::testing::kShowTableServed;
using ::kestry::testing::RefusingPort;
using ::kestry::testing::Reply;
using ::kestry::testing::TemporaryDirectory;
using ::kestry::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Distinctive, so that any trace of it in an output is found.
constexpr const char* kSession = "5e55i0n-d0-n0t-5h0w-7c1f";
constexpr const char* kBoardPath = "/2021/leaderboard/private/view/4711.json";
const std::vector<std::string> kShow = {"show", "--board", "4711", "--year", "2021"};

// Ties on both totals: Ada's last star is the earliest of the three on 30 points and 5 stars;
// Fay and Eve tie on that too and go by member key. Cy has the most stars and a last star sent
// as a string; Bo's name holds a tab; Dee has nothing.
constexpr const char* kBoard = R"({"owner_id":7,"event":"2021","members":{
 "11":{"id":11,"name":"Ada","stars":5,"local_score":30,"global_score":2,"last_star_ts":1638680000,
   "completion_day_level":{"1":{"1":{"get_star_ts":1638334800,"star_index":12},
                                "2":{"get_star_ts":1638335520,"star_index":97}},
                           "2":{"1":{"get_star_ts":1638421200,"star_index":150},
                                "2":{"get_star_ts":1638421800,"star_index":160}},
                           "3":{"1":{"get_star_ts":1638680000,"star_index":400}}}},
 "15":{"id":15,"name":"Eve","stars":5,"local_score":30,"global_score":0,"last_star_ts":1638690000,
   "completion_day_level":{"1":{"1":{"get_star_ts":1638334900,"star_index":13},
                                "2":{"get_star_ts":1638335600,"star_index":98}},
                           "2":{"1":{"get_star_ts":1638421300,"star_index":151}},
                           "3":{"1":{"get_star_ts":1638680100,"star_index":401},
                                "2":{"get_star_ts":1638690000,"star_index":402}}}},
 "10":{"id":10,"name":"Fay","stars":5,"local_score":30,"global_score":0,"last_star_ts":1638690000,
   "completion_day_level":{"1":{"1":{"get_star_ts":1638334950,"star_index":14},
                                "2":{"get_star_ts":1638335650,"star_index":99}},
                           "2":{"1":{"get_star_ts":1638421350,"star_index":152},
                                "2":{"get_star_ts":1638421850,"star_index":161}},
                           "4":{"1":{"get_star_ts":1638690000,"star_index":403}}}},
 "12":{"id":12,"name":"Bo\tTab","stars":4,"local_score":30,"global_score":0,"last_star_ts":1638600000,
   "completion_day_level":{"1":{"1":{"get_star_ts":1638335000,"star_index":15},
                                "2":{"get_star_ts":1638335700,"star_index":100}},
                           "2":{"1":{"get_star_ts":1638421400,"star_index":153},
                                "2":{"get_star_ts":1638600000,"star_index":300}}}},
 "13":{"id":13,"name":"Cy","stars":6,"local_score":25,"global_score":1,"last_star_ts":"1638700000",
   "completion_day_level":{"1":{"1":{"get_star_ts":1638336000,"star_index":20},
                                "2":{"get_star_ts":1638336100,"star_index":101}},
                           "2":{"1":{"get_star_ts":1638422000,"star_index":154},
                                "2":{"get_star_ts":1638422100,"star_index":162}},
                           "12":{"1":{"get_star_ts":1638690000,"star_index":500},
                                 "2":{"get_star_ts":1638700000,"star_index":501}}}},
 "14":{"id":14,"name":"Dee","stars":0,"local_score":0,"global_score":0,"last_star_ts":0,
   "completion_day_level":{}}}})";

const std::vector<std::string> kLocalOrder = {"11", "10", "15", "12", "13", "14"};
const std::vector<std::string> kStarsOrder = {"13", "11", "10", "15", "12", "14"};

class KestryCommand : public ::testing::Test {
 protected:
  KestryCommand() { caFile = writeFile("ca.pem", server.caPem(), 0600); }

  std::string writeFile(const std::string& name, const std::string& contents, mode_t mode) {
    std::string path = (dir / name).string();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    EXPECT_EQ(fchmod(fd, mode), 0);
    close(fd);
    return path;
  }

  // The routed environment, with `extra` in place of a variable of the same name.
  [[nodiscard]] std::vector<std::string> environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> env = cleanEnvironment(
        {"KESTRY_TEST_ORIGIN=" + server.origin(), "KESTRY_TEST_CA_FILE=" + caFile,
         "KESTRY_TEST_RESOLVE=board.test:" + std::to_string(server.port()) + ":127.0.0.1",
         "XDG_CACHE_HOME=" + (dir / "cache").string(), "HOME=" + dir.string()});
    for (const std::string& variable : extra) {
      const std::string name = variable.substr(0, variable.find('=') + 1);
      std::erase_if(env, [&name](const std::string& set) { return set.starts_with(name); });
      env.push_back(variable);
    }
    return env;
  }

  ChildOutput run(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const ChildProcess::Streams& streams = {}) {
    ChildProcess child(KESTRY_LOOPBACK_PATH, args, environment(env), streams);
    ChildOutput result = child.wait();
    EXPECT_THAT(result.out + result.err, Not(HasSubstr(kSession)));
    return result;
  }
  ChildOutput show(const std::vector<std::string>& more = {},
                   const std::vector<std::string>& env = {std::string("KESTRY_SESSION=") +
                                                          kSession}) {
    server.serve(kBoardPath, Reply::json(kBoard));
    std::vector<std::string> args = kShow;
    args.insert(args.end(), more.begin(), more.end());
    return run(args, env);
  }

  TestServer server;
  TemporaryDirectory scratch{"app-test"};
  fs::path dir = scratch.path();
  std::string caFile;
};

// A table without the line under it that says when the board was fetched: by a run that has
// just asked the service, now.
std::string tableRows(const std::string& out) {
  const std::size_t last = out.size() < 2 ? std::string::npos : out.rfind('\n', out.size() - 2);
  std::string rows = last == std::string::npos ? "" : out.substr(0, last + 1);
  EXPECT_THAT(out.substr(rows.size()), MatchesRegex("fetched [0-9]{2}:[0-9]{2} UTC, just now\n"));
  return rows;
}

// --- Options -------------------------------------------------------------------------------

TEST_F(KestryCommand, HelpAndVersionExitZero) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"show", "--help"}, {"watch", "--help"}, {"-h"}}) {
    const ChildOutput result = run(args, {});
    EXPECT_EQ(result.status, 0) << args.front();
    EXPECT_THAT(result.out, HasSubstr("Usage: kestry"));
    // The common options are listed wherever they may be given.
    EXPECT_THAT(result.out, HasSubstr("--board"));
    EXPECT_THAT(result.out, HasSubstr("--session-file"));
    // Fits a screen.
    EXPECT_LE(std::count(result.out.begin(), result.out.end(), '\n'), 40);
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 90U) << line;
    EXPECT_EQ(result.err, "");
  }
  const ChildOutput version = run({"--version"}, {});
  EXPECT_EQ(version.out, std::string("kestry ") + KESTRY_VERSION + "\n");
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(server.requests(), IsEmpty());
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;

  friend void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }
};

class UsageErrors : public KestryCommand, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageErrors, ExitTwoWithOneMessageAndSendNothing) {
  const UsageCase& c = GetParam();
  std::vector<std::string> env = c.env;
  env.push_back(std::string("KESTRY_SESSION=") + kSession);
  const ChildOutput result = run(c.args, env);
  EXPECT_EQ(result.status, 2);
  EXPECT_THAT(result.err, StartsWith("kestry: "));
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(server.requests(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Kestry, UsageErrors,
    ::testing::Values(
        UsageCase{"NoSubcommand", {"--board", "1"}, {}},
        UsageCase{"UnknownSubcommand", {"list", "--board", "1"}, {}},
        UsageCase{"MissingBoard", {"show"}, {}},
        UsageCase{"EmptyBoardFromEnvironment", {"show"}, {"KESTRY_BOARD="}},
        UsageCase{"UnknownOption", {"show", "--board", "1", "--bogus"}, {}},
        UsageCase{"BadSort", {"show", "--board", "1", "--sort", "name"}, {}},
        UsageCase{"BadFormat", {"show", "--board", "1", "--format", "xml"}, {}},
        UsageCase{"BadColor", {"show", "--board", "1", "--color", "yes"}, {}},
        UsageCase{"YearNotANumber", {"show", "--board", "1", "--year", "x"}, {}},
        UsageCase{"DayPastAnyEvent", {"show", "--board", "1", "--day", "32"}, {}},
        UsageCase{"DayZero", {"show", "--board", "1", "--day", "0"}, {}},
        UsageCase{"DayNotANumber", {"show", "--board", "1", "--day", "5th"}, {}},
        UsageCase{"AtNotATime", {"show", "--board", "1", "--at", "yesterday"}, {}},
        UsageCase{"AtWithoutZone", {"show", "--board", "1", "--at", "2021-12-10T05:00:00"}, {}},
        UsageCase{"SortDeltaWithoutDay", {"show", "--board", "1", "--sort", "delta"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Common options may come before or after the subcommand, and the board from the environment.
TEST_F(KestryCommand, CommonOptionsAnywhere) {
  server.serve(kBoardPath, Reply::json(kBoard));
  const std::string session = std::string("KESTRY_SESSION=") + kSession;
  const ChildOutput before =
      run({"--board", "4711", "--year", "2021", "show", "--format", "tsv"}, {session});
  const ChildOutput after =
      run({"show", "--format", "tsv", "--year", "2021", "--board", "4711"}, {session});
  const ChildOutput fromEnv =
      run({"show", "--format", "tsv", "--year", "2021"}, {session, "KESTRY_BOARD=4711"});
  EXPECT_EQ(before.status, 0) << before.err;
  EXPECT_THAT(before.out, StartsWith("rank\t"));
  EXPECT_EQ(after.out, before.out);
  EXPECT_EQ(fromEnv.out, before.out);
}

TEST_F(KestryCommand, ContactGoesIntoTheUserAgent) {
  const ChildOutput flag = show({"--format", "tsv", "--user-agent-contact", "ops@example.org"});
  EXPECT_EQ(flag.status, 0) << flag.err;
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_THAT(requests.back().userAgent, HasSubstr("(+ops@example.org)"));
}

// --- Session sources -----------------------------------------------------------------------

struct SessionFile {
  std::string contents;
  mode_t mode = 0600;
};

struct SessionCase {
  const char* name;
  std::optional<SessionFile> onCommandLine;    // given with --session-file
  std::optional<SessionFile> inEnvironment;    // named by KESTRY_SESSION_FILE
  std::optional<std::string> sessionVariable;  // KESTRY_SESSION
  std::string cookie;                          // sent, or empty for nothing sent
  std::string error;                           // the message after "kestry: "; F is the file
  std::string note{};                          // a line said before, after "kestry: "

  friend void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }
};

const std::string kS = kSession;
const std::string kOther = "0th3r-5e55i0n";
const std::string kNamedCookie =
    "the session starts with \"session=\", the cookie's name; only what follows is sent";

const std::vector<SessionCase> kSessionCases = {
    {"FileOnCommandLine", SessionFile{kS}, {}, {}, kS, ""},
    {"FileWithNewline", SessionFile{kS + "\n"}, {}, {}, kS, ""},
    {"FileWithCrLf", SessionFile{kS + "\r\n"}, {}, {}, kS, ""},
    {"FileReadOnlyByOwner", SessionFile{kS, 0400}, {}, {}, kS, ""},
    {"FileFromEnvironment", {}, SessionFile{kS + "\n"}, {}, kS, ""},
    {"Variable", {}, {}, kS, kS, ""},
    {"CommandLineBeatsVariable", SessionFile{kS}, {}, kOther, kS, ""},
    {"VariableBeatsFileFromEnvironment", {}, SessionFile{kOther}, kS, kS, ""},
    {"CommandLineBeatsFileFromEnvironment", SessionFile{kS}, SessionFile{kOther}, {}, kS, ""},
    {"GroupReadable",
     SessionFile{kS, 0640},
     {},
     kOther,
     "",
     "session file F is accessible by group or others (mode 0640); chmod 600 F"},
    {"OthersWritable",
     {},
     SessionFile{kS, 0602},
     {},
     "",
     "session file F is accessible by group or others (mode 0602); chmod 600 F"},
    {"EmptyFile", SessionFile{""}, {}, {}, "", "session file F is empty"},
    {"OnlyANewline", SessionFile{"\n"}, {}, {}, "", "session file F is empty"},
    {"TwoLines",
     SessionFile{kS + "\n" + kS + "\n"},
     {},
     {},
     "",
     "session file F holds more than one line"},
    {"TooLarge",
     SessionFile{std::string(5000, 'a')},
     {},
     {},
     "",
     "session file F is larger than 4 KiB"},
    {"ControlCharacter",
     SessionFile{kS + "\x1b"},
     {},
     {},
     "",
     "Session key contains control characters"},
    {"NoSessionAndNoTerminal",
     {},
     {},
     {},
     "",
     "no session: set KESTRY_SESSION or KESTRY_SESSION_FILE, or use --session-file"},
    {"EmptyVariableIsNoSession",
     {},
     {},
     "",
     "",
     "no session: set KESTRY_SESSION or KESTRY_SESSION_FILE, or use --session-file"},
    // The cookie as a browser's tools show it: its value is sent, the name taken off once.
    {"FileWithTheCookiesName", SessionFile{"session=" + kS + "\n"}, {}, {}, kS, "", kNamedCookie},
    {"VariableWithTheCookiesName", {}, {}, "session=" + kS, kS, "", kNamedCookie},
    {"NameTakenOffOnce",
     SessionFile{"session=session=" + kS},
     {},
     {},
     "session=" + kS,
     "",
     kNamedCookie},
    {"NameElsewhereIsPartOfTheValue", SessionFile{kS + "session="}, {}, {}, kS + "session=", ""},
    {"OnlyTheCookiesName",
     SessionFile{"session="},
     {},
     {},
     "",
     "Session key is required",
     kNamedCookie},
};

class SessionSources : public KestryCommand, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(SessionSources, SendOrRefuse) {
  const SessionCase& c = GetParam();
  std::vector<std::string> more = {"--format", "tsv"};
  std::vector<std::string> env;
  std::string file;
  if (c.onCommandLine) {
    file = writeFile("cli-session", c.onCommandLine->contents, c.onCommandLine->mode);
    more.insert(more.end(), {"--session-file", file});
  }
  if (c.inEnvironment) {
    const std::string path =
        writeFile("env-session", c.inEnvironment->contents, c.inEnvironment->mode);
    if (file.empty()) file = path;
    env.push_back("KESTRY_SESSION_FILE=" + path);
  }
  if (c.sessionVariable) env.push_back("KESTRY_SESSION=" + *c.sessionVariable);

  const ChildOutput result = show(more, env);
  const auto requests = server.requests();
  const std::string note = c.note.empty() ? "" : "kestry: " + c.note + "\n";
  if (c.error.empty()) {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, note);
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].cookie, "session=" + c.cookie);
  } else {
    std::string expected = note + "kestry: " + c.error + "\n";
    for (std::size_t at = expected.find(" F"); at != std::string::npos;
         at = expected.find(" F", at + file.size())) {
      expected.replace(at + 1, 1, file);
    }
    EXPECT_EQ(result.err, expected);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(requests, IsEmpty());
  }
  EXPECT_THAT(result.out + result.err, Not(HasSubstr(kOther)));
}

INSTANTIATE_TEST_SUITE_P(Kestry, SessionSources, ::testing::ValuesIn(kSessionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KestryCommand, SessionFileThatIsNoRegularFileIsRefused) {
  const ChildOutput result = show({"--session-file", dir.string()}, {});
  EXPECT_EQ(result.err, "kestry: session file " + dir.string() + " is not a regular file\n");
  EXPECT_EQ(result.status, 1);
  const ChildOutput missing = show({"--session-file", (dir / "none").string()}, {});
  EXPECT_EQ(missing.err, "kestry: cannot open session file " + (dir / "none").string() +
                             ": No such file or directory\n");
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(server.requests(), IsEmpty());
}

// A pseudo-terminal as standard input or output. As input: the session is asked for on standard
// error, read with echo off, and the terminal has its echo back afterwards, also when the prompt is
// interrupted.
class OnTerminal : public KestryCommand {
 public:
  OnTerminal(const OnTerminal&) = delete;
  OnTerminal& operator=(const OnTerminal&) = delete;

 protected:
  OnTerminal() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave, 0);
  }
  ~OnTerminal() override {
    close(slave);
    close(master);
  }

  // What the terminal echoed, without waiting for more.
  [[nodiscard]] std::string echoed() const {
    std::string text;
    const int flags = fcntl(master, F_GETFL);
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    fcntl(master, F_SETFL, flags);
    return text;
  }
  [[nodiscard]] bool echoIsOn() const {
    termios settings{};
    EXPECT_EQ(tcgetattr(slave, &settings), 0);
    return (settings.c_lflag & ECHO) != 0;
  }

  int master = -1;
  int slave = -1;
};

TEST_F(OnTerminal, AsksWithoutEcho) {
  server.serve(kBoardPath, Reply::json(kBoard));
  ASSERT_TRUE(echoIsOn());
  std::vector<std::string> args = kShow;
  args.insert(args.end(), {"--format", "tsv"});
  ChildProcess child(KESTRY_LOOPBACK_PATH, args, environment({}), {slave, ""});
  ASSERT_TRUE(child.waitForStderr("Session cookie: "));
  const std::string typed = std::string(kSession) + "\n";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  const ChildOutput result = child.wait();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out + result.err, Not(HasSubstr(kSession)));
  EXPECT_THAT(echoed(), Not(HasSubstr(kSession)));
  EXPECT_TRUE(echoIsOn());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].cookie, std::string("session=") + kSession);
}

TEST_F(OnTerminal, InterruptGivesTheEchoBack) {
  ChildProcess child(KESTRY_LOOPBACK_PATH, kShow, environment({}), {slave, ""});
  ASSERT_TRUE(child.waitForStderr("Session cookie: "));
  EXPECT_FALSE(echoIsOn());
  kill(child.pid(), SIGINT);
  const ChildOutput result = child.wait();
  EXPECT_EQ(result.status, 128 + SIGINT);
  EXPECT_TRUE(echoIsOn());
  EXPECT_THAT(server.requests(), IsEmpty());
}

TEST_F(OnTerminal, NothingTypedIsNoSession) {
  ChildProcess child(KESTRY_LOOPBACK_PATH, kShow, environment({}), {slave, ""});
  ASSERT_TRUE(child.waitForStderr("Session cookie: "));
  ASSERT_EQ(write(master, "\n", 1), 1);
  const ChildOutput result = child.wait();
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("kestry: no session given on the terminal\n"));
  EXPECT_THAT(server.requests(), IsEmpty());
}

// Standard output a terminal: auto colours the grid, unless NO_COLOR is set or TERM is dumb.
TEST_F(OnTerminal, AutoColoursOnATerminalOnly) {
  server.serve(kBoardPath, Reply::json(kBoard));
  struct Case {
    const char* variable;
    bool coloured;
  };
  for (const Case& c : {Case{"TERM=xterm", true}, Case{"NO_COLOR=1", false},
                        Case{"TERM=dumb", false}, Case{"NO_COLOR=", true}}) {
    ChildProcess child(KESTRY_LOOPBACK_PATH, kShow,
                       environment({std::string("KESTRY_SESSION=") + kSession, c.variable}),
                       {-1, ptsname(master)});
    const ChildOutput result = child.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string shown = echoed();
    EXPECT_THAT(shown, HasSubstr("Dee")) << c.variable;
    EXPECT_EQ(shown.find('\x1b') != std::string::npos, c.coloured) << c.variable;
  }
}

// --- Formats -------------------------------------------------------------------------------

std::vector<std::string> keysOf(const json::array& members) {
  std::vector<std::string> keys;
  for (const json::value& member : members) {
    keys.emplace_back(member.at("key").as_string());
  }
  return keys;
}

TEST_F(KestryCommand, JsonHoldsEveryField) {
  const ChildOutput result = show({"--format", "json"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  ASSERT_THAT(result.out, ::testing::EndsWith("}\n"));
  const json::value root = json::parse(result.out);
  EXPECT_EQ(root.at("board"), "4711");
  EXPECT_EQ(root.at("year"), 2021);
  EXPECT_EQ(root.at("owner_id"), 7);
  EXPECT_EQ(root.at("event"), "2021");
  EXPECT_THAT(std::string(root.at("fetched_at").as_string()),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  const json::array& members = root.at("members").as_array();
  EXPECT_EQ(keysOf(members), kLocalOrder);

  const json::object& ada = members.at(0).as_object();
  EXPECT_EQ(ada.size(), 12U);
  EXPECT_EQ(ada.at("rank"), 1);
  EXPECT_EQ(ada.at("key"), "11");
  EXPECT_EQ(ada.at("id"), 11);
  EXPECT_EQ(ada.at("name"), "Ada");
  EXPECT_EQ(ada.at("stars"), 5);
  EXPECT_EQ(ada.at("local_score"), 30);
  EXPECT_EQ(ada.at("global_score"), 2);
  EXPECT_EQ(ada.at("last_star_ts"), "1638680000");
  EXPECT_EQ(ada.at("last_star_at"), "2021-12-05T04:53:20Z");
  EXPECT_EQ(ada.at("days"), json::parse(R"({
      "1":{"1":{"at":"2021-12-01T05:00:00Z","index":12},"2":{"at":"2021-12-01T05:12:00Z","index":97}},
      "2":{"1":{"at":"2021-12-02T05:00:00Z","index":150},"2":{"at":"2021-12-02T05:10:00Z","index":160}},
      "3":{"1":{"at":"2021-12-05T04:53:20Z","index":400}}})"));
  // Nobody moved in the day before the fetch, years after the event; Ada's score is the one her
  // stars give (first on every one of them, 6 members: 5 * 6), Fay's is not.
  EXPECT_EQ(ada.at("rank_change"), 0);
  EXPECT_EQ(ada.at("local_score_computed"), 30);
  EXPECT_EQ(members.at(1).at("local_score_computed"), 4 + 4 + 4 + 5 + 6);

  // Names as sent, the tab escaped by JSON; the raw text of a last star sent as a string.
  EXPECT_EQ(members.at(3).at("name"), "Bo\tTab");
  EXPECT_EQ(members.at(3).at("rank"), 4);
  EXPECT_EQ(members.at(4).at("last_star_ts"), "1638700000");
  EXPECT_EQ(members.at(4).at("last_star_at"), "2021-12-05T10:26:40Z");
  EXPECT_EQ(members.at(4).at("days").at("12").at("2"),
            json::parse(R"({"at":"2021-12-05T10:26:40Z","index":501})"));
  const json::object& dee = members.at(5).as_object();
  EXPECT_EQ(dee.at("last_star_ts"), "0");
  EXPECT_TRUE(dee.at("last_star_at").is_null());
  EXPECT_EQ(dee.at("days"), json::object());
}

TEST_F(KestryCommand, SortByStars) {
  const ChildOutput result = show({"--format", "json", "--sort", "stars"});
  ASSERT_EQ(result.status, 0) << result.err;
  const json::value root = json::parse(result.out);
  const json::array& members = root.at("members").as_array();
  EXPECT_EQ(keysOf(members), kStarsOrder);
  for (std::size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(members.at(i).at("rank"), i + 1);
  }
}

TEST_F(KestryCommand, TsvExact) {
  const ChildOutput result = show({"--format", "tsv"});
  EXPECT_EQ(result.out,
            "rank\tlocal_score\tstars\tname\n"
            "1\t30\t5\tAda\n"
            "2\t30\t5\tFay\n"
            "3\t30\t5\tEve\n"
            "4\t30\t4\tBo\xEF\xBF\xBDTab\n"
            "5\t25\t6\tCy\n"
            "6\t0\t0\tDee\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

TEST_F(KestryCommand, TableWithoutColour) {
  // Standard output is a pipe, so auto means no colour; never is never.
  for (const char* color : {"auto", "never"}) {
    const ChildOutput result = show({"--color", color});
    EXPECT_EQ(tableRows(result.out), kShowTableServed) << color;
    EXPECT_EQ(result.status, 0);
  }
  EXPECT_EQ(tableRows(show({}).out), kShowTableServed);
}

TEST_F(KestryCommand, TableInColourWhenAskedEvenWithNoColor) {
  const std::vector<std::string> env = {std::string("KESTRY_SESSION=") + kSession, "NO_COLOR=1"};
  const ChildOutput result = show({"--color", "always"}, env);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr(kShowColouredLine));
  EXPECT_THAT(result.out,
              StartsWith("                          111\nRank Score Stars 123456789012 Name\n"));
}

TEST_F(KestryCommand, EmptyBoard) {
  server.serve(kBoardPath, Reply::json(R"({"owner_id":7,"event":"2021","members":{}})"));
  std::vector<std::string> args = kShow;
  const std::vector<std::string> env = {std::string("KESTRY_SESSION=") + kSession};
  EXPECT_EQ(tableRows(run(args, env).out), "Rank Score Stars Name\n");
  args.insert(args.end(), {"--format", "json"});
  const json::value root = json::parse(run(args, env).out);
  EXPECT_EQ(root.at("members"), json::array());
}

// Stars claimed for days the event does not have (26, 1000000) widen no grid and score
// nothing; JSON still has them, beside the calendar's days.
TEST_F(KestryCommand, GridHasOnlyTheCalendarsDays) {
  server.serve(kBoardPath, Reply::json(R"({"owner_id":7,"event":"2021","members":{
    "1":{"id":1,"name":"Far","stars":3,"local_score":1,"global_score":0,"last_star_ts":1638334800,
      "completion_day_level":{"3":{"1":{"get_star_ts":1638507600,"star_index":1}},
                              "26":{"1":{"get_star_ts":1640494800,"star_index":2}},
                              "1000000":{"1":{"get_star_ts":1638334800,"star_index":3}}}}}})"));
  std::vector<std::string> args = kShow;
  const std::vector<std::string> env = {std::string("KESTRY_SESSION=") + kSession};
  const ChildOutput table = run(args, env);
  EXPECT_EQ(tableRows(table.out), "Rank Score Stars 123 Name\n   1     1     3 ..+ Far\n");
  args.insert(args.end(), {"--format", "json"});
  const json::value root = json::parse(run(args, env).out);
  EXPECT_EQ(root.at("days"), 25);
  EXPECT_EQ(root.at("first_opening"), "2021-12-01T05:00:00Z");
  const json::value& far = root.at("members").at(0);
  EXPECT_TRUE(far.at("days").as_object().contains("1000000"));
  EXPECT_EQ(far.at("local_score_computed"), 1);
}

// --- One day, and the board as it stood ----------------------------------------------------------

// The clock of the command moved to `instant`, so that a run sees that time as now.
std::string clockAt(std::int64_t instant) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return "KESTRY_TEST_CLOCK_OFFSET=" + std::to_string(instant - now.time_since_epoch().count());
}

const std::string kSessionVariable = std::string("KESTRY_SESSION=") + kSession;

TEST_F(KestryCommand, DayTableTsvAndJson) {
  // Day 1: everyone but Dee has both parts, in key-independent order of time.
  const ChildOutput table = show({"--day", "1"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.err, "");
  EXPECT_EQ(tableRows(table.out),
            "Pos  Part 1  Part 2   Delta Points Name\n"
            "  1 0:00:00 0:12:00 0:12:00     12 Ada\n"
            "  2 0:01:40 0:13:20 0:11:40     10 Eve\n"
            "  3 0:02:30 0:14:10 0:11:40      8 Fay\n"
            "  4 0:03:20 0:15:00 0:11:40      6 Bo\xEF\xBF\xBDTab\n"
            "  5 0:20:00 0:21:40 0:01:40      4 Cy\n"
            "Without a star on day 1: 1 member\n");
  // By delta: Cy's 100 s first, the three of 700 s in the day's order, Ada's 720 s last.
  EXPECT_EQ(show({"--day", "1", "--sort", "delta", "--format", "tsv"}).out,
            "pos\tpart1\tpart2\tdelta\tpoints\tname\n"
            "1\t1200\t1300\t100\t4\tCy\n"
            "2\t100\t800\t700\t10\tEve\n"
            "3\t150\t850\t700\t8\tFay\n"
            "4\t200\t900\t700\t6\tBo\xEF\xBF\xBDTab\n"
            "5\t0\t720\t720\t12\tAda\n");

  const ChildOutput day3 = show({"--day", "3", "--format", "json"});
  ASSERT_EQ(day3.status, 0) << day3.err;
  const json::value root = json::parse(day3.out);
  EXPECT_EQ(root.at("board"), "4711");
  EXPECT_EQ(root.at("year"), 2021);
  EXPECT_EQ(root.at("day"), 3);
  EXPECT_EQ(root.at("opens_at"), "2021-12-03T05:00:00Z");
  EXPECT_TRUE(root.at("fetched_at").is_string());
  EXPECT_FALSE(root.as_object().contains("at"));
  // Ada claimed day 3's part 1 days late, Eve 100 s after her and then part 2 as well.
  EXPECT_EQ(root.at("members"), json::parse(R"([
    {"position": 1, "key": "15", "id": 15, "name": "Eve", "points": 11,
     "part1": {"at": "2021-12-05T04:55:00Z", "elapsed": 172500, "position": 2, "points": 5},
     "part2": {"at": "2021-12-05T07:40:00Z", "elapsed": 182400, "position": 1, "points": 6},
     "delta": 9900},
    {"position": 2, "key": "11", "id": 11, "name": "Ada", "points": 6,
     "part1": {"at": "2021-12-05T04:53:20Z", "elapsed": 172400, "position": 1, "points": 6},
     "part2": null, "delta": null}])"));
}

TEST_F(KestryCommand, LatestDayIsTheLastOpenedByTheCommandsClock) {
  // 2021-12-03T04:50:00Z: day 3 opens ten minutes later, so day 2 is the latest. The margin is
  // for the child's start: its clock runs on from the moment the test sets it.
  const ChildOutput early =
      show({"--day", "latest", "--format", "json"}, {kSessionVariable, clockAt(1638507000)});
  ASSERT_EQ(early.status, 0) << early.err;
  EXPECT_EQ(json::parse(early.out).at("day"), 2);
  // Long after the event: day 25, on which nobody has a star.
  EXPECT_EQ(tableRows(show({"--day", "latest"}).out),
            "Pos Part 1 Part 2 Delta Points Name\n"
            "Without a star on day 25: 6 members\n");
  // Before the first day opened there is none; nothing is asked of the service.
  const std::size_t asked = server.requests().size();
  const ChildOutput before = run({"show", "--board", "4711", "--year", "2021", "--day", "latest"},
                                 {kSessionVariable, clockAt(1638334200)});
  EXPECT_EQ(before.status, 1);
  EXPECT_EQ(before.err, "kestry: --day latest: no day of the 2021 event has opened yet\n");
  EXPECT_EQ(before.out, "");
  EXPECT_EQ(server.requests().size(), asked);
}

// 2021-12-05T10:30:00Z: every star of the board is in; a day earlier Ada, Fay, Eve, Bo and Cy
// stood in that order, before Eve's day 3, Cy's day 12 and the rest.
constexpr std::int64_t kFifthAtHalfPastTen = 1638700200;

TEST_F(KestryCommand, BoardAsItStoodWithRankChanges) {
  const ChildOutput table = show({"--at", "2021-12-05T10:30:00Z"});
  ASSERT_EQ(table.status, 0) << table.err;
  // Scores are those the stars give then, so none is marked.
  EXPECT_EQ(tableRows(table.out),
            "                              111\n"
            "Rank 24h Score Stars 123456789012 Name\n"
            "   1        30     5 **+......... Ada\n"
            "   2  +1    26     5 *+*......... Eve\n"
            "   3  -1    23     5 **.+........ Fay\n"
            "   4  +1    22     6 **.........* Cy\n"
            "   5  -1    12     4 **.......... Bo\xEF\xBF\xBDTab\n"
            "   6         0     0 ............ Dee\n");

  // A day earlier, in an offset of its own: only the stars up to then.
  const ChildOutput json = show({"--at", "2021-12-04T11:30:00+01:00", "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const json::value root = json::parse(json.out);
  EXPECT_EQ(root.at("at"), "2021-12-04T10:30:00Z");
  const json::array& members = root.at("members").as_array();
  EXPECT_EQ(keysOf(members), (std::vector<std::string>{"11", "10", "15", "12", "13", "14"}));
  const json::object& eve = members.at(2).as_object();
  EXPECT_EQ(eve.at("stars"), 3);
  EXPECT_EQ(eve.at("local_score"), 15);
  EXPECT_EQ(eve.at("local_score_computed"), 15);
  EXPECT_EQ(eve.at("last_star_ts"), "1638421300");
  EXPECT_EQ(eve.at("days"), json::parse(R"({
      "1":{"1":{"at":"2021-12-01T05:01:40Z","index":13},"2":{"at":"2021-12-01T05:13:20Z","index":98}},
      "2":{"1":{"at":"2021-12-02T05:01:40Z","index":151}}})"));
  // Before any star, everyone is level and goes by key.
  const json::value none =
      json::parse(show({"--at", "2021-11-30T00:00:00Z", "--format", "json"}).out);
  EXPECT_EQ(keysOf(none.at("members").as_array()),
            (std::vector<std::string>{"10", "11", "12", "13", "14", "15"}));
  EXPECT_EQ(none.at("members").at(0).at("stars"), 0);
  EXPECT_EQ(none.at("members").at(0).at("days"), json::object());

  // One day as it stood: day 3 at 05:00 on the 5th had Ada's part 1 alone.
  const json::value day3 =
      json::parse(show({"--at", "2021-12-05T04:54:00Z", "--day", "3", "--format", "json"}).out);
  EXPECT_EQ(day3.at("at"), "2021-12-05T04:54:00Z");
  ASSERT_EQ(day3.at("members").as_array().size(), 1U);
  EXPECT_EQ(day3.at("members").at(0).at("key"), "11");
}

TEST_F(KestryCommand, BoardAsFetchedKeepsTheServicesScoresBesideTheComputed) {
  // Fetched at half past ten on the 5th: the rank change is over the day before that.
  const ChildOutput result =
      show({"--format", "json"}, {kSessionVariable, clockAt(kFifthAtHalfPastTen)});
  ASSERT_EQ(result.status, 0) << result.err;
  const json::value root = json::parse(result.out);
  EXPECT_FALSE(root.as_object().contains("at"));
  const json::array& members = root.at("members").as_array();
  EXPECT_EQ(keysOf(members), kLocalOrder);  // the service's order, as ever
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> computed;
  for (const json::value& member : members) {
    computed[std::string(member.at("key").as_string())] = {
        member.at("local_score_computed").as_int64(), member.at("rank_change").as_int64()};
    EXPECT_EQ(member.at("local_score"), member.at("key") == "13"   ? 25
                                        : member.at("key") == "14" ? 0
                                                                   : 30);
  }
  EXPECT_EQ(computed,
            (std::map<std::string, std::pair<std::int64_t, std::int64_t>>{{"11", {30, 0}},
                                                                          {"15", {26, 1}},
                                                                          {"10", {23, -1}},
                                                                          {"13", {22, 1}},
                                                                          {"12", {12, -1}},
                                                                          {"14", {0, 0}}}));
  const ChildOutput table = show({}, {kSessionVariable, clockAt(kFifthAtHalfPastTen)});
  EXPECT_THAT(table.out, HasSubstr("Rank 24h Score Stars 123456789012 Name\n"
                                   "   1        30     5 **+......... Ada\n"
                                   "   2  -1   *30     5 **.+........ Fay\n"));
  EXPECT_THAT(tableRows(table.out),
              ::testing::EndsWith("\n* not the score the stars give (the service may "
                                  "have voided a day or lost members)\n"));
}

// --- The event's calendar ---------------------------------------------------------------------

constexpr std::int64_t kDayLength = 86400;

// December `day` of `year`, `hour`:00 UTC.
std::int64_t december(std::int64_t year, std::int64_t day, std::int64_t hour) {
  const std::chrono::sys_days date{std::chrono::year(static_cast<int>(year)) /
                                   std::chrono::December /
                                   std::chrono::day(static_cast<unsigned>(day))};
  return date.time_since_epoch().count() * kDayLength + hour * 3600;
}

// A board of `year` whose three members have both parts of every day from 1 to `days`, Ada
// first, then Bob, then Cy, with the scores that gives; and, when `claimed` is given, Ada a part
// 1 of that day too (a day the event may not have, which scores nothing). `top` goes at the top
// level of the body, e.g. R"("num_days": 25,)".
std::string calendarBoard(std::int64_t year, std::int64_t days, std::optional<std::int64_t> claimed,
                          const std::string& top = "") {
  json::object members;
  const std::vector<std::string> names = {"Ada", "Bob", "Cy"};
  for (std::size_t m = 0; m < names.size(); ++m) {
    json::object levels;
    std::int64_t stars = 0;
    std::int64_t last = 0;
    const auto star = [&](std::int64_t day, int part) {
      last = december(year, day, 5) + static_cast<std::int64_t>(m) * 60 + std::int64_t{part} * 600;
      levels[std::to_string(day)].emplace_object()[std::to_string(part)] = {
          {"get_star_ts", last}, {"star_index", day * 10 + part}};
      ++stars;
    };
    for (std::int64_t day = 1; day <= days; ++day) {
      star(day, 1);
      levels[std::to_string(day)].as_object()["2"] = {
          {"get_star_ts", december(year, day, 5) + static_cast<std::int64_t>(m) * 60 + 1200},
          {"star_index", day * 10 + 2}};
      ++stars;
    }
    if (claimed && m == 0) star(*claimed, 1);
    const auto id = static_cast<std::int64_t>(m) + 1;
    const std::int64_t score = (3 - static_cast<std::int64_t>(m)) * 2 * days;
    members[std::to_string(id)] = {{"id", id},
                                   {"name", names[m]},
                                   {"stars", stars},
                                   {"local_score", score},
                                   {"global_score", 0},
                                   {"last_star_ts", last},
                                   {"completion_day_level", std::move(levels)}};
  }
  std::string body = json::serialize(json::object{{"members", std::move(members)}});
  body.insert(1, R"("owner_id": 1, "event": ")" + std::to_string(year) + R"(", )" + top);
  return body;
}

std::string boardPath(std::int64_t year) {
  std::string path = kBoardPath;
  path.replace(1, 4, std::to_string(year));  // no concatenation, in which g++ 12 sees an overlap
  return path;
}

// The head of a table with scores and stars of up to five digits, and `days` days.
std::string gridHead(std::int64_t days) {
  std::string tens(17, ' ');
  std::string ones = "Rank Score Stars ";
  for (std::int64_t day = 1; day <= days; ++day) {
    tens += day < 10 ? ' ' : static_cast<char>('0' + day / 10);
    ones += static_cast<char>('0' + day % 10);
  }
  return (days >= 10 ? tens + "\n" : "") + ones + " Name\n";
}

// December 21, 2026, the event of 2026 over: its last day is 12, its grid 12 days wide (Ada's
// star claimed on day 13 shows on none), and day 13 is none of its days. Run without --year:
// in December the event is this year's.
TEST_F(KestryCommand, EventOf2026HasTwelveDays) {
  server.serve(boardPath(2026), Reply::json(calendarBoard(2026, 12, 13)));
  const std::vector<std::string> env = {kSessionVariable, clockAt(december(2026, 21, 3))};
  const std::vector<std::string> show = {"show", "--board", "4711"};
  const auto with = [&show](std::vector<std::string> more) {
    more.insert(more.begin(), show.begin(), show.end());
    return more;
  };
  const ChildOutput latest = run(with({"--day", "latest", "--format", "json"}), env);
  ASSERT_EQ(latest.status, 0) << latest.err;
  const json::value day = json::parse(latest.out);
  EXPECT_EQ(day.at("year"), 2026);
  EXPECT_EQ(day.at("day"), 12);
  EXPECT_EQ(day.at("opens_at"), "2026-12-12T05:00:00Z");
  EXPECT_EQ(day.at("members").as_array().size(), 3U);

  const ChildOutput table = run(show, env);
  EXPECT_EQ(tableRows(table.out), gridHead(12) +
                                      "   1    72    25 ************ Ada\n"
                                      "   2    48    24 ************ Bob\n"
                                      "   3    24    24 ************ Cy\n");

  const ChildOutput board = run(with({"--format", "json"}), env);
  EXPECT_EQ(json::parse(board.out).at("days"), 12);
  EXPECT_EQ(json::parse(board.out).at("first_opening"), "2026-12-01T05:00:00Z");

  for (const char* outside : {"13", "25"}) {
    const ChildOutput refused = run(with({"--day", outside}), env);
    EXPECT_EQ(refused.status, 2) << outside;
    EXPECT_EQ(refused.err, "kestry: --day: the event of 2026 has days 1 to 12\n") << outside;
    EXPECT_EQ(refused.out, "") << outside;
  }
  // A day no calendar has is refused before anything is asked, with the year's range.
  const std::size_t asked = server.requests().size();
  for (const char* plainlyNot : {"0", "32", "99"}) {
    const ChildOutput refused = run(with({"--day", plainlyNot}), env);
    EXPECT_EQ(refused.status, 2) << plainlyNot;
    EXPECT_EQ(refused.err, "kestry: --day: the event of 2026 has days 1 to 12\n") << plainlyNot;
  }
  const ChildOutput word = run(with({"--day", "twelve"}), env);
  EXPECT_EQ(word.status, 2);
  EXPECT_EQ(word.err, "kestry: --day must be a day from 1 to 12, or latest; not twelve\n");
  EXPECT_EQ(server.requests().size(), asked);
}

// December 21, 2024: the event of 2024 has 25 days, and day 21 is its latest.
TEST_F(KestryCommand, EventOf2024HasTwentyFiveDays) {
  server.serve(boardPath(2024), Reply::json(calendarBoard(2024, 21, 26)));
  const std::vector<std::string> env = {kSessionVariable, clockAt(december(2024, 21, 10))};
  const ChildOutput latest =
      run({"show", "--board", "4711", "--day", "latest", "--format", "json"}, env);
  ASSERT_EQ(latest.status, 0) << latest.err;
  EXPECT_EQ(json::parse(latest.out).at("year"), 2024);
  EXPECT_EQ(json::parse(latest.out).at("day"), 21);
  const ChildOutput table = run({"show", "--board", "4711"}, env);
  EXPECT_THAT(table.out,
              StartsWith(gridHead(21) + "   1   126    43 " + std::string(21, '*') + " Ada\n"));
  const ChildOutput future = run({"show", "--board", "4711", "--day", "25"}, env);
  EXPECT_EQ(future.status, 0) << future.err;
  EXPECT_THAT(tableRows(future.out),
              ::testing::EndsWith("Day 25 opens at 2024-12-25 05:00:00 UTC\n"));
  EXPECT_EQ(run({"show", "--board", "4711", "--day", "26"}, env).err,
            "kestry: --day: the event of 2024 has days 1 to 25\n");
}

// December 5, 2026, 10:00: day 5 is the latest; days 6 to 12 have not opened, and say so
// rather than count everyone as having missed them.
TEST_F(KestryCommand, DaysNotYetOpenedSaySo) {
  server.serve(boardPath(2026), Reply::json(calendarBoard(2026, 5, std::nullopt)));
  const std::vector<std::string> env = {kSessionVariable, clockAt(december(2026, 5, 10))};
  const std::vector<std::string> show = {"show", "--board", "4711", "--year", "2026"};
  auto args = show;
  args.insert(args.end(), {"--day", "latest", "--format", "json"});
  EXPECT_EQ(json::parse(run(args, env).out).at("day"), 5);
  EXPECT_EQ(tableRows(run(show, env).out), gridHead(5) +
                                               "   1    30    10 ***** Ada\n"
                                               "   2    20    10 ***** Bob\n"
                                               "   3    10    10 ***** Cy\n");
  for (std::int64_t day = 6; day <= 12; ++day) {
    args = show;
    args.insert(args.end(), {"--day", std::to_string(day)});
    const ChildOutput notYet = run(args, env);
    EXPECT_EQ(notYet.status, 0) << notYet.err;
    std::string wanted = "Pos Part 1 Part 2 Delta Points Name\nDay ";
    wanted += std::to_string(day);
    wanted += " opens at 2026-12-";
    wanted += day < 10 ? "0" : "";
    wanted += std::to_string(day);
    wanted += " 05:00:00 UTC\n";
    EXPECT_EQ(tableRows(notYet.out), wanted);
  }
  args = show;
  args.insert(args.end(), {"--day", "5"});
  EXPECT_THAT(tableRows(run(args, env).out),
              ::testing::EndsWith("Without a star on day 5: 0 members\n"));
}

// The board's own calendar wins over the year's, for --day and the grid alike: 25 days in
// 2026 reach day 20, and 12 days in 2021 refuse day 13 once the board is read.
TEST_F(KestryCommand, BoardsOwnCountOfDaysWins) {
  server.serve(boardPath(2026),
               Reply::json(calendarBoard(2026, 20, std::nullopt, R"("num_days": 25, )")));
  server.serve(kBoardPath, Reply::json(calendarBoard(
                               2021, 12, 13, R"("num_days": 12, "day1_ts": 1638334800, )")));
  const std::vector<std::string> env = {kSessionVariable, clockAt(december(2026, 21, 10))};
  const ChildOutput latest = run(
      {"show", "--board", "4711", "--year", "2026", "--day", "latest", "--format", "json"}, env);
  ASSERT_EQ(latest.status, 0) << latest.err;
  EXPECT_EQ(json::parse(latest.out).at("day"), 21);
  const ChildOutput day20 =
      run({"show", "--board", "4711", "--year", "2026", "--day", "20", "--format", "tsv"}, env);
  EXPECT_EQ(day20.status, 0) << day20.err;
  EXPECT_THAT(day20.out, HasSubstr("\n1\t600\t1200\t600\t6\tAda\n"));
  EXPECT_THAT(run({"show", "--board", "4711", "--year", "2026"}, env).out,
              StartsWith(gridHead(20)));

  const ChildOutput twelve = run({"show", "--board", "4711", "--year", "2021", "--day", "13"}, env);
  EXPECT_EQ(twelve.status, 2);
  EXPECT_EQ(twelve.err, "kestry: --day: the event of 2021 has days 1 to 12\n");
  EXPECT_THAT(run({"show", "--board", "4711", "--year", "2021"}, env).out,
              StartsWith(gridHead(12)));
}

// From January to November a run takes the event of the year before.
TEST_F(KestryCommand, DefaultYearIsTheEventOfTheRunsTime) {
  server.serve(boardPath(2026), Reply::json(calendarBoard(2026, 12, std::nullopt)));
  const std::int64_t march = december(2026, 1, 12) + 104 * kDayLength;  // 2027-03-15
  const ChildOutput result =
      run({"show", "--board", "4711", "--format", "json"}, {kSessionVariable, clockAt(march)});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(json::parse(result.out).at("year"), 2026);
  EXPECT_EQ(server.requests().back().target, boardPath(2026));
}

TEST_F(KestryCommand, AnonymousMembersByTheirId) {
  server.serve(kBoardPath, Reply::json(R"({"owner_id":7,"event":"2021","members":{
    "9":{"id":9,"name":null,"stars":1,"local_score":1,"global_score":0,"last_star_ts":1638334800,
      "completion_day_level":{"1":{"1":{"get_star_ts":1638334800,"star_index":1}}}}}})"));
  std::vector<std::string> args = kShow;
  EXPECT_THAT(run(args, {kSessionVariable}).out, HasSubstr(" + (anonymous user #9)\n"));
  args.insert(args.end(), {"--day", "1", "--format", "tsv"});
  EXPECT_EQ(run(args, {kSessionVariable}).out,
            "pos\tpart1\tpart2\tdelta\tpoints\tname\n1\t0\t\t\t1\t(anonymous user #9)\n");
  args.back() = "json";
  EXPECT_EQ(json::parse(run(args, {kSessionVariable}).out).at("members").at(0).at("name"), "");
}

// --- Failures ------------------------------------------------------------------------------

// The next step on a line of its own, so that the first is what cmd says too.
const std::string kSessionRefused =
    "kestry: Invalid Session Cookie\n"
    "kestry: copy the session cookie again from a logged-in browser into the session file\n";

TEST_F(KestryCommand, ExpiredSessionSaysWhatToDo) {
  server.serve(kBoardPath, Reply::html("<html><body>log in</body></html>"));
  const ChildOutput result = run(kShow, {std::string("KESTRY_SESSION=") + kSession});
  EXPECT_EQ(result.err, kSessionRefused);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 1);
}

// What the service's final answer was decides the line, by its status and body, directly or
// after a redirect: a page in a 2xx answer is a refused session; any other status without a
// board names that status and the board, with the decoder's text only under --verbose; a board is
// shown whatever the status. Each row asks for a board of its own, so that none is held back by
// another's request.
TEST_F(KestryCommand, TheServicesAnswerDecidesTheLine) {
  const std::string page = "<html><body>Service Unavailable</body></html>";
  struct Case {
    std::string name;
    Reply reply;
    std::optional<Reply> redirected;  // what a redirect of `reply` leads to
    std::vector<std::string> more;
    std::string err;  // with the board's id for %
    int status;
  };
  Reply slowDown = Reply::text("slow down", 429);
  slowDown.headers.emplace_back("Retry-After", "3600");
  const std::string unavailable =
      "kestry: the service answered HTTP 503 Service Unavailable for board % (2021); it is tried "
      "again after 15 minutes";
  const std::string notFound =
      "kestry: the service answered HTTP 404 Not Found for board % (2021); it is tried again "
      "after 15 minutes\n";
  const Case cases[] = {
      {"503 with a page", Reply::html(page, 503), {}, {}, unavailable + "\n", 1},
      {"503 with a page, verbose",
       Reply::html(page, 503),
       {},
       {"--verbose"},
       unavailable + " (its body: invalid character '<' looking for beginning of value)\n",
       1},
      {"404 with a text", Reply::text("error code: 404", 404), {}, {}, notFound, 1},
      {"404 with a text, verbose",
       Reply::text("error code: 404", 404),
       {},
       {"--verbose"},
       "kestry: the service answered HTTP 404 Not Found for board % (2021); it is tried again "
       "after 15 minutes (its body: invalid character 'e' looking for beginning of value)\n",
       1},
      {"500 with a text",
       Reply::text("oops", 500),
       {},
       {},
       "kestry: the service answered HTTP 500 Internal Server Error for board % (2021); it is "
       "tried again after 15 minutes\n",
       1},
      {"429 asking for an hour",
       slowDown,
       {},
       {},
       "kestry: the service answered HTTP 429 Too Many Requests for board % (2021); it is tried "
       "again after 60 minutes\n",
       1},
      {"a redirect to a text with 404",
       Reply::redirect(302, "/elsewhere"),
       Reply::text("error code: 404", 404),
       {},
       notFound,
       1},
      {"200 with a page", Reply::html(page), {}, {}, kSessionRefused, 1},
      {"a redirect to a login page",
       Reply::redirect(302, "/elsewhere"),
       Reply::html(page),
       {},
       kSessionRefused,
       1},
      {"404 with a board", Reply::json(kBoard, 404), {}, {}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string board = std::to_string(5000 + (&c - cases));
    server.serve("/2021/leaderboard/private/view/" + board + ".json", c.reply);
    if (c.redirected) server.serve("/elsewhere", *c.redirected);
    std::vector<std::string> args = {"show", "--board", board, "--year", "2021", "--format", "tsv"};
    args.insert(args.end(), c.more.begin(), c.more.end());

    const ChildOutput result = run(args, {kSessionVariable});

    std::string err = c.err;
    if (const std::size_t at = err.find('%'); at != std::string::npos) err.replace(at, 1, board);
    EXPECT_EQ(result.err, err);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out.empty(), c.status != 0);
  }
}

// A full disk or a reader gone: said so, not a silent death by SIGPIPE.
TEST_F(KestryCommand, FailedWriteIsReported) {
  server.serve(kBoardPath, Reply::json(kBoard));
  const std::vector<std::string> env = {std::string("KESTRY_SESSION=") + kSession};
  const ChildOutput full = run(kShow, env, {-1, "/dev/full"});
  EXPECT_EQ(full.err, "kestry: writing the output: No space left on device\n");
  EXPECT_EQ(full.status, 1);

  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  close(ends[0]);
  const ChildOutput closed = run(kShow, env, {-1, "", ends[1]});
  close(ends[1]);
  EXPECT_EQ(closed.err, "kestry: writing the output: Broken pipe\n");
  EXPECT_EQ(closed.status, 1);
}

// Under a table, when the board was fetched: a later run within the 15 minutes is shown the
// board the disk cache kept, and told how old it is. TSV and JSON have fetched_at instead. An
// --at after the fetch says, in every format, that later stars are not known.
TEST_F(KestryCommand, TableSaysWhenTheBoardWasFetched) {
  const std::int64_t fetched = december(2026, 21, 1) + std::int64_t{8} * 60;  // 01:08 UTC
  server.serve(boardPath(2026), Reply::json(calendarBoard(2026, 12, {})));
  const std::vector<std::string> show = {"show", "--board", "4711", "--year", "2026"};
  const ChildOutput first = run(show, {kSessionVariable, clockAt(fetched)});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.out, ::testing::EndsWith(" Cy\nfetched 01:08 UTC, just now\n"));
  const std::string notKnown =
      "kestry: --at: the board was fetched at 01:08 UTC; stars earned after that are not known\n";
  struct Case {
    std::int64_t minutesLater;
    std::vector<std::string> more;
    std::string lastLine;  // empty: none of that kind
    std::string err;
  };
  const Case cases[] = {
      {12, {}, "fetched 01:08 UTC, 12 minutes ago\n", ""},
      {1, {"--day", "3"}, "fetched 01:08 UTC, 1 minute ago\n", ""},
      {14, {"--at", "2026-12-21T01:20:00Z"}, "fetched 01:08 UTC, 14 minutes ago\n", notKnown},
      {5, {"--at", "2026-12-21T01:08:00Z"}, "fetched 01:08 UTC, 5 minutes ago\n", ""},
      {5, {"--at", "2026-12-20T01:08:00Z", "--day", "3"}, "fetched 01:08 UTC, 5 minutes ago\n", ""},
      {5, {"--format", "tsv", "--at", "2026-12-22T00:00:00Z"}, "", notKnown},
      {5, {"--format", "json"}, "", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = show;
    args.insert(args.end(), c.more.begin(), c.more.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    // Half a minute into the minute: the first run's clock ran on while it started and fetched.
    const ChildOutput later =
        run(args, {kSessionVariable, clockAt(fetched + c.minutesLater * 60 + 30)});
    EXPECT_EQ(later.status, 0);
    EXPECT_EQ(later.err, c.err);
    if (c.lastLine.empty()) {
      EXPECT_THAT(later.out, Not(HasSubstr("fetched ")));
    } else {
      EXPECT_THAT(later.out, ::testing::EndsWith("\n" + c.lastLine));
    }
  }
  EXPECT_EQ(server.requests().size(), 1U);
}

// A year no event has is a usage error naming the years there are, up to the event of the
// command's own time (in March, the December before); one that has is asked for.
TEST_F(KestryCommand, YearOutsideTheEventsNamesTheirRange) {
  const std::int64_t inDecember = december(2026, 21, 12);
  const std::int64_t inMarch = inDecember + 84 * kDayLength;  // 2027-03-15
  struct Case {
    std::string year;
    std::int64_t at;
    std::string err;  // empty: asked for
  };
  const std::string upTo2026 = "kestry: --year: the events run from 2015 to 2026\n";
  const Case cases[] = {
      {"2014", inDecember, upTo2026}, {"2027", inDecember, upTo2026},
      {"2031", inDecember, upTo2026}, {"2027", inMarch, upTo2026},
      {"0", inDecember, upTo2026},    {"2015", inDecember, ""},
      {"2026", inMarch, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.year + " at " + std::to_string(c.at));
    const std::size_t asked = server.requests().size();
    const std::int64_t year = std::stoll(c.year);
    if (c.err.empty()) server.serve(boardPath(year), Reply::json(calendarBoard(year, 12, {})));
    const ChildOutput result = run({"show", "--board", "4711", "--year", c.year, "--format", "tsv"},
                                   {kSessionVariable, clockAt(c.at)});
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.err.empty() ? 0 : 2);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), asked + (c.err.empty() ? 1 : 0));
    if (c.err.empty()) {
      EXPECT_EQ(requests.back().target, boardPath(year));
    }
  }
}

// --board takes the address of the board's page, or of its JSON, as well as its id; any other
// value with a '/' is refused, naming the forms taken, before anything is asked.
TEST_F(KestryCommand, BoardFromItsAddress) {
  server.serve(kBoardPath, Reply::json(kBoard));
  for (const std::string board : {"https://board.test/2021/leaderboard/private/view/4711",
                                  "https://board.test/2021/leaderboard/private/view/4711.json",
                                  "https://elsewhere.example/2021/4711"}) {
    SCOPED_TRACE(board);
    const ChildOutput result =
        run({"show", "--board", board, "--year", "2021", "--format", "tsv"}, {kSessionVariable});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, StartsWith("rank\t"));
  }
  for (const auto& request : server.requests()) EXPECT_EQ(request.target, kBoardPath);
  const std::size_t asked = server.requests().size();
  EXPECT_EQ(asked, 1U);  // the others came from the disk cache: the same board

  for (const std::string board :
       {"2021/4711", "../4711", "https://board.test/2021/leaderboard/private/view/",
        "https://board.test/leaderboard/private/view/4711",
        "http://board.test/2021/leaderboard/private/view/4711",
        "https://board.test/2021/leaderboard/private/view/4711?order=stars",
        "https://board.test/2021/leaderboard/private/view/47x1", "https:///2021/4711"}) {
    SCOPED_TRACE(board);
    const ChildOutput result =
        run({"show", "--board", board, "--year", "2021"}, {kSessionVariable});
    EXPECT_EQ(result.err,
              "kestry: --board takes the board's ID or the address of its page, "
              "https://HOST/YEAR/.../ID or .../ID.json; not " +
                  board + "\n");
    EXPECT_EQ(result.status, 2);
  }
  EXPECT_EQ(server.requests().size(), asked);
}

// A cache directory others may write to is refused with the command that mends it; nothing is
// asked meanwhile.
TEST_F(KestryCommand, SharedCacheDirectoryNamesTheChmod) {
  const fs::path cache = dir / "cache" / "kestry";
  fs::create_directories(cache);
  for (const mode_t mode : {0770, 0702}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(cache.c_str(), mode), 0);
    const ChildOutput result = show();
    EXPECT_EQ(result.err, "kestry: Cache directory " + cache.string() +
                              " can be written by group or others; chmod 700 " + cache.string() +
                              "\n");
    EXPECT_EQ(result.status, 1);
  }
  EXPECT_THAT(server.requests(), IsEmpty());
  ASSERT_EQ(chmod(cache.c_str(), 0750), 0);  // readable is no matter
  EXPECT_EQ(show({"--format", "tsv"}).status, 0);
}

// --- The disk cache ------------------------------------------------------------------------

// Two runs, two processes: the second is served from the cache directory.
// Whether process `pid` has `file` open.
bool hasOpen(pid_t pid, const fs::path& file) {
  std::error_code error;
  for (const fs::directory_entry& fd :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (fs::read_symlink(fd.path(), error) == file) {
      return true;
    }
  }
  return false;
}

// The first run's request is held until both runs have the cache's lock file open: one holds the
// lock for its request, so the other is waiting for it. The second then finds the board the
// first stored.
TEST_F(KestryCommand, TwoRunsStartingTogetherSendOneRequest) {
  const fs::path lock = dir / "cache" / "kestry" / "4711-2021.lock";
  std::atomic<bool> overlapped{false};
  std::atomic<pid_t> firstPid{-1};
  std::atomic<pid_t> secondPid{-1};
  const auto bothHaveItOpen = [&] {
    return hasOpen(firstPid.load(), lock) && hasOpen(secondPid.load(), lock);
  };
  server.serve(kBoardPath, Reply::json(kBoard).heldWhile([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!bothHaveItOpen() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling, not ageing
    }
    overlapped = bothHaveItOpen();
  }));
  std::vector<std::string> args = kShow;
  args.insert(args.end(), {"--format", "tsv"});
  const std::vector<std::string> env = environment({std::string("KESTRY_SESSION=") + kSession});
  ChildProcess first(KESTRY_LOOPBACK_PATH, args, env);
  firstPid = first.pid();
  ChildProcess second(KESTRY_LOOPBACK_PATH, args, env);
  secondPid = second.pid();
  const ChildOutput one = first.wait();
  const ChildOutput two = second.wait();

  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(one.out, two.out);
  EXPECT_EQ(server.requests().size(), 1U);
  EXPECT_TRUE(overlapped);
}

// The session's bytes are in no file of the cache directory, whatever ran.
void expectNoSessionIn(const fs::path& cache, const std::vector<std::string>& sessions) {
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(cache)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (const std::string& session : sessions) {
      EXPECT_THAT(content, Not(HasSubstr(session))) << entry.path();
    }
  }
}

// Seconds since midnight of an "hh:mm:ss" text.
int secondsOf(const std::string& clock) {
  return std::stoi(clock.substr(0, 2)) * 3600 + std::stoi(clock.substr(3, 2)) * 60 +
         std::stoi(clock.substr(6, 2));
}

constexpr const char* kOtherSession = "07h3r-5e55i0n-n07-5h0wn-3a9d";

// A request the service answered holds the next one of its session back, and the refusal says
// what it follows; the session copied again asks at once. The key of the fingerprints is the
// owner's alone, and no file holds either session.
TEST_F(KestryCommand, AnsweredRequestHoldsItsSessionBackAndSaysWhatCame) {
  const Reply missing = Reply::text("error code: 404", 404);
  server.serve(kBoardPath, missing);
  ASSERT_EQ(run(kShow, {kSessionVariable}).status, 1);
  server.serve(kBoardPath, Reply::json(kBoard));

  const ChildOutput held = run(kShow, {kSessionVariable});

  ASSERT_THAT(held.err,
              MatchesRegex("kestry: the service was asked at [0-9]{2}:[0-9]{2}:[0-9]{2} UTC and "
                           "answered HTTP 404 Not Found for board 4711 \\(2021\\); the next "
                           "request is allowed at [0-9]{2}:[0-9]{2}:[0-9]{2} UTC\n"));
  const auto clockAfter = [&held](std::string_view words) {
    return held.err.substr(held.err.find(words) + words.size(), 8);
  };
  // 15 minutes on, the later instant rounded up to the second.
  const int apart =
      (secondsOf(clockAfter("allowed at ")) - secondsOf(clockAfter("asked at ")) + 86400) % 86400;
  EXPECT_TRUE(apart == 900 || apart == 901) << apart;
  EXPECT_EQ(held.status, 1);
  EXPECT_EQ(held.out, "");
  EXPECT_EQ(server.requests().size(), 1U);

  const ChildOutput copiedAgain =
      run({"show", "--board", "4711", "--year", "2021", "--format", "tsv"},
          {std::string("KESTRY_SESSION=") + kOtherSession});
  EXPECT_EQ(copiedAgain.status, 0) << copiedAgain.err;
  EXPECT_THAT(copiedAgain.out + copiedAgain.err, Not(HasSubstr(kOtherSession)));
  EXPECT_EQ(server.requests().size(), 2U);

  struct stat key {};
  ASSERT_EQ(stat((dir / "cache" / "kestry" / "fingerprint.key").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 07777, 0600U);
  expectNoSessionIn(dir / "cache", {kSession, kOtherSession});
}

// A run that got no answer leaves the next one free to ask at once: a name that does not resolve,
// a port that refuses, a certificate no trusted root issued, or SIGINT while the service holds
// its answer (the run then ends by the signal, as usual). Each asks for a board of its own.
TEST_F(KestryCommand, RunWithoutAnAnswerLeavesTheNextOneFree) {
  const RefusingPort refusing;
  const CertificateAuthority otherRoot;
  const TestServer untrusted(otherRoot.issue(kServerNames), otherRoot.pem());
  const auto resolving = [](int port) {
    return "KESTRY_TEST_RESOLVE=board.test:" + std::to_string(port) + ":127.0.0.1";
  };
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string err;
    bool interrupted;
  };
  const Case cases[] = {
      {"unknown name",
       {"KESTRY_TEST_ORIGIN=https://nowhere.test:" + std::to_string(server.port())},
       "kestry: Could not resolve host: nowhere.test\n",
       false},
      {"connection refused",
       {"KESTRY_TEST_ORIGIN=https://board.test:" + std::to_string(refusing.port()),
        resolving(refusing.port())},
       "kestry: Failed to connect to board.test port " + std::to_string(refusing.port()),
       false},
      {"certificate refused",
       {"KESTRY_TEST_ORIGIN=" + untrusted.origin(), resolving(untrusted.port())},
       "kestry: SSL certificate problem: unable to get local issuer certificate\n",
       false},
      {"SIGINT before the answer", {}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string board = std::to_string(6000 + (&c - cases));
    const std::string path = "/2021/leaderboard/private/view/" + board + ".json";
    const std::vector<std::string> args = {"show", "--board",  board, "--year",
                                           "2021", "--format", "tsv"};
    const std::size_t before = server.requests().size();
    std::vector<std::string> env = c.env;
    env.push_back(kSessionVariable);
    ChildOutput failed;
    if (c.interrupted) {
      const auto asked = std::make_shared<std::atomic<bool>>(false);
      const auto ended = std::make_shared<std::atomic<bool>>(false);
      server.serve(path, Reply::json(kBoard).heldWhile([asked, ended] {
        *asked = true;
        ::kestry::testing::waitFor(*ended);
      }));
      ChildProcess child(KESTRY_LOOPBACK_PATH, args, environment(env));
      ::kestry::testing::waitFor(*asked);
      ASSERT_TRUE(*asked);
      kill(child.pid(), SIGINT);
      failed = child.wait();
      *ended = true;
      EXPECT_EQ(failed.status, 128 + SIGINT);
      EXPECT_EQ(server.requests().size(), before + 1);
    } else {
      failed = run(args, env);
      EXPECT_THAT(failed.err, StartsWith(c.err));
      EXPECT_EQ(failed.status, 1);
      EXPECT_EQ(server.requests().size(), before);
    }
    server.serve(path, Reply::json(kBoard));

    const ChildOutput again = run(args, {kSessionVariable});

    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(server.requests().size(), before + (c.interrupted ? 2 : 1));
  }
  expectNoSessionIn(dir / "cache", {kSession});
}

// A run killed while its request is on its way leaves it counted (the service may have answered
// it), and the next run says so; another session asks at once.
TEST_F(KestryCommand, RunKilledWhileAskingLeavesItsRequestCounted) {
  const auto asked = std::make_shared<std::atomic<bool>>(false);
  const auto ended = std::make_shared<std::atomic<bool>>(false);
  server.serve(kBoardPath, Reply::json(kBoard).heldWhile([asked, ended] {
    *asked = true;
    ::kestry::testing::waitFor(*ended);
  }));
  {
    ChildProcess child(KESTRY_LOOPBACK_PATH, kShow, environment({kSessionVariable}));
    ::kestry::testing::waitFor(*asked);
    ASSERT_TRUE(*asked);
    kill(child.pid(), SIGKILL);
    EXPECT_EQ(child.wait().status, 128 + SIGKILL);
    *ended = true;
  }
  server.serve(kBoardPath, Reply::json(kBoard));

  const ChildOutput held = run(kShow, {kSessionVariable});

  EXPECT_THAT(held.err,
              MatchesRegex("kestry: the service was asked at [0-9:]{8} UTC for board 4711 "
                           "\\(2021\\) by a run that ended before the answer; the next request is "
                           "allowed at [0-9:]{8} UTC\n"));
  EXPECT_EQ(held.status, 1);
  EXPECT_EQ(server.requests().size(), 1U);
  const ChildOutput other = run(kShow, {std::string("KESTRY_SESSION=") + kOtherSession});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(server.requests().size(), 2U);
  expectNoSessionIn(dir / "cache", {kSession, kOtherSession});
}

// Two runs together, the first ended by SIGINT while the service holds its answer: the second,
// waiting for the entry's lock meanwhile, then finds no request counted and asks itself.
TEST_F(KestryCommand, SecondRunAsksOnceTheFirstEndedWithoutAnAnswer) {
  const fs::path lock = dir / "cache" / "kestry" / "4711-2021.lock";
  std::atomic<pid_t> firstPid{-1};
  std::atomic<pid_t> secondPid{-1};
  const auto calls = std::make_shared<std::atomic<int>>(0);
  const auto ended = std::make_shared<std::atomic<bool>>(false);
  const auto asked = std::make_shared<std::atomic<bool>>(false);
  server.serve(kBoardPath, Reply::json(kBoard).heldWhile([calls, asked, ended] {
    if (++*calls == 1) {
      *asked = true;
      ::kestry::testing::waitFor(*ended);
    }
  }));
  std::vector<std::string> args = kShow;
  args.insert(args.end(), {"--format", "tsv"});
  const std::vector<std::string> env = environment({kSessionVariable});
  ChildProcess first(KESTRY_LOOPBACK_PATH, args, env);
  firstPid = first.pid();
  ::kestry::testing::waitFor(*asked);
  ChildProcess second(KESTRY_LOOPBACK_PATH, args, env);
  secondPid = second.pid();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!hasOpen(secondPid, lock) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling, not ageing
  }
  ASSERT_TRUE(hasOpen(secondPid, lock));
  kill(firstPid, SIGINT);
  const ChildOutput one = first.wait();
  *ended = true;
  const ChildOutput two = second.wait();

  EXPECT_EQ(one.status, 128 + SIGINT);
  EXPECT_EQ(two.status, 0) << two.err;
  EXPECT_THAT(two.out, StartsWith("rank\t"));
  EXPECT_EQ(server.requests().size(), 2U);
}

// The session is in the process's memory: neither show nor watch may leave it in a core file.
TEST_F(KestryCommand, CannotDumpCore) {
  const std::string report = (dir / "core-report").string();
  const ChildOutput result = show({"--format", "tsv"}, {std::string("KESTRY_SESSION=") + kSession,
                                                        "KESTRY_TEST_CORE_REPORT=" + report});
  EXPECT_EQ(result.status, 0) << result.err;
  std::ifstream in(report);
  const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(written, "dumpable 0 core limit 0\n");
}

TEST_F(KestryCommand, SecondRunIsServedFromTheCache) {
  const ChildOutput first = show({"--format", "tsv"});
  const ChildOutput second = show({"--format", "tsv"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(server.requests().size(), 1U);
  EXPECT_TRUE(fs::is_directory(dir / "cache" / "kestry"));
}

}  // namespace
