/*
 * Percent-encodes text byte by byte, so a multibyte UTF-8 character becomes several escapes.
 */
#include "escape.h"

namespace kestry {

namespace {

// ASCII only, whatever the locale says a letter is.
bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string escapeSegment(std::string_view text) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (isUnreserved(c)) {
      escaped += c;
    } else {
      // Where char is signed, a byte above 0x7F would shift to a negative index; as unsigned, 0xC3
      // gives 12 and 3, hence "%C3".
      const auto byte = static_cast<unsigned char>(c);
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xF];
    }
  }
  return escaped;
}

}  // namespace kestry
