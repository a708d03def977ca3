#include "numbers.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace kestry::numbers {
namespace {

// 2^63: the first double above the int64 range; -2^63 is the last one inside it.
constexpr double kInt64Bound = 9223372036854775808.0;

}  // namespace

// Written as 0.d1d2... times 10^n, with d1 its first non-zero digit, a literal is too large
// when n > 0.
bool literalOverflows(std::string_view literal) {
  const auto isExponent = [](char c) { return c == 'e' || c == 'E'; };
  // The literal must not be empty, as front() is read unchecked.
  std::size_t i = literal.front() == '-' ? 1 : 0;
  long long n = 0;
  bool seenNonZero = false;
  for (; i < literal.size() && literal[i] != '.' && !isExponent(literal[i]); ++i) {
    seenNonZero = seenNonZero || literal[i] != '0';
    n += seenNonZero ? 1 : 0;
  }
  if (i < literal.size() && literal[i] == '.') {
    for (++i; i < literal.size() && !isExponent(literal[i]); ++i) {
      if (!seenNonZero && literal[i] == '0') {
        --n;
      } else {
        seenNonZero = true;
      }
    }
  }
  long long exponent = 0;
  if (i < literal.size()) {
    ++i;
    const bool negative = literal[i] == '-';
    if (literal[i] == '+' || literal[i] == '-') ++i;
    for (; i < literal.size(); ++i) {
      // The cap keeps a very long exponent from overflowing, yet still far outweighs the digit
      // count of a realistic literal.
      exponent = std::min(exponent * 10 + (literal[i] - '0'), 1'000'000'000'000LL);
    }
    exponent = negative ? -exponent : exponent;
  }
  // For 1e400, n is 1 and the sum 401, so it is too large; for 0.001e-400, n is -2 and the sum
  // -402, so it is too small.
  return n + exponent > 0;
}

std::optional<double> toDouble(std::string_view literal) {
  double value = 0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // from_chars reports the same error for too large and too small and leaves value untouched, so
  // the literal itself has to decide.
  if (ec == std::errc::result_out_of_range) {
    if (literalOverflows(literal)) {
      return std::nullopt;
    }
    return 0.0;
  }
  return value;
}

std::optional<std::int64_t> truncateToInt64(double value) {
  const double truncated = std::trunc(value);
  // The negated form also rejects NaN, for which both comparisons are false. Converting a double
  // outside this range would be undefined.
  if (!(truncated >= -kInt64Bound && truncated < kInt64Bound)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(truncated);
}

std::string truncatedDecimal(double value) {
  const double truncated = std::trunc(value);
  // Catches negative zero too, so -0.5 does not come out as "-0".
  if (truncated == 0) {
    return "0";
  }
  std::array<char, 400> buffer{};  // a double has at most 309 integer digits
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), truncated,
                                       std::chars_format::fixed, 0);
  return {buffer.data(), ec == std::errc{} ? end : buffer.data()};
}

std::int64_t parseSeconds(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars alone would accept a prefix, reading 12 from "12x".
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  constexpr auto kMaxMagnitude = static_cast<std::uint64_t>(INT64_MAX);
  // The extra 1 admits 9223372036854775808 with a minus sign only.
  if (ec != std::errc{} || magnitude > kMaxMagnitude + (negative ? 1 : 0)) {
    return 0;
  }
  // Negating in unsigned arithmetic keeps -2^63 defined.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> integerLiteral(std::string_view literal) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // Stopping short of the end counts as failure, so "1e3" and "1.5" give nothing.
  if (ec != std::errc{} || end != literal.data() + literal.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::int64_t> positiveDecimal(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (const char c : text) {
    // Characters below '0' wrap to large unsigned values, so one comparison rejects every
    // non-digit.
    const unsigned digit = static_cast<unsigned char>(c) - unsigned{'0'};
    // Tested before multiplying: after 922337203685477580, a 7 still fits and an 8 does not.
    if (digit > 9 || value > (INT64_MAX - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  if (value == 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace kestry::numbers
