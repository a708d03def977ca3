#pragma once

// Private: FNV-1a, 64 bits, and its 16 lower-case hex digits: a checksum that only has to change
// when the bytes do, for the disk cache's files and serve's entity tags. Inline, so the command
// has its own copy and nothing private is exported from a shared libkestry.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestry {

inline std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const unsigned char byte : bytes) {
    hash = (hash ^ byte) * 0x100000001b3ULL;
  }
  return hash;
}

inline std::string hex(std::uint64_t value) {
  std::string digits(16, '0');
  for (auto digit = digits.rbegin(); digit != digits.rend(); ++digit, value >>= 4) {
    *digit = "0123456789abcdef"[value & 0xF];
  }
  return digits;
}

}  // namespace kestry
