/*
 * Overwrites option values and environment variables where they lie in the process's memory, so
 * callers must copy what they still need first.
 */
#include "scrub.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kestry::app {

void scrubOptionValues(int argc, char** argv, const char* option) {
  const std::string_view name(option);
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == name && i + 1 < argc) {
      explicit_bzero(argv[i + 1], std::strlen(argv[i + 1]));
      ++i;
    } else if (argument.size() > name.size() && argument.starts_with(name) &&
               argument[name.size()] == '=') {
      // The "=" must follow the name directly, so --notify-file=x is left alone when the option is
      // --notify.
      explicit_bzero(argv[i] + name.size() + 1, argument.size() - name.size() - 1);
    }
  }
}

void scrubVariable(const char* name) {
  if (char* value = std::getenv(name); value != nullptr) {
    explicit_bzero(value, std::strlen(value));
  }
  unsetenv(name);
}

}  // namespace kestry::app
