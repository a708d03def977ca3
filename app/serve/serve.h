#pragma once

// `kestry serve`: the board as a live web page, for a team's screen.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/options.h"

namespace kestry::app {

struct ServeOptions {
  std::string listen = "127.0.0.1:8080";  // --listen ADDR:PORT
  std::vector<std::string> allowHosts;    // --allow-host NAME, repeatable
  int threads = 0;                        // --threads N; 0: the cores, up to 4
  bool accessLog = false;                 // --access-log
  std::string screen = "auto";            // --screen auto|tv
  std::string title;                      // --title TEXT; empty: "Board ID · YEAR"
};

// Declares the subcommand's own options on `command`.
void addServeOptions(CLI::App& command, ServeOptions& options);

// Runs it until SIGINT or SIGTERM; returns the exit status.
int runServe(const CommonOptions& common, const ServeOptions& options);

// What the loopback test build changes, so that a test need not wait for real time to pass.
struct ServeTestHooks {
  int refreshSeconds = 60;                        // how often the page asks for the board
  std::function<void()> afterFetch;               // e.g. moves the clock on by 15 minutes
  std::chrono::milliseconds headTime{10000};      // for a request head
  std::chrono::milliseconds keepAliveTime{5000};  // between two requests
};
void setServeTestHooks(ServeTestHooks hooks);

}  // namespace kestry::app
