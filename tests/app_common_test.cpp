// What the subcommands of the kestry command share: the default year, times as text, and the
// cache directory.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common.h"

namespace {

using std::chrono::sys_seconds;
using std::chrono::system_clock;

// Sets an environment variable, or removes it, for the lifetime of the object.
class ScopedVariable {
 public:
  // Keeps the pointer to the name, not a copy, so the name must outlive the object; the tests here
  // pass string literals.
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name(name) {
    // The old value is copied now, because the string getenv returns may be changed or released by
    // the setenv or unsetenv below.
    if (const char* old = std::getenv(name)) previous = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
    // Makes the C library read TZ again; a conversion such as localtime_r need not do so by
    // itself.
    tzset();
  }
  ~ScopedVariable() {
    // A variable that was unset before is removed again rather than set to an empty string, since
    // the two can mean different things to a reader.
    if (previous) {
      setenv(name, previous->c_str(), 1);
    } else {
      unsetenv(name);
    }
    tzset();
  }
  // A copy would put the old value back a second time, perhaps after a later change.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name;
  std::optional<std::string> previous;
};

system_clock::time_point at(std::int64_t seconds) {
  return system_clock::time_point(std::chrono::seconds(seconds));
}

// The latest event begins in December, local time.
TEST(LatestEventYear, DecemberOnIsThisYearElseTheLast) {
  const ScopedVariable utc("TZ", "UTC0");
  // Pairs one second apart pin the two boundaries: the year changes as December begins, and stays
  // the same over New Year.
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
    // POSIX counts offsets in TZ as positive to the west, so EST5 is UTC-5, without summer time.
    // The instant is 22:00 on November 30th there. The block ends before the next zone is set, so
    // TZ is restored in between.
    const ScopedVariable west("TZ", "EST5");
    EXPECT_EQ(kestry::app::latestEventYear(at(instant)), 2020);
  }
  {
    const ScopedVariable utc("TZ", "UTC0");
    EXPECT_EQ(kestry::app::latestEventYear(at(instant)), 2021);
  }
}

TEST(FormatUtc, Rfc3339OrNothing) {
  // The years 0000 and 9999 are tested at their first and last second, and one second beyond. For
  // -1 the day must be rounded down, to December 31st; rounding towards zero would leave a
  // negative time of day.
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
    // Built in whole seconds, not with at() above: where the system clock ticks in nanoseconds,
    // converting INT64_MAX seconds would overflow.
    EXPECT_EQ(kestry::app::formatUtc(sys_seconds(std::chrono::seconds(seconds))), text) << seconds;
  }
}

TEST(CacheDirectory, XdgWhenAbsoluteElseHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/var/cache/me", "/home/me", "/var/cache/me/kestry"},
      {"relative/cache", "/home/me", "/home/me/.cache/kestry"},
      {"", "/home/me", "/home/me/.cache/kestry"},
      {std::nullopt, "/home/me", "/home/me/.cache/kestry"},
  };
  for (const Case& c : cases) {
    const ScopedVariable xdg("XDG_CACHE_HOME", c.xdg);
    const ScopedVariable home("HOME", c.home);
    const auto directory = kestry::app::cacheDirectory();
    // A failure leaves the test here, before the missing path is read, and the destructors still
    // restore both variables.
    ASSERT_TRUE(directory) << directory.error().message;
    EXPECT_EQ(directory->string(), c.expected);
  }
}

TEST(CacheDirectory, WithoutHomeFromThePasswordDatabase) {
  const ScopedVariable xdg("XDG_CACHE_HOME", std::nullopt);
  const ScopedVariable home("HOME", std::nullopt);
  const auto directory = kestry::app::cacheDirectory();
  ASSERT_TRUE(directory) << directory.error().message;
  // The home directory depends on the account running the test, so only the shape of the path is
  // checked.
  EXPECT_TRUE(directory->is_absolute());
  EXPECT_EQ(directory->filename(), "kestry");
  EXPECT_EQ(directory->parent_path().filename(), ".cache");
}

}  // namespace
