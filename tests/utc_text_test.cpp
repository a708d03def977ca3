// Instants as text in UTC (utc_text.h), shared by the library's cache messages and the kestry
// command's JSON, payloads and log lines.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "utc_text.h"

namespace {

using std::chrono::sys_seconds;

sys_seconds at(std::int64_t seconds) { return sys_seconds(std::chrono::seconds(seconds)); }

TEST(FormatUtc, Rfc3339OrNothing) {
  const std::vector<std::pair<std::int64_t, std::optional<std::string>>> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {1638335520, "2021-12-01T05:12:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {-62167219201, std::nullopt},
      {253402300800, std::nullopt},
      {INT64_MAX, std::nullopt},
      {INT64_MIN, std::nullopt},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(kestry::formatUtc(at(seconds)), text) << seconds;
  }
}

// The date alone, for the watcher's "on 2021-12-07", and the parts it compares with the day.
TEST(UtcParts, DateOfTheDayInUtc) {
  const std::optional<kestry::UtcParts> parts = kestry::utcParts(at(1638335520));
  ASSERT_TRUE(parts);
  EXPECT_EQ(kestry::utcDate(*parts), "2021-12-01");
  EXPECT_EQ(parts->date, std::chrono::year{2021} / std::chrono::December / 1);
  EXPECT_EQ(parts->time.hours().count(), 5);
  EXPECT_FALSE(kestry::utcParts(at(INT64_MIN)));
}

// Every instant has a time of day, those past the years RFC 3339 can write included.
TEST(UtcTimeOfDay, AnyInstant) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "00:00:00"},         {1638335520, "05:12:00"},
      {-1, "23:59:59"},        {253402300800, "00:00:00"},
      {INT64_MAX, "15:30:07"}, {INT64_MIN, "08:29:52"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(kestry::utcTimeOfDay(at(seconds)), text) << seconds;
  }
}

}  // namespace
