/*
 * Binds three flags to a ShowOptions and turns a client that could not be made into a printed
 * message and a failure status.
 */
#include "show.h"

namespace kestry::app {

// CLI11 writes to these fields while parsing, so `options` must live until then; a flag not given
// leaves its default.
void addShowOptions(CLI::App& command, ShowOptions& options) {
  command.add_option("--sort", options.sort, "Order: local (score) or stars")
      ->check(CLI::IsMember({"local", "stars"}));
  command.add_option("--format", options.format, "Output: table, json or tsv")
      ->check(CLI::IsMember({"table", "json", "tsv"}));
  command.add_option("--color", options.color, "Colour the table: auto, always or never")
      ->check(CLI::IsMember({"auto", "always", "never"}));
}

int runShow(const CommonOptions& common, const ShowOptions& /*options*/) {
  auto client = makeClient(common);
  if (!client) {
    printError(client.error().message);
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace kestry::app
