#pragma once

// Where the session comes from: a file, the environment, or the terminal.

#include <string>

#include <kestry/error.h>

namespace kestry::app {

// The session, from the first of: `sessionFile` (--session-file) when not empty, KESTRY_SESSION
// (overwritten and removed from the environment once read), the file named by
// KESTRY_SESSION_FILE, or asked for without echo when standard input is a terminal. The message
// of a failure never holds the session.
Result<std::string> readSession(const std::string& sessionFile);

}  // namespace kestry::app
