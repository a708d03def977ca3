// The day reader's quick way through a part's object against its careful way: wherever the
// quick way takes a part, the careful way must give the same star from the same bytes, and
// wherever it declines it must have moved nothing. What the days come to is in
// leaderboard_test.

#include "day_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "json_scanner.h"

namespace kestry {
namespace {

// Whether the two ways agree on the part `text`; true when the quick way took it.
bool expectSameStar(std::string_view text) {
  json::Scanner quickScanner(text);
  json::Scanner carefulScanner(text);
  const std::optional<Star> quick = DayReader(quickScanner).readStarAsWritten();
  const std::optional<Star> careful = DayReader(carefulScanner).readStarCarefully();
  EXPECT_FALSE(quickScanner.failed()) << "the quick way never reports an error itself";
  if (!quick) {
    EXPECT_EQ(quickScanner.position(), 0U) << "a declined part must leave the scanner where it was";
    return false;
  }
  EXPECT_FALSE(carefulScanner.failed()) << carefulScanner.error();
  EXPECT_EQ(quick, careful);
  EXPECT_EQ(quickScanner.position(), carefulScanner.position());
  return true;
}

TEST(StarAsWritten, AgreesWithTheCarefulWayOnEveryPairOfNumbers) {
  // Plain integers that the quick way takes, and texts it must leave to the careful way: signs,
  // leading zeros (a syntax error), 19 digits and more, fractions, exponents, other kinds.
  const std::string_view taken[] = {"0", "7", "1638334800", "999999999999999999"};
  const std::string_view declined[] = {"-0",
                                       "-5",
                                       "01",
                                       "1000000000000000000",
                                       "9223372036854775807",
                                       "9223372036854775808",
                                       "1.5",
                                       "1e3",
                                       "\"5\"",
                                       "null",
                                       "true",
                                       "[]",
                                       ""};
  const auto part = [](std::string_view at, std::string_view index) {
    return std::string(R"({"get_star_ts":)") + std::string(at) + R"(,"star_index":)" +
           std::string(index) + "}";
  };
  for (const std::string_view at : taken) {
    for (const std::string_view index : taken) {
      SCOPED_TRACE(part(at, index));
      EXPECT_TRUE(expectSameStar(part(at, index)));
    }
    for (const std::string_view other : declined) {
      for (const std::string& text : {part(at, other), part(other, at)}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(expectSameStar(text));
      }
    }
  }
}

TEST(StarAsWritten, TakesOnlyTheServicesOwnLayout) {
  const struct {
    std::string_view text;
    bool quick;
  } cases[] = {
      {R"({"get_star_ts":5,"star_index":6},"2":{}})", true},  // what follows is not its business
      {R"({"get_star_ts":5,"star_index":6})", true},
      {R"({"get_star_ts":5,"star_index":6)", false},  // cut short
      {R"({"get_star_ts":5})", false},
      {R"({"star_index":6,"get_star_ts":5})", false},
      {R"({ "get_star_ts":5,"star_index":6})", false},
      {R"({"get_star_ts": 5,"star_index":6})", false},
      {R"({"get_star_ts":5 ,"star_index":6})", false},
      {R"({"get_star_ts":5,"star_index":6 })", false},
      {R"({"get_star_ts":5,"star_index":6,"x":1})", false},
      {R"({"get_star_ts":5,"get_star_ts":6})", false},
      {R"({"get_star_t\u0073":5,"star_index":6})", false},
      {R"([5,6])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expectSameStar(c.text), c.quick);
  }
}

}  // namespace
}  // namespace kestry
