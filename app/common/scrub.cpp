/*
 * Overwrites option and environment values in place, through the pointers the process already
 * holds.
 */
#include "common/scrub.h"

#include <cstdlib>
#include <string_view>

#include "wipe.h"

namespace kestry::app {

void scrubOptionValues(int argc, char** argv, const char* option) {
  const std::string_view name(option);
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == name && i + 1 < argc) {
      wipe(argv[i + 1]);
      // The value is skipped, so it is not itself compared with the option's name.
      ++i;
    } else if (argument.size() > name.size() && argument.starts_with(name) &&
               argument[name.size()] == '=') {
      wipe(argv[i] + name.size() + 1);
    }
  }
}

void scrubVariable(const char* name) {
  if (char* value = std::getenv(name); value != nullptr) {
    wipe(value);
  }
  // The wipe must come first, while getenv can still find the value.
  unsetenv(name);
}

}  // namespace kestry::app
