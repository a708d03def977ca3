// The configuration file through the command itself: kestry_loopback run on real files in a
// temporary directory, what it took read back from `kestry config`, and `kestry show` against a
// TLS service on loopback.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temporary_directory.h"
#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;
using ::kestry::testing::ChildOutput;
using ::kestry::testing::ChildProcess;
using ::kestry::testing::cleanEnvironment;
using ::kestry::testing::Reply;
using ::kestry::testing::TemporaryDirectory;
using ::kestry::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Distinctive, so that any trace of them in an output is found.
constexpr std::string_view kSession = "5e55i0n-0f-7e4m-a-9c2d";
constexpr std::string_view kOtherSession = "5e55i0n-0f-fr1end5-41b7";
constexpr std::string_view kWebhook = "https://hooks.test/services/s3cr3t-w3bh00k";

std::string boardBody(std::string_view name) {
  return R"({"owner_id":1,"event":"2021","members":{"1":{"id":1,"name":")" + std::string(name) +
         R"(","stars":2,"local_score":10,"global_score":0,"last_star_ts":1638335520,)"
         R"("completion_day_level":{"1":{"1":{"get_star_ts":1638334800,"star_index":1},)"
         R"("2":{"get_star_ts":1638335520,"star_index":2}}}}}})";
}

std::string boardPath(std::string_view id) {
  return "/2021/leaderboard/private/view/" + std::string(id) + ".json";
}

// `text` with every "{D}" replaced by `directory`.
std::string withDirectory(std::string text, const std::string& directory) {
  for (std::size_t at = text.find("{D}"); at != std::string::npos;
       at = text.find("{D}", at + directory.size())) {
    text.replace(at, 3, directory);
  }
  return text;
}

// What `kestry config` printed, by "table.key" ("board1.id" for the first board): the value
// as printed and its origin.
using Shown = std::map<std::string, std::pair<std::string, std::string>>;

Shown shownSettings(const std::string& out) {
  Shown shown;
  std::istringstream lines(out);
  std::string table;
  int boards = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[[board]]")) {
      table = "board" + std::to_string(++boards);
      continue;
    }
    if (line.starts_with("[")) {
      table = line.substr(1, line.find(']') - 1);
      continue;
    }
    const std::size_t equals = line.find(" = ");
    const std::size_t hash = line.rfind("  # ");
    if (line.starts_with("#") || equals == std::string::npos || hash == std::string::npos) {
      continue;
    }
    std::string value = line.substr(equals + 3, hash - equals - 3);
    value.erase(value.find_last_not_of(' ') + 1);
    shown[(table.empty() ? "" : table + ".") + line.substr(0, equals)] = {value,
                                                                          line.substr(hash + 4)};
  }
  return shown;
}

class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() {
    caFile = write("ca.pem", server.caPem(), 0600);
    write("a.session", std::string(kSession) + "\n", 0600);
    write("b.session", std::string(kOtherSession) + "\n", 0600);
    write("hook", std::string(kWebhook) + "\n", 0600);
  }

  // Made with mode 0600 and then given `mode`, whatever the umask.
  std::string write(const std::string& name, const std::string& contents, mode_t mode) {
    const fs::path path = dir / name;
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    EXPECT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
    return path.string();
  }
  std::string config(const std::string& text, mode_t mode = 0600) {
    return write("config.toml", withDirectory(text, dir.string()), mode);
  }

  // The routed environment, with `extra` in place of a variable of the same name.
  [[nodiscard]] std::vector<std::string> environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> env = cleanEnvironment(
        {"KESTRY_TEST_ORIGIN=" + server.origin(), "KESTRY_TEST_CA_FILE=" + caFile,
         "KESTRY_TEST_RESOLVE=board.test:" + std::to_string(server.port()) + ":127.0.0.1",
         "XDG_CACHE_HOME=" + (dir / "cache").string(), "HOME=" + dir.string()});
    // Each test says where the default file is, if anywhere.
    std::erase_if(env, [](const std::string& set) { return set.starts_with("XDG_CONFIG_HOME="); });
    for (const std::string& variable : extra) {
      const std::string name = variable.substr(0, variable.find('=') + 1);
      std::erase_if(env, [&name](const std::string& set) { return set.starts_with(name); });
      env.push_back(withDirectory(variable, dir.string()));
    }
    return env;
  }

  ChildOutput run(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    for (std::string& arg : args) arg = withDirectory(arg, dir.string());
    ChildProcess child(KESTRY_LOOPBACK_PATH, args, environment(env));
    ChildOutput result = child.wait();
    for (const std::string_view secret : {kSession, kOtherSession, kWebhook}) {
      EXPECT_THAT(result.out + result.err, Not(HasSubstr(std::string(secret))));
    }
    return result;
  }

  TestServer server;
  TemporaryDirectory scratch{"config-test"};
  fs::path dir = scratch.path();
  std::string caFile;
};

// --- Files: taken, or refused with the file, the line and the key ----------------------------

struct FileCase {
  const char* name;
  std::string text;
  mode_t mode = 0600;
  std::string error;  // after "kestry: ", {F} the file; empty: taken
  Shown expected{};   // what `kestry config` shows of a file taken, {D} the directory

  friend void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }
};

const std::string kWholeFile = R"(year = 2021
user_agent_contact = "ops@example.org"
verbose = true
session_file = "a.session"
cache_directory = "boards"

[show]
color = "never"

[watch]
notify_file = "hook"
notify_format = "discord"
every = 1200
group = "change"
max_rate = "20/m"
summary_at = "09:00"
announce_existing = true
state = "state/watch.db"

[serve]
listen = "127.0.0.1:9090"
allow_host = ["board.example.org", "screen.example.org"]
threads = 2
access_log = true
screen = "tv"

[[board]]
id = 4711
title = "Team \"A\""

[[board]]
id = "4712"
session_file = "{D}/b.session"
)";

const std::vector<FileCase> kFileCases = {
    {"EveryKey",
     kWholeFile,
     0600,
     "",
     {{"year", {"2021", "config.toml:1"}},
      {"user_agent_contact", {R"("ops@example.org")", "config.toml:2"}},
      {"verbose", {"true", "config.toml:3"}},
      {"cache_directory", {R"("{D}/boards")", "config.toml:5"}},
      {"show.color", {R"("never")", "config.toml:8"}},
      {"watch.notify_file", {R"("{D}/hook")", "config.toml:11"}},
      {"watch.notify_format", {R"("discord")", "config.toml:12"}},
      {"watch.every", {R"("1200")", "config.toml:13"}},
      {"watch.group", {R"("change")", "config.toml:14"}},
      {"watch.max_rate", {R"("20/m")", "config.toml:15"}},
      {"watch.summary_at", {R"("09:00")", "config.toml:16"}},
      {"watch.announce_existing", {"true", "config.toml:17"}},
      {"watch.state", {R"("{D}/state/watch.db")", "config.toml:18"}},
      {"serve.listen", {R"("127.0.0.1:9090")", "config.toml:21"}},
      {"serve.allow_host", {R"(["board.example.org", "screen.example.org"])", "config.toml:22"}},
      {"serve.threads", {"2", "config.toml:23"}},
      {"serve.access_log", {"true", "config.toml:24"}},
      {"serve.screen", {R"("tv")", "config.toml:25"}},
      {"board1.id", {R"("4711")", "config.toml:28"}},
      {"board1.title", {R"("Team \"A\"")", "config.toml:29"}},
      {"board1.session_file", {R"("{D}/a.session")", "config.toml:4"}},
      {"board2.id", {R"("4712")", "config.toml:32"}},
      {"board2.title", {"(none)", "default"}},
      {"board2.session_file", {R"("{D}/b.session")", "config.toml:33"}}}},
    {"EmptyFileLeavesTheDefaults",
     "",
     0600,
     "",
     {{"user_agent_contact", {R"("")", "default"}},
      {"show.color", {R"("auto")", "default"}},
      {"watch.notify_file", {"(none)", "default"}},
      {"watch.every", {R"("15m")", "default"}},
      {"serve.listen", {R"("127.0.0.1:8080")", "default"}},
      {"serve.screen", {R"("auto")", "default"}}}},
    {"ReadableByOthers", "year = 2021\n", 0644, "", {{"year", {"2021", "config.toml:1"}}}},
    {"WritableByAll", "year = 2021\n", 0666,
     "configuration file {F} is writable by group or others (mode 0666); chmod go-w {F}"},
    {"WritableByGroup", "year = 2021\n", 0620,
     "configuration file {F} is writable by group or others (mode 0620); chmod go-w {F}"},
    {"UnknownTopLevelKey", "year = 2021\ncontact = \"me\"\n", 0600,
     "{F}:2: key \"contact\": unknown key (known here: year, user_agent_contact, verbose, "
     "session_file, cache_directory, board, show, watch, serve)"},
    {"UnknownTable", "[wacth]\nevery = \"20m\"\n", 0600,
     "{F}:1: key \"wacth\": unknown key (known here: year, user_agent_contact, verbose, "
     "session_file, cache_directory, board, show, watch, serve)"},
    {"UnknownShowKey", "[show]\nformat = \"json\"\n", 0600,
     "{F}:2: [show] key \"format\": unknown key (known here: color)"},
    {"UnknownWatchKey", "[watch]\nonce = true\n", 0600,
     "{F}:2: [watch] key \"once\": unknown key (known here: notify_file, notify_format, every, "
     "group, max_rate, summary_at, announce_existing, state)"},
    {"UnknownServeKey", "[serve]\nport = 8080\n", 0600,
     "{F}:2: [serve] key \"port\": unknown key (known here: listen, allow_host, threads, "
     "access_log, screen)"},
    {"UnknownBoardKey", "[[board]]\nid = 1\n\n[[board]]\nid = 2\nsesion = \"x\"\n", 0600,
     "{F}:6: [[board]] key \"sesion\": unknown key (known here: id, title, session_file)"},
    {"YearAsText", "year = \"2021\"\n", 0600,
     "{F}:1: key \"year\": expected an integer, not a string"},
    {"FlagAsNumber", "verbose = 1\n", 0600,
     "{F}:1: key \"verbose\": expected true or false, not an integer"},
    {"HostsAsOneString", "[serve]\nallow_host = \"a.example\"\n", 0600,
     "{F}:2: [serve] key \"allow_host\": expected an array of strings, not a string"},
    {"WatchAsValue", "watch = 20\n", 0600,
     "{F}:1: key \"watch\": expected a table ([watch]), not an integer"},
    {"OneBoardTable", "[board]\nid = 1\n", 0600,
     "{F}:1: key \"board\": expected [[board]] tables, not a table"},
    {"BoardIdAsBoolean", "[[board]]\nid = true\n", 0600,
     "{F}:2: [[board]] key \"id\": expected a board ID (a number or a string), not a boolean"},
    {"TitleWithControlCharacter", "[[board]]\nid = 1\ntitle = \"a\\u0007b\"\n", 0600,
     "{F}:3: [[board]] key \"title\": the value holds a control character"},
    {"BoardWithoutId", "[[board]]\ntitle = \"Team A\"\n", 0600,
     "{F}:1: [[board]] has no key \"id\": give the board's ID"},
    {"BoardIdZero", "[[board]]\nid = 0\n", 0600,
     "{F}:2: [[board]] key \"id\": a board ID is a positive number"},
    {"IntervalTooShort", "[watch]\nevery = \"5m\"\n", 0600,
     "{F}:2: [watch] key \"every\": the board may be asked for at most every 15 minutes"},
    {"ThreadsOutOfRange", "[serve]\nthreads = 100\n", 0600,
     "{F}:2: [serve] key \"threads\": Value 100 not in range 1 to 64"},
    {"ColourNotAChoice", "[show]\ncolor = \"yes\"\n", 0600,
     "{F}:2: [show] key \"color\": yes not in {auto,always,never}"},
    {"ScreenNotAChoice", "[serve]\nscreen = \"wall\"\n", 0600,
     R"({F}:2: [serve] key "screen": expected "auto" or "tv", not "wall")"},
    {"HomeNotExpanded", "session_file = \"~/session\"\n", 0600,
     "{F}:1: key \"session_file\": ~ is not expanded here: give the path in full, or relative to "
     "this file"},
    {"BoardListedTwice", "[[board]]\nid = 4711\n\n[[board]]\ntitle = \"again\"\nid = \"4711\"\n",
     0600, "{F}:6: [[board]] key \"id\": board 4711 is listed twice (first at line 2)"},
    {"InlineSession", "year = 2021\nsession = \"abc\"\n", 0600,
     "{F}:2: key \"session\": a session is never taken from the configuration, which others may "
     "read: put it in a file of mode 0600 and name that file with session_file"},
    {"InlineSessionOfABoard", "[[board]]\nid = 1\nsession = \"abc\"\n", 0600,
     "{F}:3: [[board]] key \"session\": a session is never taken from the configuration, which "
     "others may read: put it in a file of mode 0600 and name that file with session_file"},
    {"InlineNotifyUrl", "[watch]\nnotify_url = \"https://hooks.test/x\"\n", 0600,
     "{F}:2: [watch] key \"notify_url\": the webhook URL is never taken from the configuration, "
     "which others may read: put it in a file of mode 0600 and name that file with notify_file"},
    {"InlineNotify", "[watch]\nnotify = \"https://hooks.test/x\"\n", 0600,
     "{F}:2: [watch] key \"notify\": the webhook URL is never taken from the configuration, which "
     "others may read: put it in a file of mode 0600 and name that file with notify_file"},
    {"NotToml", "year = 2021\n[watch\n", 0600,
     "{F}:2: Error while parsing table header: expected ']', saw '\\n'"},
    {"KeyTwice", "year = 2021\nyear = 2022\n", 0600,
     "{F}:2: Error while parsing key-value pair: cannot redefine existing integer 'year'"},
};

class ConfigFiles : public ConfigTest, public ::testing::WithParamInterface<FileCase> {};

// A file refused stops every program before anything is sent; `kestry config` shows what a
// file taken set.
TEST_P(ConfigFiles, TakenOrRefused) {
  const FileCase& c = GetParam();
  const std::string file = config(c.text, c.mode);
  server.serve(boardPath("4711"), Reply::json(boardBody("Ada")));
  if (!c.error.empty()) {
    std::string expected = "kestry: " + c.error + "\n";
    for (std::size_t at = expected.find("{F}"); at != std::string::npos;
         at = expected.find("{F}", at + file.size())) {
      expected.replace(at, 3, file);
    }
    for (const auto* program : {"show", "config"}) {
      const ChildOutput result = run({program, "--config", file, "--board", "4711"},
                                     {"KESTRY_SESSION=" + std::string(kSession)});
      EXPECT_EQ(result.err, expected) << program;
      EXPECT_EQ(result.status, 2) << program;
      EXPECT_EQ(result.out, "") << program;
    }
    EXPECT_THAT(server.requests(), IsEmpty());
    return;
  }
  const ChildOutput result = run({"config", "--config", file});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(result.out, StartsWith("# configuration file: " + file + " (option --config)\n"));
  const Shown shown = shownSettings(result.out);
  for (const auto& [key, want] : c.expected) {
    const auto found = shown.find(key);
    ASSERT_NE(found, shown.end()) << key << " in\n" << result.out;
    EXPECT_EQ(found->second.first, withDirectory(want.first, dir.string())) << key;
    EXPECT_EQ(found->second.second, want.second) << key;
  }
}

INSTANTIATE_TEST_SUITE_P(Kestry, ConfigFiles, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigTest, FileThatIsNoRegularFileOrAbsentIsRefused) {
  const ChildOutput directory = run({"config", "--config", dir.string()});
  EXPECT_EQ(directory.err,
            "kestry: configuration file " + dir.string() + " is not a regular file\n");
  EXPECT_EQ(directory.status, 2);
  // Named with --config, it must be there; only the default file may be missing.
  const std::string missing = (dir / "none.toml").string();
  const ChildOutput absent = run({"config", "--config", missing});
  EXPECT_EQ(absent.err,
            "kestry: cannot open configuration file " + missing + ": No such file or directory\n");
  EXPECT_EQ(absent.status, 2);
}

// Only root can hand a file to another user; the check is on the opened file, as for the mode.
TEST_F(ConfigTest, FileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  const std::string file = config("year = 2021\n", 0644);
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0) << std::strerror(errno);
  const ChildOutput result = run({"config", "--config", file});
  EXPECT_EQ(result.err, "kestry: configuration file " + file + " belongs to another user\n");
  EXPECT_EQ(result.status, 2);
}

// $XDG_CONFIG_HOME/kestry/config.toml when the variable is an absolute path, else the one under
// ~/.config; a default file that is not there is no error.
TEST_F(ConfigTest, DefaultFileByTheXdgRule) {
  write("xdg/kestry/config.toml", "year = 2019\n", 0600);
  const std::string home = (dir / ".config" / "kestry" / "config.toml").string();
  struct Case {
    std::optional<std::string> xdg;
    std::string firstLine;
  };
  const std::vector<Case> before = {
      {"XDG_CONFIG_HOME={D}/xdg", "# configuration file: {D}/xdg/kestry/config.toml (default)"},
      {"XDG_CONFIG_HOME=xdg", "# configuration file: none (" + home + " does not exist)"},
      {"XDG_CONFIG_HOME=", "# configuration file: none (" + home + " does not exist)"},
      {std::nullopt, "# configuration file: none (" + home + " does not exist)"},
  };
  for (const Case& c : before) {
    std::vector<std::string> env;
    if (c.xdg) env.push_back(*c.xdg);
    const ChildOutput result = run({"config"}, env);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, StartsWith(withDirectory(c.firstLine, dir.string()) + "\n"))
        << c.xdg.value_or("unset");
  }
  write(".config/kestry/config.toml", "year = 2018\n", 0600);
  const ChildOutput found = run({"config"}, {"XDG_CONFIG_HOME=relative"});
  EXPECT_THAT(found.out, StartsWith("# configuration file: " + home + " (default)\n"));
  EXPECT_EQ(shownSettings(found.out)["year"],
            (std::pair<std::string, std::string>{"2018", "config.toml:1"}));
}

// --- Precedence: option, then variable, then file, then default ------------------------------

struct LayerCase {
  const char* name;
  std::vector<std::string> args;  // after "config --config F"
  std::vector<std::string> env;
  std::string file;
  std::string key;  // as shownSettings names it
  std::string value;
  std::string origin;

  friend void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.name; }
};

const std::vector<LayerCase> kLayerCases = {
    {"ContactOptionOverVariableAndFile",
     {"--user-agent-contact", "option"},
     {"KESTRY_CONTACT=variable"},
     "user_agent_contact = \"file\"\n",
     "user_agent_contact",
     R"("option")",
     "option --user-agent-contact"},
    {"ContactVariableOverFile",
     {},
     {"KESTRY_CONTACT=variable"},
     "user_agent_contact = \"file\"\n",
     "user_agent_contact",
     R"("variable")",
     "variable KESTRY_CONTACT"},
    {"ContactFileOverDefault",
     {},
     {},
     "user_agent_contact = \"file\"\n",
     "user_agent_contact",
     R"("file")",
     "config.toml:1"},
    {"ContactDefault", {}, {}, "", "user_agent_contact", R"("")", "default"},
    {"YearOptionOverFile",
     {"--year", "2020"},
     {},
     "year = 2019\n",
     "year",
     "2020",
     "option --year"},
    // A flag the file sets is turned off for one run as --flag=false.
    {"FlagOptionOverFile",
     {"--verbose=false"},
     {},
     "verbose = true\n",
     "verbose",
     "false",
     "option --verbose"},
    {"FlagFileOverDefault", {}, {}, "verbose = true\n", "verbose", "true", "config.toml:1"},
    {"YearFileOverDefault", {}, {}, "\nyear = 2019\n", "year", "2019", "config.toml:2"},
    {"BoardOptionOverVariableAndFile",
     {"--board", "9"},
     {"KESTRY_BOARD=8"},
     "[[board]]\nid = 7\n",
     "board1.id",
     R"("9")",
     "option --board"},
    {"BoardVariableOverFile",
     {},
     {"KESTRY_BOARD=8"},
     "[[board]]\nid = 7\n",
     "board1.id",
     R"("8")",
     "variable KESTRY_BOARD"},
    {"BoardFromFile", {}, {}, "[[board]]\nid = 7\n", "board1.id", R"("7")", "config.toml:2"},
    {"SessionOptionOverVariables",
     {"--session-file", "{D}/a.session"},
     {"KESTRY_SESSION=" + std::string(kOtherSession), "KESTRY_SESSION_FILE={D}/b.session"},
     "[[board]]\nid = 7\nsession_file = \"b.session\"\n",
     "board1.session_file",
     R"("{D}/a.session")",
     "option --session-file"},
    {"SessionVariableOverFileVariable",
     {},
     {"KESTRY_SESSION=" + std::string(kOtherSession), "KESTRY_SESSION_FILE={D}/b.session"},
     "[[board]]\nid = 7\nsession_file = \"b.session\"\n",
     "board1.session",
     "(not shown)",
     "variable KESTRY_SESSION"},
    {"SessionFileVariableOverFile",
     {},
     {"KESTRY_SESSION_FILE={D}/b.session"},
     "[[board]]\nid = 7\nsession_file = \"a.session\"\n",
     "board1.session_file",
     R"("{D}/b.session")",
     "variable KESTRY_SESSION_FILE"},
    {"BoardsOwnSessionOverTheFilesCommonOne",
     {},
     {},
     "session_file = \"a.session\"\n[[board]]\nid = 7\nsession_file = \"b.session\"\n",
     "board1.session_file",
     R"("{D}/b.session")",
     "config.toml:4"},
    {"FilesCommonSessionForABoardNamedOnTheCommandLine",
     {"--board", "9"},
     {},
     "session_file = \"a.session\"\n",
     "board1.session_file",
     R"("{D}/a.session")",
     "config.toml:1"},
    {"SessionFromTheTerminalByDefault",
     {"--board", "9"},
     {},
     "",
     "board1.session",
     "(asked on the terminal)",
     "default"},
    {"TitleOfAListedBoardNamedOnTheCommandLine",
     {"--board", "7"},
     {},
     "[[board]]\nid = 7\ntitle = \"Team A\"\n",
     "board1.title",
     R"("Team A")",
     "config.toml:3"},
    {"NotifyVariableOverFile",
     {},
     {"KESTRY_NOTIFY_URL=" + std::string(kWebhook)},
     "[watch]\nnotify_file = \"hook\"\n",
     "watch.notify_url",
     "(not shown)",
     "variable KESTRY_NOTIFY_URL"},
    {"NotifyFileFromFile",
     {},
     {},
     "[watch]\nnotify_file = \"hook\"\n",
     "watch.notify_file",
     R"("{D}/hook")",
     "config.toml:2"},
    {"CacheDirectoryFileOverXdg",
     {},
     {"XDG_CACHE_HOME={D}/xdg"},
     "cache_directory = \"{D}/mine\"\n",
     "cache_directory",
     R"("{D}/mine")",
     "config.toml:1"},
    {"CacheDirectoryByXdgByDefault",
     {},
     {"XDG_CACHE_HOME={D}/xdg"},
     "",
     "cache_directory",
     R"("{D}/xdg/kestry")",
     "default"},
};

class Precedence : public ConfigTest, public ::testing::WithParamInterface<LayerCase> {};

TEST_P(Precedence, ShownWithItsOrigin) {
  const LayerCase& c = GetParam();
  std::vector<std::string> args = {"config", "--config", config(c.file)};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const ChildOutput result = run(args, c.env);
  ASSERT_EQ(result.status, 0) << result.err;
  const Shown shown = shownSettings(result.out);
  const auto found = shown.find(c.key);
  ASSERT_NE(found, shown.end()) << result.out;
  EXPECT_EQ(found->second.first, withDirectory(c.value, dir.string()));
  EXPECT_EQ(found->second.second, c.origin);
}

INSTANTIATE_TEST_SUITE_P(Kestry, Precedence, ::testing::ValuesIn(kLayerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What `kestry config` shows, the file's values take effect too: the year asked for, the user
// agent, the colour and the cache directory the board is kept in.
TEST_F(ConfigTest, FileSettingsTakeEffect) {
  server.serve(boardPath("4711"), Reply::json(boardBody("Ada")));
  const std::string file = config(
      "year = 2021\nuser_agent_contact = \"ops@example.org\"\ncache_directory = \"boards\"\n"
      "[show]\ncolor = \"always\"\n[[board]]\nid = 4711\nsession_file = \"a.session\"\n");
  const ChildOutput result = run({"show", "--config", file});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("\x1b["));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].target, boardPath("4711"));
  EXPECT_EQ(requests[0].cookie, "session=" + std::string(kSession));
  EXPECT_THAT(requests[0].userAgent, HasSubstr("(+ops@example.org)"));
  EXPECT_TRUE(fs::exists(dir / "boards" / "4711-2021.board"));
  EXPECT_FALSE(fs::exists(dir / "cache" / "kestry" / "4711-2021.board"));
  // The command line still wins over the file.
  const ChildOutput plain = run({"show", "--config", file, "--color", "never"});
  EXPECT_THAT(plain.out, Not(HasSubstr("\x1b[")));
}

// Secrets appear only as their source: a file's path, or the variable that holds one.
TEST_F(ConfigTest, ConfigNeverShowsASecret) {
  const std::string file = config(
      "session_file = \"a.session\"\n[watch]\nnotify_file = \"hook\"\n"
      "[[board]]\nid = 4711\n[[board]]\nid = 4712\nsession_file = \"b.session\"\n");
  const ChildOutput fromFiles = run({"config", "--config", file});
  ASSERT_EQ(fromFiles.status, 0) << fromFiles.err;
  EXPECT_THAT(fromFiles.out, HasSubstr((dir / "a.session").string()));
  EXPECT_THAT(fromFiles.out, HasSubstr((dir / "b.session").string()));
  EXPECT_THAT(fromFiles.out, HasSubstr((dir / "hook").string()));
  const ChildOutput fromVariables = run(
      {"config", "--config", file},
      {"KESTRY_SESSION=" + std::string(kSession), "KESTRY_NOTIFY_URL=" + std::string(kWebhook)});
  ASSERT_EQ(fromVariables.status, 0) << fromVariables.err;
  EXPECT_THAT(fromVariables.out, HasSubstr("(not shown)"));
  // run() has checked both outputs for every secret; a URL's host is not shown either.
  EXPECT_THAT(fromFiles.out + fromVariables.out, Not(HasSubstr("hooks.test")));
}

// --- Several boards --------------------------------------------------------------------------

constexpr const char* kTwoBoards =
    "year = 2021\n"
    "[[board]]\nid = 4711\ntitle = \"Team A\"\nsession_file = \"a.session\"\n"
    "[[board]]\nid = 4712\nsession_file = \"b.session\"\n";

// Each board in turn under a line naming it, fetched with its own session; the cache keeps each
// board's 15 minutes on its own, and one board shows as it always has.
TEST_F(ConfigTest, ShowGoesThroughEachBoardWithItsOwnSession) {
  server.serve(boardPath("4711"), Reply::json(boardBody("Ada")));
  server.serve(boardPath("4712"), Reply::json(boardBody("Bo")));
  const std::string file = config(kTwoBoards);

  const ChildOutput both = run({"show", "--config", file, "--format", "tsv"});
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.err, "");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].target, boardPath("4711"));
  EXPECT_EQ(requests[0].cookie, "session=" + std::string(kSession));
  EXPECT_EQ(requests[1].target, boardPath("4712"));
  EXPECT_EQ(requests[1].cookie, "session=" + std::string(kOtherSession));
  EXPECT_TRUE(fs::exists(dir / "cache" / "kestry" / "4711-2021.board"));
  EXPECT_TRUE(fs::exists(dir / "cache" / "kestry" / "4712-2021.board"));

  // Each on its own, from the cache: no heading, and nothing asked again.
  const ChildOutput first = run({"show", "--config", file, "--format", "tsv", "--board", "4711"});
  const ChildOutput second = run({"show", "--config", file, "--format", "tsv", "--board", "4712"});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(first.out, StartsWith("rank\t"));
  EXPECT_THAT(first.out, HasSubstr("Ada"));
  EXPECT_THAT(second.out, HasSubstr("Bo"));
  EXPECT_EQ(both.out,
            "Team A, board 4711 (2021)\n" + first.out + "\nboard 4712 (2021)\n" + second.out);
  EXPECT_EQ(server.requests().size(), 2U);

  // The command line's boards, in its order; JSON is one document per board.
  const ChildOutput json =
      run({"show", "--config", file, "--format", "json", "--board", "4712", "--board", "4711"});
  ASSERT_EQ(json.status, 0) << json.err;
  const std::size_t firstEnd = json.out.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  EXPECT_THAT(json.out.substr(0, firstEnd), HasSubstr(R"("board":"4712")"));
  EXPECT_THAT(json.out.substr(firstEnd + 1), HasSubstr(R"("board":"4711")"));
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 2);
}

// The command's clock moved to `instant` seconds since the epoch, so that a run sees it as now.
std::string clockAt(std::int64_t instant) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return "KESTRY_TEST_CLOCK_OFFSET=" + std::to_string(instant - now.time_since_epoch().count());
}

// The cache keeps each board's 15 minutes on its own, though both go through one session: a
// board fetched lately comes from the cache while the other is asked, and each is asked again
// only once its own 15 minutes are over.
TEST_F(ConfigTest, EachBoardKeepsItsOwnFifteenMinutes) {
  server.serve(boardPath("4711"), Reply::json(boardBody("Ada")));
  server.serve(boardPath("4712"), Reply::json(boardBody("Bo")));
  const std::string session = "KESTRY_SESSION=" + std::string(kSession);
  const std::int64_t start = 1640000000;  // 2021-12-20T11:33:20Z
  constexpr std::int64_t kMinute = 60;
  const auto targets = [this] {
    std::vector<std::string> asked;
    for (const auto& request : server.requests()) asked.push_back(request.target);
    return asked;
  };
  const auto showAt = [&](std::int64_t instant, const std::vector<std::string>& boards) {
    std::vector<std::string> args = {"show", "--year", "2021", "--format", "tsv"};
    for (const std::string& id : boards) args.insert(args.end(), {"--board", id});
    const ChildOutput result = run(args, {session, clockAt(instant)});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return result.out;
  };

  showAt(start, {"4711"});
  ASSERT_EQ(targets(), (std::vector{boardPath("4711")}));
  const std::string both = showAt(start + 10 * kMinute, {"4711", "4712"});
  EXPECT_THAT(both, HasSubstr("Ada"));
  EXPECT_THAT(both, HasSubstr("Bo"));
  ASSERT_EQ(targets(), (std::vector{boardPath("4711"), boardPath("4712")}));
  // 16 minutes after the first board was asked, 6 after the second.
  showAt(start + 16 * kMinute, {"4711", "4712"});
  EXPECT_EQ(targets(), (std::vector{boardPath("4711"), boardPath("4712"), boardPath("4711")}));
}

struct FailingBoardCase {
  const char* name;
  std::optional<Reply> reply;  // of board 4711; none: it is never asked
  std::string sessionFile;     // of board 4711; empty: none
  std::string line;            // the start of the line about it, after "kestry: "
  std::size_t requests;        // to the service, for both boards
  std::string again = {};      // the start of the line of a second run at once, if one is made
};

// A board that fails, whatever the cause, does not hold up the others: the run names it (the
// service's answer in its own words, any other failure after the board's name), shows the
// rest, and ends with status 1. The second board has a session of its own, so that the first
// one's refused session is its alone.
TEST_F(ConfigTest, ShowGoesOnPastAFailedBoard) {
  const std::string named = "Team A, board 4711 (2021): ";
  const std::vector<FailingBoardCase> cases = {
      {"ServiceError", Reply::text("slow down", 500), "a.session",
       "the service answered HTTP 500 Internal Server Error for board 4711 (2021); it is tried "
       "again after 15 minutes",
       2, "the service was asked at "},
      {"NoSuchBoard", Reply::text("not found", 404), "a.session",
       "the service answered HTTP 404 Not Found for board 4711 (2021)", 2},
      {"SessionRefused", Reply::html("<!DOCTYPE html><p>log in</p>"), "a.session",
       named + "Invalid Session Cookie", 2},
      {"SessionFileMissing", std::nullopt, "gone.session", named + "cannot open session file ", 1},
      {"SessionFileOpenToOthers", std::nullopt, "open.session", named + "session file ", 1},
      // No session file, no variable, and standard input no terminal to ask on.
      {"NoSession", std::nullopt, "", named + "no session: set KESTRY_SESSION", 1},
  };
  write("open.session", std::string(kSession) + "\n", 0644);
  for (const FailingBoardCase& c : cases) {
    SCOPED_TRACE(c.name);
    // What an earlier case left in the cache would hold the board back.
    fs::remove_all(dir / "cache");
    const std::size_t before = server.requests().size();
    if (c.reply) server.serve(boardPath("4711"), *c.reply);
    server.serve(boardPath("4712"), Reply::json(boardBody("Bo")));
    const std::string file =
        config("year = 2021\n[[board]]\nid = 4711\ntitle = \"Team A\"\n" +
               (c.sessionFile.empty() ? "" : "session_file = \"" + c.sessionFile + "\"\n") +
               "[[board]]\nid = 4712\nsession_file = \"b.session\"\n");
    const auto expectFailure = [&](const std::string& line) {
      const ChildOutput result = run({"show", "--config", file, "--format", "tsv"});
      EXPECT_EQ(result.status, 1);
      EXPECT_THAT(result.err, StartsWith("kestry: " + line));
      EXPECT_THAT(result.err, HasSubstr("board 4711 (2021)"));
      // A refused session has its next step on a line of its own.
      const std::ptrdiff_t lines = line.ends_with("Invalid Session Cookie") ? 2 : 1;
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), lines) << result.err;
      EXPECT_THAT(result.out, StartsWith("board 4712 (2021)\nrank\t"));
      EXPECT_THAT(result.out, HasSubstr("Bo"));
    };
    expectFailure(c.line);
    EXPECT_EQ(server.requests().size() - before, c.requests);
    if (!c.again.empty()) {
      // The first board held back by its answer, the second from the cache: nothing asked.
      expectFailure(c.again);
      EXPECT_EQ(server.requests().size() - before, c.requests);
    }
  }
}

// Fifty boards are shown, each asked once; a fifty-first in the file is refused at its table.
TEST_F(ConfigTest, FiftyBoardsAtMost) {
  std::string fifty = "year = 2021\nsession_file = \"a.session\"\n";
  for (int id = 1; id <= 50; ++id) {
    fifty += "[[board]]\nid = " + std::to_string(id) + "\n";
    server.serve(boardPath(std::to_string(id)),
                 Reply::json(boardBody("Member" + std::to_string(id))));
  }
  const ChildOutput shown = run({"show", "--config", config(fifty), "--format", "tsv"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(server.requests().size(), 50U);
  EXPECT_THAT(shown.out, HasSubstr("\nboard 50 (2021)\nrank\t"));
  EXPECT_THAT(shown.out, HasSubstr("Member50"));

  const std::string file = config(fifty + "[[board]]\nid = 51\n");
  const ChildOutput refused = run({"show", "--config", file});
  EXPECT_EQ(refused.err,
            "kestry: " + file + ":103: [[board]]: at most 50 boards in one configuration\n");
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(server.requests().size(), 50U);
}

// --- Several boards as one: --merge --------------------------------------------------------

// A member of a board of 2021 with the stars `parts` gives, each {day, part, seconds after that
// day's opening}; the board's own local score, which the merge counts again, is 1000.
struct StarSpec {
  int day;
  int part;
  std::int64_t after;
};

std::string jsonString(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string memberJson(int id, std::string_view name, const std::vector<StarSpec>& parts) {
  constexpr std::int64_t kFirstOpening = 1638334800;  // 2021-12-01T05:00:00Z
  constexpr std::int64_t kDay = 86400;
  std::map<int, std::string> days;
  std::int64_t last = 0;
  for (const StarSpec& star : parts) {
    const std::int64_t at = kFirstOpening + (star.day - 1) * kDay + star.after;
    last = std::max(last, at);
    std::string& day = days[star.day];
    day += (day.empty() ? "" : ",") + jsonString(std::to_string(star.part)) +
           R"(:{"get_star_ts":)" + std::to_string(at) + R"(,"star_index":1})";
  }
  std::string levels;
  for (const auto& [day, text] : days) {
    levels += (levels.empty() ? "" : ",") + jsonString(std::to_string(day)) + ":{" + text + "}";
  }
  return jsonString(std::to_string(id)) + R"(:{"id":)" + std::to_string(id) + R"(,"name":)" +
         jsonString(name) + R"(,"stars":)" + std::to_string(parts.size()) +
         R"(,"local_score":1000,"global_score":0,"last_star_ts":)" + std::to_string(last) +
         R"(,"completion_day_level":{)" + levels + "}}";
}

std::string boardOf(const std::vector<std::string>& members) {
  std::string body = R"({"owner_id":1,"event":"2021","members":{)";
  for (const std::string& member : members) {
    body += (&member == &members.front() ? "" : ",") + member;
  }
  return body + "}}";
}

// Ada on both boards, with a star more on the second, which is fetched last; Bo only on the
// first, Cy only on the second. Over the three of them, day 1 part 1 gives Ada 3, Cy 2 and
// Bo 1 points, part 2 Ada 3 and Cy 2, day 2 part 1 Ada 3: 9, 4 and 1, where either board
// alone would give Ada 4 or 6.
class MergeTest : public ConfigTest {
 protected:
  MergeTest() {
    server.serve(boardPath("4711"),
                 Reply::json(boardOf({memberJson(1, "Ada", {{1, 1, 100}, {1, 2, 200}}),
                                      memberJson(2, "Bo", {{1, 1, 150}})})));
    server.serve(boardPath("4712"),
                 Reply::json(boardOf({memberJson(1, "Ada", {{1, 1, 100}, {1, 2, 200}, {2, 1, 50}}),
                                      memberJson(3, "Cy", {{1, 1, 120}, {1, 2, 300}})})));
    file = config(kTwoBoards);
  }
  std::string file;
};

TEST_F(MergeTest, BoardsShownAsOneRankedOverTheUnion) {
  const ChildOutput tsv = run({"show", "--config", file, "--merge", "--format", "tsv"});
  ASSERT_EQ(tsv.status, 0) << tsv.err;
  EXPECT_EQ(tsv.err, "");
  EXPECT_EQ(tsv.out,
            "merged: 2 boards, 3 members\n"
            "rank\tlocal_score\tstars\tname\n"
            "1\t9\t3\tAda\n"
            "2\t4\t2\tCy\n"
            "3\t1\t1\tBo\n");
  // Each board asked once, with its own session.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].cookie, "session=" + std::string(kSession));
  EXPECT_EQ(requests[1].cookie, "session=" + std::string(kOtherSession));

  // The table says that Ada's records differ; JSON names the merged board in "board".
  const ChildOutput table = run({"show", "--config", file, "--merge", "--color", "never"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_THAT(table.out, StartsWith("merged: 2 boards, 3 members\n"));
  EXPECT_THAT(table.out, testing::EndsWith("\n1 member differs between the boards: each is shown "
                                           "as the board fetched last has them\n"));
  const ChildOutput json = run({"show", "--config", file, "--merge", "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, StartsWith(R"({"board":"merged: 2 boards, 3 members","year":2021,)"));
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1);
  EXPECT_EQ(server.requests().size(), 2U);  // the rest from the cache
}

// A board that fails is named and left out; the others are still merged, and the run ends 1.
TEST_F(MergeTest, FailedBoardLeftOut) {
  server.serve(boardPath("4711"), Reply::text("slow down", 500));
  const ChildOutput result = run({"show", "--config", file, "--merge", "--format", "tsv"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err,
              StartsWith("kestry: the service answered HTTP 500 Internal Server Error for board "
                         "4711 (2021)"));
  EXPECT_EQ(result.out,
            "merged: 1 board, 2 members\n"
            "rank\tlocal_score\tstars\tname\n"
            "1\t6\t3\tAda\n"
            "2\t2\t2\tCy\n");

  server.serve(boardPath("4712"), Reply::text("slow down", 500));
  fs::remove_all(dir / "cache");
  const ChildOutput none = run({"show", "--config", file, "--merge", "--format", "tsv"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(std::count(none.err.begin(), none.err.end(), '\n'), 2) << none.err;
  EXPECT_EQ(none.out, "");
}

// One KESTRY_SESSION for every board: read once, though it leaves the environment then.
TEST_F(ConfigTest, OneSessionVariableServesEveryBoard) {
  server.serve(boardPath("4711"), Reply::json(boardBody("Ada")));
  server.serve(boardPath("4712"), Reply::json(boardBody("Bo")));
  const ChildOutput result =
      run({"show", "--year", "2021", "--board", "4711", "--board", "4712", "--format", "tsv"},
          {"KESTRY_SESSION=" + std::string(kSession)});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  for (const auto& request : requests) {
    EXPECT_EQ(request.cookie, "session=" + std::string(kSession));
  }
}

struct BoardListCase {
  const char* name;
  std::vector<std::string> args;
  std::string error;  // after "kestry: "
};

// More boards than one run follows, or a list that is no list, is a usage error before anything
// is sent.
TEST_F(ConfigTest, BoardListsThatCannotRun) {
  const std::string file = config(kTwoBoards);
  std::vector<std::string> fiftyOne = {"show", "--config", file};
  for (int id = 1; id <= 51; ++id) fiftyOne.insert(fiftyOne.end(), {"--board", std::to_string(id)});
  const std::vector<BoardListCase> cases = {
      {"BoardTwice",
       {"show", "--config", file, "--board", "4711", "--board", "4711"},
       "--board 4711 is given twice"},
      {"EmptyBoard", {"show", "--config", file, "--board", ""}, "the board ID is empty"},
      {"TwoIdsToOneOption",
       {"show", "--config", file, "--board", "4711", "4712"},
       "The following argument was not expected: 4712"},
      {"FiftyOne", fiftyOne, "at most 50 boards in one run; 51 given"},
      {"NoBoard",
       {"show", "--year", "2021"},
       "no board: name one with --board ID, KESTRY_BOARD or a [[board]] table in the "
       "configuration file"},
  };
  for (const BoardListCase& c : cases) {
    const ChildOutput result = run(c.args, {"KESTRY_NOTIFY_URL=" + std::string(kWebhook)});
    EXPECT_EQ(result.err, "kestry: " + c.error + "\n") << c.name;
    EXPECT_EQ(result.status, 2) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
  }
  EXPECT_THAT(server.requests(), IsEmpty());
}

}  // namespace
