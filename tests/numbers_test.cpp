#include "numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestry::numbers {
namespace {

// What each helper makes of one literal; nothing where the helper gives nothing.
struct LiteralCase {
  std::string literal;
  std::optional<double> value;
  // Also empty where there is a value but its whole part lies outside int64, as for 1e20.
  std::optional<std::int64_t> truncated;
  std::string decimal;  // for a literal with a value
};

TEST(Numbers, LiteralsToDoublesTruncatedAndWrittenOut) {
  // Too large by its digits alone, with no exponent to show it.
  const std::string nines(400, '9');
  const LiteralCase cases[] = {
      {"0", 0.0, 0, "0"},
      {"-0", -0.0, 0, "0"},
      {"12.9", 12.9, 12, "12"},
      {"-3.7", -3.7, -3, "-3"},
      {"-0.5", -0.5, 0, "0"},
      {"25e-1", 2.5, 2, "2"},
      {"1E+2", 100.0, 100, "100"},
      {"1e20", 1e20, std::nullopt, "100000000000000000000"},
      {"1e23", 1e23, std::nullopt, "99999999999999991611392"},
      // Integers beyond 2^53 round as doubles do; 2^63 - 1 rounds past the end of the range.
      {"9007199254740993", 9007199254740992.0, 9007199254740992, "9007199254740992"},
      {"9223372036854775807", 9223372036854775808.0, std::nullopt, "9223372036854775808"},
      {"-9223372036854775808", -9223372036854775808.0, INT64_MIN, "-9223372036854775808"},
      // Too small for a double reads as 0; too large has no value.
      {"1e-400", 0.0, 0, "0"},
      {"-1e-99999999999999999999", 0.0, 0, "0"},
      {"0." + std::string(400, '0') + "1e410", 1e9, 1000000000, "1000000000"},
      {"1e400", std::nullopt, std::nullopt, ""},
      {"-1e99999999999999999999", std::nullopt, std::nullopt, ""},
      {nines, std::nullopt, std::nullopt, ""},
  };
  for (const LiteralCase& c : cases) {
    // Cut short because two of the literals run to 400 characters or more.
    SCOPED_TRACE(c.literal.substr(0, 40));
    const std::optional<double> value = toDouble(c.literal);
    // Must be an ASSERT: the lines below dereference both optionals.
    ASSERT_EQ(value.has_value(), c.value.has_value());
    if (!value) {
      EXPECT_TRUE(literalOverflows(c.literal));
      continue;
    }
    // Exact, with no tolerance, but -0.0 equals 0.0, so the sign of a zero is not checked.
    EXPECT_EQ(*value, *c.value);
    EXPECT_EQ(truncateToInt64(*value), c.truncated);
    // Checked even where the int64 is empty: 1e23 gives the digits of the nearest double,
    // 99999999999999991611392.
    EXPECT_EQ(truncatedDecimal(*value), c.decimal);
  }
}

// The exponent alone does not decide: 0.001e312 is 1e309, too large, while 1000e-330 is 1e-327,
// too small. A minus sign changes nothing.
TEST(Numbers, OverflowIsTellingTooLargeFromTooSmall) {
  const struct {
    std::string_view literal;
    bool overflows;
  } cases[] = {
      {"1e400", true},      {"-1e400", true},        {"1e-400", false},
      {"-1e-400", false},   {"0.001e312", true},     {"0.001e-330", false},
      {"1000e-330", false},

      {"123.4e306", true},  {"0.01234e-400", false}, {"1e99999999999999999999", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(literalOverflows(c.literal), c.overflows) << c.literal;
  }
}

// Failure is reported as 0, the same answer as for the text "0". Out-of-range input also gives 0
// and is not clamped: one past INT64_MAX does not become INT64_MAX.
TEST(Numbers, SecondsReadSignAndDigitsWithinInt64) {
  const struct {
    std::string_view text;
    std::int64_t seconds;
  } cases[] = {
      {"0", 0},
      {"1638316800", 1638316800},
      {"+42", 42},
      {"-42", -42},
      {"0042", 42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"99999999999999999999999", 0},
      {"", 0},
      {"+", 0},
      {"+-5", 0},
      {" 5", 0},
      {"5s", 0},
      {"1.5", 0},
      {"abc", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseSeconds(c.text), c.seconds) << c.text;
  }
}

TEST(Numbers, IntegerLiteralsAndDayNumbers) {
  const struct {
    std::string_view text;
    std::optional<std::int64_t> literal;  // integerLiteral
    // Empty for zero and for any sign, so "-0" is a literal of 0 but no day.
    std::optional<std::int64_t> day;      // positiveDecimal
  } cases[] = {
      {"1", 1, 1},
      {"25", 25, 25},
      {"01", 1, 1},  // no JSON literal has it, but a key may
      {"00000000000000000000007", 7, 7},
      {"0", 0, std::nullopt},
      {"-0", 0, std::nullopt},
      {"-5", -5, std::nullopt},
      {"+5", std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"x", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Range goes by value, not length: 7 behind a long run of zeros is read, while
    // 18446744073709551616, which is 2^64 and would wrap to 0 in 64 bits, must give nothing.
    EXPECT_EQ(integerLiteral(c.text), c.literal) << c.text;
    EXPECT_EQ(positiveDecimal(c.text), c.day) << c.text;
  }
}

}  // namespace
}  // namespace kestry::numbers
