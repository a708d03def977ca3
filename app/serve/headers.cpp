/*
 * Builds the list of header pairs once, on the first call, and hands every caller a reference to
 * that same list.
 */
#include "serve/headers.h"

namespace kestry::app {

const std::vector<std::pair<std::string, std::string>>& securityHeaders() {
  static const std::vector<std::pair<std::string, std::string>> kHeaders = {
      {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  };
  return kHeaders;
}

}  // namespace kestry::app
