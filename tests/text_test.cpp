// The printable form of names, as every front end prints them.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <kestry/text.h>

namespace {

TEST(PrintableName, ReplacesControlCharactersOnly) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Ada Lovelace", "Ada Lovelace"},
      {"line\nbreak\ttab\r", "line" + r + "break" + r + "tab" + r},
      {std::string("nul\0end", 7), "nul" + r + "end"},
      {"\x1b[31mred\x7f", r + "[31mred" + r},
      // C1 controls are two bytes in UTF-8, each pair one replacement.
      {"c1\xC2\x80\xC2\x9B"
       "x\xC2\x9F",
       "c1" + r + r + "x" + r},
      // Not controls: U+00A0 and U+00FF, and a lead byte with nothing after it.
      {"\xC2\xA0\xC3\xBF", "\xC2\xA0\xC3\xBF"},
      {"end\xC2", "end\xC2"},
      {"Zo\xC3\xAB \xF0\x9F\x8C\x9F", "Zo\xC3\xAB \xF0\x9F\x8C\x9F"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(kestry::PrintableName(cases[i].first), cases[i].second) << "case " << i;
  }
}

}  // namespace
