// What the subcommands of the kestry command share: the default year.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/options.h"
#include "support/scoped_variable.h"

namespace {

using kestry::testing::ScopedVariable;
using std::chrono::system_clock;

system_clock::time_point at(std::int64_t seconds) {
  return system_clock::time_point(std::chrono::seconds(seconds));
}

// The latest event begins in December, local time.
TEST(LatestEventYear, DecemberOnIsThisYearElseTheLast) {
  const ScopedVariable utc("TZ", "UTC0");
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {1638316800, 2021},  // 2021-12-01T00:00:00Z
      {1638316799, 2020},  // 2021-11-30T23:59:59Z
      {1640995199, 2021},  // 2021-12-31T23:59:59Z
      {1640995200, 2021},  // 2022-01-01T00:00:00Z: still the 2021 event
      {1656633600, 2021},  // 2022-07-01
  };
  for (const auto& [seconds, year] : cases) {
    EXPECT_EQ(kestry::app::latestEventYear(at(seconds)), year) << seconds;
  }
}

TEST(LatestEventYear, FollowsTheLocalTimeZone) {
  // 2021-12-01T03:00:00Z is still November 30th five hours west of UTC.
  const std::int64_t instant = 1638327600;
  {
    const ScopedVariable west("TZ", "EST5");
    EXPECT_EQ(kestry::app::latestEventYear(at(instant)), 2020);
  }
  {
    const ScopedVariable utc("TZ", "UTC0");
    EXPECT_EQ(kestry::app::latestEventYear(at(instant)), 2021);
  }
}

}  // namespace
