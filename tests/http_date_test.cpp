// HTTP dates and Retry-After as the service's answers and the webhooks' send them: each form of
// the grammar, and the near misses that must not pass for one.

#include "http_date.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kestry {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;
using namespace std::chrono_literals;

// 1994-11-06T08:49:37Z, the instant of the examples of HTTP dates.
constexpr sys_seconds kNow{seconds(784111777)};

// Every case is read against the same fixed instant, so the result never depends on the day the
// test runs. The weekday must be a real name in the form's own length, but it need not fit the
// date: 16 Nov 1994 was a Wednesday, yet the case that calls it "Sun" is accepted.
TEST(ParseHttpDate, TakesEachFormExactlyAsTheGrammarWritesIt) {
  struct Case {
    std::string text;
    std::optional<sys_seconds> expected;
  };
  // Second 60 is taken and rolls over, so 23:59:60 on 31 Dec 2026 equals midnight of 1 Jan 2027,
  // while second 61 is refused. For two-digit years, 1 Jan 2044 lies a little over 49 years after
  // kNow and stands; 1 Jan 2045 would lie just past 50, so 45 becomes 1945.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNow},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNow},
      {"Sun Nov  6 08:49:37 1994", kNow},
      {"Sun Nov 16 08:49:37 1994", kNow + 10 * 24h},
      {"Thu, 31 Dec 2026 23:59:60 GMT",
       std::chrono::sys_days(std::chrono::year(2027) / 1 / 1) + 0s},  // a leap second
      // The two-digit year: never more than 50 years ahead of now (1994), else a century back.
      {"Thursday, 01-Jan-44 00:00:00 GMT", std::chrono::sys_days(std::chrono::year(2044) / 1 / 1)},
      {"Friday, 01-Jan-45 00:00:00 GMT", std::chrono::sys_days(std::chrono::year(1945) / 1 / 1)},
      // Near misses.
      {"", std::nullopt},
      {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sun,  06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sundae, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sux, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nox 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 19945 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov +994 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
      {"Sun Nov 06 08:49:37 1994 ", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  for (const Case& c : cases) {
    // The quotes make leading and trailing blanks visible in a failure message.
    EXPECT_EQ(parseHttpDate(c.text, kNow), c.expected) << '"' << c.text << '"';
  }
}

// A date becomes its distance from kNow: 08:51:37 less 08:49:37 is 120 s.
TEST(ParseRetryAfter, ReadsSecondsOrADateAsTheWaitFromNowWithinItsBound) {
  struct Case {
    std::string value;
    // No value means the header was refused, which differs from 0s, a valid wait that is already
    // over, as for a date in the past.
    std::optional<seconds> expected;
  };
  // Values past the bound are cut to it, not refused, even digits too many for 64 bits. Blanks are
  // dropped around the value but not inside it.
  const Case cases[] = {
      {"0", 0s},
      {"120", 120s},
      {" \t120 ", 120s},
      {"0120", 120s},
      {"3600", 3600s},
      {"3601", 3600s},
      {"99999999999999999999999999", 3600s},
      {"Sun, 06 Nov 1994 08:51:37 GMT", 120s},
      {"Sun Nov  6 08:51:37 1994", 120s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0s},
      {"Sat, 05 Nov 1994 08:49:37 GMT", 0s},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 3600s},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {"5s", std::nullopt},
      {"1 20", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const Case& c : cases) {
    // The 3600s passed here is the bound that the capped cases expect, so the two must change
    // together.
    EXPECT_EQ(parseRetryAfter(c.value, kNow, 3600s), c.expected) << '"' << c.value << '"';
  }
}

}  // namespace
}  // namespace kestry
