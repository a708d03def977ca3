#pragma once

// The watcher's state file on disk: its directory, the file and SQLite's own files beside it,
// all checked before SQLite opens them by name, and the lock that keeps a second watcher away.

#include <filesystem>

#include <kestry/error.h>

#include "descriptor.h"

namespace kestry::app {

// The state file, created with mode 0600 when missing, open, and locked against every other
// watcher for as long as the descriptor stays open (flock). Fails when its directory (made with
// mode 0700 when missing) is not this user's or group or others may write to it; when the file
// is not a regular file of this user or has any group or other bit; when its "-wal" or "-shm"
// file is there but is not a regular file of this user; and, at once, with "another watcher is
// using <file>" when another process holds the lock.
Result<Descriptor> lockStateFile(const std::filesystem::path& file);

// Fails unless `file`, looked up by name, is the file `locked` is open on: SQLite opens it by
// name after lockStateFile checked it.
Result<void> checkSameFile(const Descriptor& locked, const std::filesystem::path& file);

}  // namespace kestry::app
