#pragma once

// Private: what each byte of a JSON text is to the scanner, and the runs of bytes inside a
// string that need no look one by one, found sixteen bytes at a time with SSE2 where there is
// SSE2 and eight at a time otherwise. The careful reader and the quick skip share them.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestry::json::detail {

// How the string reader treats each byte: most bytes are copied as they are.
enum ByteClass : std::uint8_t { Plain, Quote, Backslash, Control, NonAscii };

inline constexpr std::array<std::uint8_t, 256> kStringBytes = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) {
    table[c] = Control;
  }
  table['"'] = Quote;
  table['\\'] = Backslash;
  for (int c = 0x80; c < 0x100; ++c) {
    table[c] = NonAscii;
  }
  return table;
}();

// Where the run of bytes that a string holds as they are, starting at `p`, ends: at `end` or
// at the first byte the string reader must look at (a quote, a backslash, a control byte and,
// unless AnyHighByte, a byte above 0x7F).
template <bool AnyHighByte>
inline const char* plainRunEnd(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  // Sixteen bytes at a time, one mask bit for each byte to look at. Bytes compare as signed
  // here, so "below 0x20" takes in the bytes above 0x7F too.
  for (; end - p >= 16; p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special = AnyHighByte
                                ? _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes)
                                : _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
    const __m128i marks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                                    _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                                       special);
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(marks));
    if (mask != 0) {
      return p + std::countr_zero(mask);
    }
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time. Each term below sets the top bit of every byte that is of one of
    // those kinds (and perhaps of some bytes after it, through borrows; never before it), so
    // the lowest bit set marks the first byte to look at.
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kTops = 0x8080808080808080;
    const auto zeroBytes = [](std::uint64_t x) { return (x - kOnes) & ~x; };
    for (; end - p >= 8; p += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, p, sizeof word);
      const std::uint64_t below0x20 = (word - kOnes * 0x20) & ~word;
      std::uint64_t marks = zeroBytes(word ^ (kOnes * '"')) | zeroBytes(word ^ (kOnes * '\\')) |
                            below0x20 | (AnyHighByte ? 0 : word);
      marks &= kTops;
      if (marks != 0) {
        return p + std::countr_zero(marks) / 8;
      }
    }
  }
  const std::uint8_t mask = AnyHighByte ? static_cast<std::uint8_t>(~NonAscii) : 0xFF;
  while (p < end && (kStringBytes[static_cast<unsigned char>(*p)] & mask) == Plain) {
    ++p;
  }
  return p;
}

inline bool isWhiteSpace(char c) noexcept {
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
}

inline bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace kestry::json::detail
