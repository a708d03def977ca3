/*
 * Settles every setting of a run from the command line, the environment, the TOML file and the
 * defaults, and remembers where each came from. configure reads and checks the whole file first,
 * keeping values as text with their line numbers, and then Layers feeds the winning text into the
 * CLI11 options, whose own checks run on it. The command line must already be parsed into the app,
 * because an option that has results counts as given there. Each decision also adds a row to
 * `shown`, which describeConfiguration prints. The first problem ends the run of steps with a
 * usage error that names its source where it is known.
 */
#include "common/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include <toml++/toml.h>

#include <kestry/text.h>

#include "common/clock.h"
#include "common/file_mode.h"
#include "common/paths.h"
#include "descriptor.h"

namespace kestry::app {
namespace {

namespace fs = std::filesystem;

// A configuration is a few hundred bytes; anything this large is some other file.
constexpr std::size_t kMostConfigBytes = std::size_t{1} << 20;

// Decides which TOML types valueOf accepts for a key and how shownValue writes the result back.
enum class Kind : std::uint8_t {
  String,
  Integer,
  Boolean,
  Path,      // a string, relative to the file's directory
  Strings,   // an array of strings
  Duration,  // a string such as "20m", or a number of seconds
  Id,        // a board's: a string, or a positive integer
};

// A key the file may hold. Those with an option stand in for it: the option's own check and
// conversion take the file's value as they take the command line's.
struct Key {
  std::string_view table;  // "" for the top level, else "show", "watch" or "serve"
  std::string_view name;
  Kind kind;
  std::string_view option;  // on the table's command (the top level's: the command itself)
  // The environment variable that ranks between the option and the file; null when the key has
  // none.
  const char* variable = nullptr;
  // What `kestry config` shows when nothing sets it, where the option's default would not say.
  std::string (*shownDefault)() = nullptr;
};

// `text` as a TOML basic string.
std::string tomlString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Taken as unsigned, because the bytes of a UTF-8 character would be negative where char is
    // signed and would pass for control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      std::array<char, 8> escape{};
      static_cast<void>(std::snprintf(escape.data(), escape.size(), "\\u%04X", byte));
      out += escape.data();
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The reason for having no path is shown in parentheses and without quotes, so it cannot be
// mistaken for a path.
std::string defaultPath(const Result<fs::path>& path) {
  return path ? tomlString(path->string()) : "(none: " + path.error().message + ")";
}

// Keys without an option are read by configure() itself.
constexpr std::array kKeys = {
    Key{"", "year", Kind::Integer, "--year", nullptr,
        [] { return std::to_string(latestEventYear(commandClock()->WallNow())); }},
    Key{"", "user_agent_contact", Kind::String, "--user-agent-contact", "KESTRY_CONTACT"},
    Key{"", "verbose", Kind::Boolean, "--verbose"},
    Key{"", "session_file", Kind::Path, ""},
    Key{"", "cache_directory", Kind::Path, ""},
    Key{"show", "color", Kind::String, "--color"},
    Key{"watch", "notify_file", Kind::Path, ""},
    Key{"watch", "notify_format", Kind::String, "--notify-format"},
    Key{"watch", "every", Kind::Duration, "--every", nullptr,
        [] { return std::string("\"15m\""); }},
    Key{"watch", "group", Kind::String, "--group"},
    Key{"watch", "max_rate", Kind::String, "--max-rate", nullptr,
        [] { return std::string("\"1/s\""); }},
    Key{"watch", "summary_at", Kind::String, "--summary-at", nullptr,
        [] { return std::string("(none)"); }},
    Key{"watch", "announce_existing", Kind::Boolean, "--announce-existing"},
    Key{"watch", "state", Kind::Path, "--state", nullptr,
        [] { return defaultPath(defaultStateFile()); }},
    Key{"serve", "listen", Kind::String, "--listen"},
    Key{"serve", "allow_host", Kind::Strings, "--allow-host"},
    Key{"serve", "threads", Kind::Integer, "--threads", nullptr,
        [] { return std::string("(the cores, up to 4)"); }},
    Key{"serve", "access_log", Kind::Boolean, "--access-log"},
    Key{"serve", "screen", Kind::String, "--screen"},
};

// These names serve twice: readTable passes over them at the top level, and readDocument then
// reads them in this order. Each is also the name of a subcommand, since Layers looks its options
// up under it.
constexpr std::array kTables = {std::string_view("show"), std::string_view("watch"),
                                std::string_view("serve")};

// Keys of a [[board]] table.
constexpr std::array kBoardKeys = {
    Key{"board", "id", Kind::Id, ""},
    Key{"board", "title", Kind::String, ""},
    Key{"board", "session_file", Kind::Path, ""},
};

constexpr std::string_view kNoInlineSession =
    "a session is never taken from the configuration, which others may read: put it in a file "
    "of mode 0600 and name that file with session_file";
constexpr std::string_view kNoInlineUrl =
    "the webhook URL is never taken from the configuration, which others may read: put it in a "
    "file of mode 0600 and name that file with notify_file";

// Keys that would hold a secret, and why each is refused.
std::optional<std::string_view> refusal(std::string_view table, std::string_view key) {
  // Both places where a session might be written are covered; in another table the same name is
  // simply an unknown key.
  if ((table.empty() || table == "board") && key == "session") return kNoInlineSession;
  if (table == "watch" && (key == "notify" || key == "notify_url")) return kNoInlineUrl;
  return std::nullopt;
}

// A value read from the file: its text (each element's, for an array) and its line.
struct FileValue {
  // Holds exactly one text for every kind but Strings, which may have none, so front() is good for
  // the other kinds.
  std::vector<std::string> texts;
  std::size_t line = 0;
};

// One [[board]] as read. An empty id means the key has not been seen, which readBoards refuses;
// title and session file keep their own lines so that their origins can be shown.
struct FileBoard {
  std::string id;
  std::size_t line = 0;  // of its [[board]]
  std::size_t idLine = 0;
  std::optional<FileValue> title;
  std::optional<FileValue> sessionFile;
};

struct ConfigFile {
  std::string path;  // as given or found, for messages
  std::string name;  // its file name, for the origins of `kestry config`
  // Absolute, and the starting point for the relative paths in the file, so they do not depend on
  // where the command was started.
  fs::path directory;
  // The top level has an empty table name, so its keys start with the dot: "year" is kept as
  // ".year", and [watch] every as "watch.every".
  std::map<std::string, FileValue, std::less<>> values;  // by "table.key"
  std::vector<FileBoard> boards;

  // The pointer leads into the map, so it holds as long as the entry stays; nothing changes the
  // map once the file is read.
  [[nodiscard]] const FileValue* find(std::string_view table, std::string_view key) const {
    const auto found = values.find(std::string(table) + "." + std::string(key));
    return found == values.end() ? nullptr : &found->second;
  }
  [[nodiscard]] std::string at(std::size_t line) const { return name + ":" + std::to_string(line); }
};

// Returns the bare unexpected value, which converts to a Result of whatever type the caller
// returns.
tl::unexpected<Error> usage(std::string message) {
  return tl::unexpected(Error{std::move(message), ErrorKind::Usage});
}

// "[watch] ", "[[board]] " or nothing for the top level, as messages name where a key is.
std::string tableLabel(std::string_view table) {
  if (table.empty()) return "";
  if (table == "board") return "[[board]] ";
  return "[" + std::string(table) + "] ";
}

// Gives messages such as: config.toml:7: [watch] key "every": expected a duration. The key comes
// from the file as written, hence PrintableName.
tl::unexpected<Error> keyError(const std::string& path, std::size_t line, std::string_view table,
                               std::string_view key, std::string_view what) {
  return usage(path + ":" + std::to_string(line) + ": " + tableLabel(table) + "key \"" +
               PrintableName(key) + "\": " + std::string(what));
}

// Comes with its article, so that callers can put it straight after "not".
std::string typeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date and time";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

// Tab and newline count as control characters too. The parameter is unsigned so that UTF-8 text
// passes.
bool hasControlByte(std::string_view text) {
  return std::ranges::any_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// The text of a string value, checked; or why it is no good.
Result<std::string> stringOf(const toml::node& node) {
  const auto* value = node.as_string();
  if (value == nullptr) return usage("expected a string, not " + typeName(node));
  if (hasControlByte(value->get())) return usage("the value holds a control character");
  return value->get();
}

// Turns a node into the text the command line would have given, so an integer 8 becomes "8" and
// one path serves both sources. Errors say only what is wrong with the value; readTable adds the
// file, line and key. `directory` matters to paths alone.
Result<std::vector<std::string>> valueOf(const toml::node& node, Kind kind,
                                         const fs::path& directory) {
  switch (kind) {
    case Kind::String:
      return stringOf(node).map([](std::string text) { return std::vector{std::move(text)}; });
    case Kind::Integer:
      if (const auto* value = node.as_integer()) return std::vector{std::to_string(value->get())};
      return usage("expected an integer, not " + typeName(node));
    case Kind::Boolean:
      if (const auto* value = node.as_boolean())
        return std::vector{std::string(value->get() ? "true" : "false")};
      return usage("expected true or false, not " + typeName(node));
    case Kind::Duration:
      // Only the type is settled here: 90 becomes "90" and "20m" stays as it is. Whether the text
      // is a usable duration is left to the check of the option that receives it.
      if (const auto* value = node.as_integer()) return std::vector{std::to_string(value->get())};
      if (node.is_string()) return valueOf(node, Kind::String, directory);
      return usage("expected a duration such as \"20m\" or a number of seconds, not " +
                   typeName(node));
    case Kind::Path: {
      Result<std::string> text = stringOf(node);
      if (!text) return tl::unexpected(std::move(text.error()));
      if (text->empty()) return usage("the path is empty");
      if (text->starts_with('~')) {
        return usage("~ is not expanded here: give the path in full, or relative to this file");
      }
      // An absolute path replaces the directory, and a relative one is added to it: in
      // /home/ada/conf, "hook" gives /home/ada/conf/hook, while "/etc/hook" stays as it is.
      return std::vector{(directory / *text).string()};
    }
    case Kind::Id:
      // 4711 and "4711" give the same text, so later comparisons treat them as one board. Zero and
      // negative numbers are refused here; an empty string gets past this point and is caught in
      // readTable.
      if (const auto* value = node.as_integer()) {
        if (value->get() > 0) return std::vector{std::to_string(value->get())};
        return usage("a board ID is a positive number");
      }
      if (node.is_string()) return valueOf(node, Kind::String, directory);
      return usage("expected a board ID (a number or a string), not " + typeName(node));
    case Kind::Strings: {
      const auto* array = node.as_array();
      if (array == nullptr) return usage("expected an array of strings, not " + typeName(node));
      std::vector<std::string> texts;
      // The first element that is not a usable string fails the whole array; an empty array is
      // accepted and gives no texts.
      for (const toml::node& element : *array) {
        Result<std::string> text = stringOf(element);
        if (!text) return usage(text.error().message + " in the array");
        texts.push_back(std::move(*text));
      }
      return texts;
    }
  }
  return usage("unexpected kind of key");
}

// Builds the list from the same tables findKey searches, so the message keeps up when a key is
// added. At the top level the names of the tables are allowed as well and are listed after the
// keys.
std::string knownKeys(std::string_view table) {
  std::string known;
  const auto add = [&known](std::string_view name) {
    known += known.empty() ? "" : ", ";
    known += name;
  };
  if (table == "board") {
    for (const Key& key : kBoardKeys) add(key.name);
  } else {
    for (const Key& key : kKeys) {
      if (key.table == table) add(key.name);
    }
    if (table.empty()) {
      add("board");
      for (const std::string_view name : kTables) add(name);
    }
  }
  return "unknown key (known here: " + known + ")";
}

// Returns null for an unknown name. The table has to match too, so "every" is found under "watch"
// but not under "serve". The pointer leads into a constant table and stays good for the whole run.
const Key* findKey(std::string_view table, std::string_view name) {
  if (table == "board") {
    const auto* found = std::ranges::find(kBoardKeys, name, &Key::name);
    return found == kBoardKeys.end() ? nullptr : found;
  }
  const auto* found = std::ranges::find_if(
      kKeys, [&](const Key& key) { return key.table == table && key.name == name; });
  return found == kKeys.end() ? nullptr : found;
}

// The keys of one table: each known, of its kind, and none a secret.
Result<void> readTable(ConfigFile& file, const toml::table& table, std::string_view tableName,
                       FileBoard* board) {
  for (const auto& [name, node] : table) {
    // The line of the key, not of its value, which may start further down when it is a long array.
    const std::size_t line = name.source().begin.line;
    if (tableName.empty() &&
        (name.str() == "board" || std::ranges::find(kTables, name.str()) != kTables.end())) {
      continue;  // read by readFile
    }
    // Comes before the lookup, so that the user gets the reason and not just "unknown key", and
    // before the value is touched, so that no message can repeat a secret.
    if (auto refused = refusal(tableName, name.str())) {
      return keyError(file.path, line, tableName, name.str(), *refused);
    }
    const Key* key = findKey(tableName, name.str());
    if (key == nullptr) {
      return keyError(file.path, line, tableName, name.str(), knownKeys(tableName));
    }
    Result<std::vector<std::string>> texts = valueOf(node, key->kind, file.directory);
    if (!texts) return keyError(file.path, line, tableName, name.str(), texts.error().message);
    // Checked while reading, because the option's own check sees the file's value only when
    // neither the command line nor a variable overrides it. The key is a String, so there is a
    // first text.
    if (key->name == "screen" && texts->front() != "auto" && texts->front() != "tv") {
      return keyError(file.path, line, tableName, name.str(),
                      R"(expected "auto" or "tv", not ")" + PrintableName(texts->front()) + "\"");
    }
    FileValue value{std::move(*texts), line};
    // Without a board the value goes into the map that Layers searches; with one it goes into that
    // board's own fields, as the same key may appear in several [[board]] tables.
    if (board == nullptr) {
      file.values.emplace(std::string(tableName) + "." + std::string(name.str()), std::move(value));
    } else if (key->name == "id") {
      if (value.texts.front().empty()) {
        return keyError(file.path, line, tableName, name.str(), "the board ID is empty");
      }
      board->id = value.texts.front();
      board->idLine = line;
    } else if (key->name == "title") {
      if (value.texts.front().empty()) {
        return keyError(file.path, line, tableName, name.str(),
                        "the title is empty; leave the key out for none");
      }
      board->title = std::move(value);
    } else {
      // findKey admits three names for a board, and two are dealt with above, so this is
      // session_file.
      board->sessionFile = std::move(value);
    }
  }
  return {};
}

Result<void> readBoards(ConfigFile& file, const toml::node& node, std::size_t line) {
  // A single [board] table is not an array and is refused. An empty array passes the check and
  // lists no boards.
  const auto* array = node.as_array();
  if (array == nullptr ||
      !std::ranges::all_of(*array, [](const toml::node& element) { return element.is_table(); })) {
    return keyError(file.path, line, "", "board",
                    "expected [[board]] tables, not " + typeName(node));
  }
  // Maps each ID to the line of its first appearance, for the message about a repeat.
  std::map<std::string, std::size_t, std::less<>> seen;
  for (const toml::node& element : *array) {
    FileBoard board;
    board.line = element.source().begin.line;
    if (Result<void> read = readTable(file, *element.as_table(), "board", &board); !read) {
      return read;
    }
    if (board.id.empty()) {
      return usage(file.path + ":" + std::to_string(board.line) +
                   ": [[board]] has no key \"id\": give the board's ID");
    }
    // Looked at before the board is added, so exactly kMostBoards are accepted and the next one is
    // refused with its own line.
    if (file.boards.size() == kMostBoards) {
      return usage(file.path + ":" + std::to_string(board.line) + ": [[board]]: at most " +
                   std::to_string(kMostBoards) + " boards in one configuration");
    }
    // emplace leaves an existing entry alone, so on a repeat `first` still holds the line of the
    // earlier board.
    if (const auto [first, added] = seen.emplace(board.id, board.idLine); !added) {
      return keyError(file.path, board.idLine, "board", "id",
                      "board " + PrintableName(board.id) + " is listed twice (first at line " +
                          std::to_string(first->second) + ")");
    }
    file.boards.push_back(std::move(board));
  }
  return {};
}

Result<void> readDocument(ConfigFile& file, const toml::table& root) {
  // The top level goes first, and a misspelt table name is reported there as an unknown key,
  // because only the names in kTables are passed over. After this the loop can ignore tables that
  // are absent.
  if (Result<void> top = readTable(file, root, "", nullptr); !top) return top;
  for (const std::string_view name : kTables) {
    const toml::node* node = root.get(name);
    if (node == nullptr) continue;
    const auto* table = node->as_table();
    if (table == nullptr) {
      return keyError(file.path, node->source().begin.line, "", name,
                      "expected a table ([" + std::string(name) + "]), not " + typeName(*node));
    }
    if (Result<void> read = readTable(file, *table, name, nullptr); !read) return read;
  }
  if (const toml::node* boards = root.get("board")) {
    return readBoards(file, *boards, boards->source().begin.line);
  }
  return {};
}

// The file's text, or nothing when `mayBeMissing` and there is no such file. The file holds no
// secret, so others may read it; but whoever may write it could send the sessions elsewhere.
Result<std::optional<std::string>> readText(const std::string& path, bool mayBeMissing) {
  const std::string name = "configuration file " + path;
  // O_NONBLOCK so that a FIFO cannot keep the open waiting; it is refused below.
  const Descriptor opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!opened) {
    // Only the default file may be missing, and only when the path does not exist; a file that is
    // there but cannot be opened is an error either way.
    if (errno == ENOENT && mayBeMissing) return std::nullopt;
    return usage("cannot open " + name + ": " + std::strerror(errno));
  }
  // The checks look at the open descriptor and not at the path, so they concern the very file that
  // is read below, even if the path is changed meanwhile.
  struct stat status {};
  if (::fstat(opened.get(), &status) != 0) {
    return usage("cannot read " + name + ": " + std::strerror(errno));
  }
  if (!S_ISREG(status.st_mode)) return usage(name + " is not a regular file");
  if (status.st_uid != ::geteuid()) return usage(name + " belongs to another user");
  // 022 is the write bit of group and of others: mode 0644 leaves 0 and passes, while 0664 leaves
  // 020 and is refused.
  if ((status.st_mode & 022U) != 0) {
    return usage(name + " is writable by group or others (mode " + octalMode(status.st_mode) +
                 "); chmod go-w " + path);
  }
  std::string text;
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t got = ::read(opened.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return usage("cannot read " + name + ": " + std::strerror(errno));
    }
    if (got == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(got));
    // Counted while reading, so the limit holds even if the file grows after the check above.
    // Exactly 1 MiB passes, and the text can exceed the limit by at most one buffer before the
    // reading stops.
    if (text.size() > kMostConfigBytes) return usage(name + " is larger than 1 MiB");
  }
  return text;
}

// The file named by --config, else the default one when it exists; nothing when there is none.
Result<std::optional<ConfigFile>> readFile(const std::string& given, std::string& origin) {
  // Sets `origin` on the way, also when there is no file, so that the description can say why.
  std::string path = given;
  if (given.empty()) {
    Result<fs::path> found = defaultConfigFile();
    if (!found) {
      origin = "none (" + found.error().message + ")";
      // Having no place for a default file is not an error: the run goes on with the other
      // sources.
      return std::nullopt;
    }
    path = found->string();
    origin = "default";
  } else {
    origin = "option --config";
  }
  Result<std::optional<std::string>> text = readText(path, given.empty());
  if (!text) return tl::unexpected(std::move(text.error()));
  if (!*text) {
    origin = "none (" + path + " does not exist)";
    return std::nullopt;
  }
  ConfigFile file;
  file.path = path;
  file.name = fs::path(path).filename().string();
  std::error_code error;
  // Made absolute first, since parent_path of a bare "config.toml" would be empty. The form with
  // an error code keeps a failure from being thrown.
  file.directory = fs::absolute(fs::path(path), error).parent_path();
  if (error) return usage("cannot find the directory of " + path + ": " + error.message());
  // The toml++ parser reports bad syntax by throwing; it is turned into the same kind of error as
  // the rest here and does not leave this function.
  try {
    const toml::table root = toml::parse(**text, path);
    if (Result<void> read = readDocument(file, root); !read) {
      return tl::unexpected(std::move(read.error()));
    }
  } catch (const toml::parse_error& failure) {
    return usage(path + ":" + std::to_string(failure.source().begin.line) + ": " +
                 std::string(failure.description()));
  }
  return file;
}

std::string shownValue(Kind kind, const std::vector<std::string>& texts) {
  if (kind == Kind::Strings) {
    std::string out = "[";
    // A size above 1 means that something already follows the bracket, so a comma is due: two
    // hosts give ["a", "b"], and none give [].
    for (const std::string& text : texts) out += (out.size() > 1 ? ", " : "") + tomlString(text);
    return out + "]";
  }
  if (texts.empty()) return "(none)";
  // Numbers and booleans are bare in TOML, and the other kinds are quoted. A duration written as
  // 900 is therefore shown as "900".
  if (kind == Kind::Integer || kind == Kind::Boolean) return texts.front();
  return tomlString(texts.front());
}

// A variable's value when it is set and not empty.
const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// What a check of `option` said, without the option's name, which is not what the user wrote.
std::string checkMessage(const CLI::ParseError& error, const CLI::Option& option) {
  std::string message = error.what();
  // A message "--every: too short" becomes "too short"; one without the prefix is left whole.
  if (const std::string prefix = option.get_name() + ": "; message.starts_with(prefix)) {
    message.erase(0, prefix.size());
  }
  return message;
}

// `option` takes `texts` as if given on the command line: its check and conversion run.
Result<void> give(CLI::Option& option, const std::vector<std::string>& texts,
                  const std::function<std::string()>& where) {
  // Meant for an option with no results yet: add_result appends, so a value from a lower source
  // would join the one already there. Afterwards count() is no longer zero, which is why one app
  // should go through this once. `where` is called only on failure.
  try {
    for (const std::string& text : texts) option.add_result(text);
    option.run_callback();
  } catch (const CLI::ParseError& error) {
    return usage(where() + checkMessage(error, option));
  }
  return {};
}

// Lays the sources over one another, key by key, and records the winner in `out`. It keeps
// references and a pointer to what configure owns, so it must not outlive that call; `file` is
// null when there is no configuration file.
class Layers {
 public:
  Layers(CLI::App& app, const ConfigFile* file, Configuration& out)
      : app(app), file(file), out(out) {}

  // Every key but the boards, in the order of the table of keys.
  Result<void> settings();
  // Run after settings, so that the rows of the boards follow those of all other tables.
  Result<void> boards(const std::vector<std::string>& boardOptions);

 private:
  // CLI11 throws when the subcommand or option does not exist, so a row in kKeys that names an
  // option needs that option on the matching command.
  CLI::Option& option(std::string_view table, std::string_view name) {
    CLI::App* command = table.empty() ? &app : app.get_subcommand(std::string(table));
    return *command->get_option(std::string(name));
  }
  [[nodiscard]] const FileValue* fromFile(std::string_view table, std::string_view key) const {
    return file != nullptr ? file->find(table, key) : nullptr;
  }
  // "config.toml:7: [watch] key "every": ", before what a check of the value said.
  [[nodiscard]] std::function<std::string()> where(const Key& key, const FileValue& value) const {
    // Holds references to the key and value, which live in the constant table and in the file's
    // map, and builds the text only when a check has failed.
    return [this, &key, &value] {
      return file->path + ":" + std::to_string(value.line) + ": " + tableLabel(key.table) +
             "key \"" + std::string(key.name) + "\": ";
    };
  }
  void show(std::string_view table, std::string_view key, std::string value, std::string origin);
  Result<void> optionKey(const Key& key);
  Result<void> notify(const Key& key);
  void fileOnly(const Key& key, std::string& into);
  std::string session(BoardSettings& board, const FileBoard* listed);
  void showBoard(const BoardSettings& board, const std::string& origin, const FileBoard* listed,
                 const std::string& sessionOrigin);

  CLI::App& app;
  const ConfigFile* file;
  Configuration& out;
  // Starts empty, the same as the top level's name, so those keys are shown without a heading,
  // ahead of the first table as TOML requires.
  std::string_view shownTable;
};

void Layers::show(std::string_view table, std::string_view key, std::string value,
                  std::string origin) {
  // A heading is added when the table changes, so each appears once as long as kKeys keeps the
  // rows of a table together.
  if (table != shownTable) {
    shownTable = table;
    // The empty key is what tells describeConfiguration that this row is a heading.
    out.shown.push_back({"[" + std::string(table) + "]", "", "", ""});
  }
  out.shown.push_back({std::string(table), std::string(key), std::move(value), std::move(origin)});
}

Result<void> Layers::settings() {
  for (const Key& key : kKeys) {
    // Starts out as success, so a key that takes none of the branches, or the one without a
    // result, does not stop the loop.
    Result<void> done;
    if (key.name == "notify_file") {
      done = notify(key);
    } else if (key.name == "cache_directory") {
      fileOnly(key, out.cacheDirectory);
    } else if (!key.option.empty()) {
      done = optionKey(key);
    }  // session_file is shown with each board that takes it
    if (!done) return done;
  }
  return {};
}

Result<void> Layers::optionKey(const Key& key) {
  CLI::Option& opt = option(key.table, key.option);
  // Nothing has been given to this option from the lower sources yet, so any result is the command
  // line's. It wins, and the variable and the file are not consulted.
  if (opt.count() > 0) {
    // A flag is converted to a bool first, since its stored text need not read "true" or "false".
    show(key.table, key.name,
         key.kind == Kind::Boolean ? std::string(opt.as<bool>() ? "true" : "false")
                                   : shownValue(key.kind, opt.results()),
         "option " + opt.get_name());
    return {};
  }
  if (const char* value = key.variable != nullptr ? variable(key.variable) : nullptr) {
    const std::string name = key.variable;
    Result<void> given = give(opt, {value}, [&name] { return "variable " + name + ": "; });
    // Shown only once the option has accepted the value; a refused one ends the run with the error
    // instead.
    if (given) show(key.table, key.name, tomlString(value), "variable " + name);
    return given;
  }
  if (const FileValue* value = fromFile(key.table, key.name)) {
    Result<void> given = give(opt, value->texts, where(key, *value));
    if (given) show(key.table, key.name, shownValue(key.kind, value->texts), file->at(value->line));
    return given;
  }
  std::string shown;
  // The key's own text comes first, for defaults worked out at run time or that the option cannot
  // express.
  if (key.shownDefault != nullptr) {
    shown = key.shownDefault();
  } else if (key.kind == Kind::Boolean) {
    shown = "false";
  } else {
    // Makes CLI11 take the default from the variable the option is bound to, which still holds it
    // because no source has set the option.
    opt.capture_default_str();
    shown = key.kind == Kind::String ? tomlString(opt.get_default_str()) : opt.get_default_str();
  }
  show(key.table, key.name, shown, "default");
  return {};
}

// The webhook URL: --notify-file or --notify, else KESTRY_NOTIFY_URL, else the file's
// notify_file. Only a file's path is ever shown.
Result<void> Layers::notify(const Key& key) {
  // Two options stand behind this one setting, so optionKey cannot handle it. The file option is
  // looked at first and is the one shown if both have been given.
  CLI::Option& url = option("watch", "--notify");
  CLI::Option& notifyFile = option("watch", "--notify-file");
  if (notifyFile.count() > 0) {
    show(key.table, key.name, tomlString(notifyFile.results().front()), "option --notify-file");
  } else if (url.count() > 0) {
    show(key.table, "notify_url", "(not shown)", "option --notify");
  } else if (const char* value = variable("KESTRY_NOTIFY_URL")) {
    // Handed to --notify, so the URL passes the same check as one from the command line; its row
    // says only that a URL is set.
    Result<void> given =
        give(url, {value}, [] { return std::string("variable KESTRY_NOTIFY_URL: "); });
    if (!given) return given;
    show(key.table, "notify_url", "(not shown)", "variable KESTRY_NOTIFY_URL");
  } else if (const FileValue* path = fromFile(key.table, key.name)) {
    // The path was already joined to the file's directory when it was read, so --notify-file
    // receives it in full.
    Result<void> given = give(notifyFile, path->texts, where(key, *path));
    if (!given) return given;
    show(key.table, key.name, tomlString(path->texts.front()), file->at(path->line));
  } else {
    show(key.table, key.name, "(none)", "default");
  }
  return {};
}

// A key that only the file sets; `into` holds the default until then.
void Layers::fileOnly(const Key& key, std::string& into) {
  if (const FileValue* value = fromFile(key.table, key.name)) {
    into = value->texts.front();
    show(key.table, key.name, tomlString(into), file->at(value->line));
  } else if (key.name == "cache_directory") {
    // Shows the path that will be worked out, or why there is none; `into` itself is left as it
    // was.
    show(key.table, key.name, defaultPath(cacheDirectory()), "default");
  } else {
    show(key.table, key.name, tomlString(into), "default");
  }
}

// The session source of one board, and where it came from: the command line's, else a
// variable's, else the board's own in the file, else the file's for every board, else the
// terminal.
std::string Layers::session(BoardSettings& board, const FileBoard* listed) {
  // Fills board.sessionFile when the source is a file and leaves it empty otherwise. The empty
  // field is what later makes forEachBoard take the shared session, read from KESTRY_SESSION or
  // the terminal.
  if (CLI::Option& given = option("", "--session-file"); given.count() > 0) {
    board.sessionFile = given.results().front();
    return "option --session-file";
  }
  // Only whether it is set matters here; the value is not copied. It ranks above
  // KESTRY_SESSION_FILE and above the files named in the configuration.
  if (variable("KESTRY_SESSION") != nullptr) return "variable KESTRY_SESSION";
  if (const char* path = variable("KESTRY_SESSION_FILE")) {
    board.sessionFile = path;
    return "variable KESTRY_SESSION_FILE";
  }
  // A board's own file ranks above the common one, so one board can use another account's session
  // while the rest share the top-level key.
  if (listed != nullptr && listed->sessionFile) {
    board.sessionFile = listed->sessionFile->texts.front();
    return file->at(listed->sessionFile->line);
  }
  if (const FileValue* common = fromFile("", "session_file")) {
    board.sessionFile = common->texts.front();
    return file->at(common->line);
  }
  return "default";
}

void Layers::showBoard(const BoardSettings& board, const std::string& origin,
                       const FileBoard* listed, const std::string& sessionOrigin) {
  out.shown.push_back({"[[board]]", "", "", origin});
  const bool fromFile = listed != nullptr && origin == file->at(listed->line);
  out.shown.push_back(
      {"[[board]]", "id", tomlString(board.id), fromFile ? file->at(listed->idLine) : origin});
  if (listed != nullptr && listed->title) {
    out.shown.push_back(
        {"[[board]]", "title", tomlString(board.title), file->at(listed->title->line)});
  } else {
    out.shown.push_back({"[[board]]", "title", "(none)", "default"});
  }
  // Three cases: a file is shown by its path, an empty field with the origin "default" means the
  // terminal, and an empty field with another origin is KESTRY_SESSION, whose value is not shown.
  if (!board.sessionFile.empty()) {
    out.shown.push_back(
        {"[[board]]", "session_file", tomlString(board.sessionFile), sessionOrigin});
  } else if (sessionOrigin == "default") {
    out.shown.push_back({"[[board]]", "session", "(asked on the terminal)", sessionOrigin});
  } else {
    out.shown.push_back({"[[board]]", "session", "(not shown)", sessionOrigin});
  }
}

// The boards: every --board, else KESTRY_BOARD, else the file's list; a board the file lists
// takes its title and session source from there however it was named.
Result<void> Layers::boards(const std::vector<std::string>& boardOptions) {
  std::vector<std::pair<std::string, std::string>> named;  // id, origin
  for (const std::string& given : boardOptions) {
    if (given.empty()) return usage("the board ID is empty");
    Result<std::string> id = boardIdOf(given);
    if (!id) return tl::unexpected(id.error());
    // Compared after boardIdOf, so two arguments that come to the same ID count as a repeat.
    if (std::ranges::find(named, *id, &std::pair<std::string, std::string>::first) != named.end()) {
      return usage("--board " + PrintableName(*id) + " is given twice");
    }
    named.emplace_back(std::move(*id), "option --board");
  }
  // The sources replace one another and are not merged: a single --board hides both the variable
  // and the whole list in the file.
  if (boardOptions.empty()) {
    // Uses getenv directly because variable() treats empty as unset: an empty KESTRY_BOARD is an
    // error here and does not fall through to the file's list.
    if (const char* id = std::getenv("KESTRY_BOARD"); id != nullptr) {
      if (*id == '\0') return usage("the board ID is empty (KESTRY_BOARD)");
      Result<std::string> board = boardIdOf(id);
      if (!board) return tl::unexpected(board.error());
      named.emplace_back(std::move(*board), "variable KESTRY_BOARD");
    } else if (file != nullptr) {
      // No check for repeats is needed, as readBoards has already refused them.
      for (const FileBoard& board : file->boards) {
        named.emplace_back(board.id, file->at(board.line));
      }
    }
  }
  if (named.size() > kMostBoards) {
    return usage("at most " + std::to_string(kMostBoards) + " boards in one run; " +
                 std::to_string(named.size()) + " given");
  }
  for (const auto& [id, origin] : named) {
    // Stays null for a board the file does not list, which then has no title and takes the common
    // session source.
    const FileBoard* listed = nullptr;
    if (file != nullptr) {
      const auto found = std::ranges::find(file->boards, id, &FileBoard::id);
      if (found != file->boards.end()) listed = &*found;
    }
    BoardSettings board{id, listed != nullptr && listed->title ? listed->title->texts.front() : "",
                        ""};
    // Must come before showBoard and the push below: it fills in board.sessionFile, which both of
    // them use.
    const std::string sessionOrigin = session(board, listed);
    showBoard(board, origin, listed, sessionOrigin);
    out.boards.push_back(std::move(board));
  }
  // Having no board is not an error at this point. The row has an empty key, so it is printed
  // alone like a heading, as a TOML comment.
  if (named.empty()) {
    out.shown.push_back(
        {"# no board: name one with --board ID, KESTRY_BOARD or a [[board]] table", "", "", ""});
  }
  return {};
}

// The width of "key = value" before the origin, so that the origins line up.
constexpr std::size_t kShownWidth = 40;

}  // namespace

Result<Configuration> configure(CLI::App& app, const std::string& configFile,
                                const std::vector<std::string>& boardOptions) {
  Configuration out;
  Result<std::optional<ConfigFile>> file = readFile(configFile, out.fileOrigin);
  if (!file) return tl::unexpected(std::move(file.error()));
  // Left empty when there is no file; describeConfiguration then prints the origin alone, which
  // holds the reason.
  if (*file) out.file = (*file)->path;
  // The pointer leads into `file` above, which outlives `layers`.
  Layers layers(app, *file ? &**file : nullptr, out);
  // The boards are settled only if every other setting was accepted; the first error is the one
  // returned.
  Result<void> done = layers.settings().and_then([&] { return layers.boards(boardOptions); });
  if (!done) return tl::unexpected(std::move(done.error()));
  return out;
}

std::string describeConfiguration(const Configuration& configuration) {
  std::string out = "# configuration file: ";
  out += configuration.file.empty() ? configuration.fileOrigin
                                    : configuration.file + " (" + configuration.fileOrigin + ")";
  out += '\n';
  for (const ShownSetting& setting : configuration.shown) {
    // A row without a key is a heading: it gets a blank line before it, and an origin only if it
    // has one, as a [[board]] does.
    if (setting.key.empty()) {
      out += "\n" + setting.table;
      if (!setting.origin.empty()) out += "  # " + setting.origin;
      out += '\n';
      continue;
    }
    std::string line = setting.key + " = " + setting.value;
    // "year = 2025" is 11 characters and is padded to 40. The maximum keeps resize from cutting
    // off a longer line, whose origin then simply stands further right.
    line.resize(std::max(line.size(), kShownWidth), ' ');
    out += line + "  # " + setting.origin + "\n";
  }
  return out;
}

}  // namespace kestry::app
