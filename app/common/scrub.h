#pragma once

// Secrets the process was started with, overwritten where they were given: /proc/PID/cmdline and
// /proc/PID/environ show the process's own memory, which every local user may read (cmdline) or
// the user's other processes (environ), for as long as the process runs.

namespace kestry::app {

// Zeroes the value of every `option` among the arguments, given as "--option VALUE" or
// "--option=VALUE". The caller parses a copy of the arguments.
void scrubOptionValues(int argc, char** argv, const char* option);

// Overwrites the value of the variable `name` in place, then removes it from the environment.
void scrubVariable(const char* name);

}  // namespace kestry::app
