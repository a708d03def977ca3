#pragma once

// What the command writes: the output on standard output, log and error lines on standard error.

#include <string_view>

#include <kestry/error.h>

namespace kestry::app {

// Writes all of `text` to `fd`, through short writes and interruptions; false on a failure, with
// errno set.
bool writeAll(int fd, std::string_view text);

// Writes all of `text` to standard output; fails with "writing the output: <reason>".
Result<void> writeOutput(std::string_view text);

// Writes "<UTC timestamp> <text>" as one line to standard error.
void logLine(std::string_view text);

// Writes "kestry: <text>" as one line to standard error.
void printError(std::string_view text);

}  // namespace kestry::app
