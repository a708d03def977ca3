// Placeholder until the watcher lands; it replaces this file.

#include "watch.h"

namespace kestry::app {

void addWatchOptions(CLI::App& /*command*/, WatchOptions& /*options*/) {}

int runWatch(const CommonOptions& /*common*/, const WatchOptions& /*options*/) {
  printError("watch is not built yet");
  return kExitFailure;
}

}  // namespace kestry::app
