#pragma once

// `kestry show`: the board, ranked, as a table, JSON or TSV.

#include <string>

#include <CLI/CLI.hpp>

#include "common.h"

namespace kestry::app {

struct ShowOptions {
  std::string sort = "local";    // --sort local|stars
  std::string format = "table";  // --format table|json|tsv
  std::string color = "auto";    // --color auto|always|never
};

// Declares the subcommand's own options on `command`.
void addShowOptions(CLI::App& command, ShowOptions& options);

// Runs it; returns the exit status.
int runShow(const CommonOptions& common, const ShowOptions& options);

}  // namespace kestry::app
