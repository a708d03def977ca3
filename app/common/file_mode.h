#pragma once

// The one check of a file only its owner may use: the session file, the notify URL's file and
// the watcher's state.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include <kestry/error.h>

namespace kestry::app {

// "0644": the permission bits, in octal.
std::string octalMode(mode_t mode);

// Fails with "<label> <path> is accessible by group or others (mode 0644); chmod 600 <path>"
// when any group or other bit is set, as ssh refuses a key.
Result<void> refuseGroupOrOtherBits(const struct stat& status, std::string_view label,
                                    const std::string& path);

}  // namespace kestry::app
