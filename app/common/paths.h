#pragma once

// Where the command keeps its files, by the XDG base directory rule, the one rule for both:
// $XDG_CACHE_HOME or $XDG_STATE_HOME when the variable holds an absolute path, else a directory
// under the home directory, which is $HOME when that is an absolute path, else the home
// directory of the user's account. A relative or empty value counts as not set.

#include <filesystem>

#include <kestry/error.h>

namespace kestry::app {

// The disk cache directory: $XDG_CACHE_HOME/kestry, else ~/.cache/kestry.
Result<std::filesystem::path> cacheDirectory();

// The watcher's default state file: $XDG_STATE_HOME/kestry/watch.db, else
// ~/.local/state/kestry/watch.db.
Result<std::filesystem::path> defaultStateFile();

}  // namespace kestry::app
