/*
 * Builds the list of security headers once and writes it into a complete raw HTTP answer, so that
 * an answer sent past httplib carries the same headers as the others.
 */
#include "serve_headers.h"

namespace kestry::app {

const std::vector<std::pair<std::string, std::string>>& securityHeaders() {
  static const std::vector<std::pair<std::string, std::string>> kHeaders = {
      {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  };
  return kHeaders;
}

std::string closingAnswer(int status, std::string_view reason, std::string_view text) {
  std::string body(text);
  body += '\n';
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += reason;
  out += "\r\n";
  for (const auto& [name, value] : securityHeaders()) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "Content-Type: ";
  out += kTextType;
  // The size is taken after the newline was added, so "not found" counts as 10 bytes; a smaller
  // number would cut the text short.
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace kestry::app
