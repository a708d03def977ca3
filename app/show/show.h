#pragma once

// `kestry show`: the board, ranked, as a table, JSON or TSV; one day of it with --day; either
// as it stood at an earlier instant with --at.

#include <string>

#include <CLI/CLI.hpp>

#include "common/options.h"

namespace kestry::app {

struct ShowOptions {
  std::string sort = "local";    // --sort local|stars|delta (delta with --day only)
  std::string format = "table";  // --format table|json|tsv
  std::string color = "auto";    // --color auto|always|never
  std::string day;               // --day D|latest, D a day of the calendar; empty: the board
  std::string at;                // --at RFC 3339; empty: the board as fetched
};

// Declares the subcommand's own options on `command`.
void addShowOptions(CLI::App& command, ShowOptions& options);

// Runs it; returns the exit status.
int runShow(const CommonOptions& common, const ShowOptions& options);

}  // namespace kestry::app
