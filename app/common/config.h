#pragma once

// The configuration file, and the one rule that layers it under the command line: an option
// given beats its variable, which beats the file, which beats the default.
//
// The file is TOML: the common settings at the top level, then [show], [watch] and [serve] for
// each program's, and one [[board]] table per board. A key is named as its option is, without
// the dashes and with "_" for "-". Secrets are never in the file itself, only the paths of files
// that hold them; relative paths are taken from the file's own directory.

#include <cstddef>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include <kestry/error.h>

#include "common/options.h"

namespace kestry::app {

// Most boards one run follows.
constexpr std::size_t kMostBoards = 50;

// One line of `kestry config`: a key with its value as the file would hold it, and where that
// came from ("default", "config.toml:7", "variable KESTRY_CONTACT", "option --year").
struct ShownSetting {
  std::string table;  // "" for the top level, "[watch]", "[[board]]"...
  std::string key;    // empty: the table's header line
  std::string value;
  std::string origin;
};

struct Configuration {
  std::string file;        // the file read; empty when there was none
  std::string fileOrigin;  // why that file, or where none was found
  std::vector<BoardSettings> boards;
  std::string cacheDirectory;       // empty: the default, by the XDG rule
  std::vector<ShownSetting> shown;  // every setting, for `kestry config`
};

// Reads the configuration file (`configFile`, else $XDG_CONFIG_HOME/kestry/config.toml when it
// exists), checks all of it, and gives each option of `app` (the command, with its subcommands
// show, watch and serve) that the command line left unset the value of its variable, else the
// file's, checked as the option checks it. `boardOptions`: every --board given, in order.
// A failure (ErrorKind::Usage) is one line naming the file, the line and the key.
Result<Configuration> configure(CLI::App& app, const std::string& configFile,
                                const std::vector<std::string>& boardOptions);

// What `kestry config` prints: every setting in effect and where it came from, each secret only
// as its source.
std::string describeConfiguration(const Configuration& configuration);

}  // namespace kestry::app
