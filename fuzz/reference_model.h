#pragma once

// A small reference reader of board bodies, written from the decoding rules alone and sharing
// nothing with the library's decoder: the grammar with its first syntax error, and the board
// that the rules give for a body that is valid JSON.

#include <kestry/leaderboard.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace reference {

inline constexpr std::size_t kMaxDepth = 10000;

// The first syntax error of a body, reading from its start.
struct SyntaxError {
  enum Kind { None, End, Byte, Depth } kind = None;
  std::size_t offset = 0;
  bool valueExpected = false;  // the offending byte stands where a value must begin
};

// RFC 8259 grammar, any bytes of 0x80 and above inside strings, nesting up to kMaxDepth.
SyntaxError firstSyntaxError(std::string_view body);

// What the rules make of a body with no syntax error: whether it decodes, and the board.
struct Expected {
  bool ok = true;
  kestry::Leaderboard board;
};
Expected expectedBoard(std::string_view body);

// The last-star reading: an optional sign and decimal digits within int64, else 0.
std::int64_t starSeconds(std::string_view raw);

bool isValidUtf8(std::string_view s);

// The value of a hexadecimal digit, or -1.
int hexValue(char c);

}  // namespace reference
