#pragma once

// Private: number literals and texts to the integers and seconds the records hold, with the
// rules for rounding, truncation and range that decoding follows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestry::numbers {

// Whether a JSON number literal that does not fit a double is too large (rather than too small);
// meant only for such literals.
bool literalOverflows(std::string_view literal);

// The double a JSON number literal stands for, as a correctly rounded reader gives it; nothing
// for a literal beyond the double range. Literals too small for a double are 0.
std::optional<double> toDouble(std::string_view literal);

// The value truncated toward zero, if that fits an int64.
std::optional<std::int64_t> truncateToInt64(double value);

// The value truncated toward zero in decimal, every digit exact: 12.9 gives "12", -0.5 "0".
std::string truncatedDecimal(double value);

// Reads "[+-]digits" and nothing else as seconds; anything else, or out of range, is 0.
std::int64_t parseSeconds(std::string_view text);

// The value of a JSON integer literal (no fraction, no exponent) within int64.
std::optional<std::int64_t> integerLiteral(std::string_view literal);

// The value of a text of decimal digits only, leading zeros allowed, from 1 to INT64_MAX.
std::optional<std::int64_t> positiveDecimal(std::string_view text);

}  // namespace kestry::numbers
