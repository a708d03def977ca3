/*
 * Encodes a member key into one path segment and decodes a segment back, byte by byte, so that
 * decoding an encoded key gives the same bytes. The encoder is the stricter side: it escapes
 * whatever keptAsIs refuses, while the decoder also takes unescaped bytes the encoder would not
 * write, except '/'.
 */
#include "serve/member_path.h"

namespace kestry::app {
namespace {

bool keptAsIs(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '_' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string memberSegment(std::string_view key) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string segment;
  segment.reserve(key.size());
  for (const char c : key) {
    // Unsigned, so that the shift by 4 gives 0 to 15; a negative char would index outside kHex.
    const auto byte = static_cast<unsigned char>(c);
    if (keptAsIs(byte)) {
      segment += c;
    } else {
      segment += '%';
      segment += kHex[byte >> 4];
      segment += kHex[byte & 0xf];
    }
  }
  return segment;
}

std::optional<std::string> memberKeyOf(std::string_view segment) {
  std::string key;
  key.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    if (c == '/') return std::nullopt;
    if (c != '%') {
      key += c;
      continue;
    }
    // Two characters must follow the '%': for "%4", i + 2 and the size are both 2, so it is
    // refused.
    if (i + 2 >= segment.size()) return std::nullopt;
    const int high = hexValue(segment[i + 1]);
    const int low = hexValue(segment[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    key += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return key;
}

std::string memberHref(std::string_view key) {
  if (key == "." || key == "..") return {};
  return "/member/" + memberSegment(key);
}

}  // namespace kestry::app
