// The scanner's quick pass over skipped values against its careful reader: wherever the quick
// pass takes a value, the careful reader must take the same bytes without error, and wherever
// the careful reader finds an error, the quick pass must decline and move nothing.

#include "json_scanner.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace kestry::json {
namespace {

// Whether the two ways of skipping agree on `text`; true when the quick pass took the value.
bool expectSameSkip(std::string_view text) {
  Scanner quick(text);
  Scanner careful(text);
  const bool taken = quick.skipValueQuickly();
  careful.skipValueCarefully();
  if (taken) {
    EXPECT_FALSE(careful.failed()) << careful.error();
    EXPECT_EQ(quick.position(), careful.position());
  } else {
    EXPECT_EQ(quick.position(), 0U) << "a declined value must leave the scanner where it was";
  }
  EXPECT_FALSE(quick.failed()) << "the quick pass never reports an error itself";
  return taken;
}

std::string brackets(std::size_t depth) {
  return std::string(depth, '[') + "0" + std::string(depth, ']');
}

TEST(QuickSkip, AgreesWithTheCarefulReaderOnTrickyValues) {
  struct Case {
    std::string text;
    bool quick;  // whether the quick pass should take it at all
  };
  const Case cases[] = {
      {"0", true},
      {"-0", true},
      {"-0.0e+00", true},
      {"1E-7", true},
      {"123456789012345678901234567890", true},
      {"01", true},  // the value is "0"; what follows is not its business
      {R"("")", true},
      {"\"\xC3\xA9\xFF\xFE\"", true},  // bytes above 0x7F need no look when skipped
      {"true", true},
      {"null", true},
      {"false,", true},
      {"[]", true},
      {"{}", true},
      {R"( { "a" : [ 1 , { "b" : null } , "c" ] , "d" : {} } )", true},
      {brackets(64), true},
      {brackets(65), false},  // deeper than the quick pass goes
      {R"("a\"b")", false},
      {R"("\u00e9")", false},
      {"\"a\x01\"", false},
      {"\"abc", false},
      {"", false},
      {" ", false},
      {"-", false},
      {"1.", false},
      {"1.e5", false},
      {"1e", false},
      {"1e+", false},
      {"+1", false},
      {"tru", false},
      {"nul", false},
      {"True", false},
      {"[", false},
      {"[1,]", false},
      {"[,1]", false},
      {"[1 2]", false},
      {R"({"a"})", false},
      {R"({"a":})", false},
      {R"({"a":1,})", false},
      {R"({"a":1 "b":2})", false},
      {"{1:2}", false},
      {R"({"a":1])", false},
      {"[1}", false},
      {"<html>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expectSameSkip(c.text), c.quick);
  }
}

// Random JSON values, some with escapes, bytes above 0x7F and deep nesting.
class ValueMaker {
 public:
  explicit ValueMaker(unsigned seed) : random(seed) {}

  std::string value(int depth) {
    switch (below(depth > 0 ? 8 : 5)) {
      case 0:
        return number();
      case 1:
        return string();
      case 2:
        return std::string(kWords[below(3)]);
      case 3:
        return std::string(" ").append(number()).append("\n");
      case 4:
        return std::string("\t").append(string());
      case 5:
      case 6: {
        std::string out = "{";
        for (std::size_t i = below(4); i > 0; --i) {
          out += string() + (below(2) == 0 ? ":" : " : ") + value(depth - 1);
          out += i > 1 ? "," : "";
        }
        return out + "}";
      }
      default: {
        std::string out = "[";
        for (std::size_t i = below(4); i > 0; --i) {
          out += value(depth - 1) + (i > 1 ? ", " : "");
        }
        return out + "]";
      }
    }
  }

  // Flips, drops or inserts a few bytes, mostly JSON punctuation.
  std::string mutate(std::string text) {
    for (std::size_t edits = 1 + below(3); edits > 0 && !text.empty(); --edits) {
      const std::size_t at = below(text.size());
      switch (below(3)) {
        case 0:
          text[at] = static_cast<char>(below(256));
          break;
        case 1:
          text.erase(at, 1);
          break;
        default:
          text.insert(at, 1, kPunctuation[below(kPunctuation.size())]);
          break;
      }
    }
    return text;
  }

  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  }

 private:
  static constexpr std::string_view kWords[] = {"true", "false", "null"};
  static constexpr std::string_view kPunctuation = "{}[],:\"\\-.eE+0 \x01";

  std::string number() {
    std::string out = below(3) == 0 ? "-" : "";
    out += below(4) == 0 ? "0" : std::to_string(below(100000));
    if (below(3) == 0) {
      out += '.';
      out += std::to_string(below(1000));
    }
    if (below(4) == 0) {
      out += "eE"[below(2)];
      out += "+-"[below(2)];
      out += "12";
    }
    return out;
  }

  std::string string() {
    static constexpr std::string_view kPieces[] = {
        "a",    "key", " ",       "\xC3\xA9", "\xF0\x9F\x8C\x9F",
        "\\\"", "\\n", "\\u00e9", "\\ud800",  "\xFF"};
    std::string out = "\"";
    for (std::size_t i = below(5); i > 0; --i) out += kPieces[below(std::size(kPieces))];
    return out + "\"";
  }

  std::mt19937 random;
};

TEST(QuickSkip, AgreesWithTheCarefulReaderOnGeneratedAndMutatedValues) {
  ValueMaker maker(20211201);
  std::size_t taken = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string value = maker.value(5);
    const std::string text = round % 2 == 0 ? value : maker.mutate(value);
    SCOPED_TRACE(text);
    taken += expectSameSkip(text) ? 1 : 0;
    if (::testing::Test::HasFailure()) break;
  }
  // Both outcomes must be well represented for the comparison to mean anything.
  EXPECT_GT(taken, 5000U);
  EXPECT_LT(taken, 18000U);
}

}  // namespace
}  // namespace kestry::json
