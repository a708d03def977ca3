// The watcher's schedule: backoff, due entries, Retry-After and the next wake, as tables.

#include "watch/schedule.h"

#include "watch/notify.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using kestry::app::backoff;
using kestry::app::isDue;
using kestry::app::nextWake;
using kestry::app::outcomeOf;
using kestry::app::parseRetryAfter;
using kestry::app::retryDelay;
using kestry::app::WebhookAnswer;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::sys_seconds;
using namespace std::chrono_literals;

// 1994-11-06T08:49:37Z, the instant of the examples of HTTP dates.
constexpr sys_seconds kNow{seconds(784111777)};

TEST(Backoff, DoublesFromThirtySecondsUpToAnHourSpreadOverTheUpperHalf) {
  struct Case {
    std::int64_t attempts;
    double jitter;
    seconds expected;
  };
  const Case cases[] = {
      {1, 1.0, 30s},      {1, 0.0, 15s},   {1, 0.5, 23s},           {2, 1.0, 60s},
      {3, 1.0, 120s},     {7, 1.0, 1920s}, {8, 1.0, 3600s},         {8, 0.0, 1800s},
      {1000, 1.0, 3600s}, {-5, 1.0, 30s},  {0, 1.0, 30s},           {1, 7.0, 30s},
      {1, -1.0, 15s},     {1, NAN, 30s},   {INT64_MAX, 0.0, 1800s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backoff(c.attempts, c.jitter), c.expected)
        << "attempts " << c.attempts << ", jitter " << c.jitter;
  }
}

TEST(RetryDelay, HonoursALongerRetryAfterUpToTheLongestBackoff) {
  struct Case {
    std::optional<seconds> retryAfter;
    seconds expected;
  };
  const Case cases[] = {
      {std::nullopt, 30s}, {0s, 30s}, {10s, 30s}, {120s, 120s}, {3600s, 3600s}, {86400s, 3600s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retryDelay(1, 1.0, c.retryAfter), c.expected)
        << (c.retryAfter ? c.retryAfter->count() : -1);
  }
}

TEST(IsDue, AtOrAfterItsTimeOrWhenTheClockWentBack) {
  struct Case {
    seconds fromNow;
    bool due;
  };
  const Case cases[] = {{-1s, true},    {0s, true},    {1s, false},
                        {3600s, false}, {3601s, true}, {seconds(INT32_MAX), true}};
  for (const Case& c : cases) {
    EXPECT_EQ(isDue(kNow + c.fromNow, kNow), c.due) << c.fromNow.count();
  }
}

TEST(ParseRetryAfter, ReadsSecondsAndEachFormOfHttpDateCapped) {
  struct Case {
    std::string value;
    std::optional<seconds> expected;
  };
  const Case cases[] = {
      {"0", 0s},
      {"120", 120s},
      {" 120 ", 120s},
      {"3600", 3600s},
      {"3601", 3600s},
      {"99999999999999999999999999", 3600s},
      {"Sun, 06 Nov 1994 08:51:37 GMT", 120s},
      {"Sunday, 06-Nov-94 08:51:37 GMT", 120s},
      {"Sun Nov  6 08:51:37 1994", 120s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0s},
      {"Sat, 05 Nov 1994 08:49:37 GMT", 0s},  // gone by
      {"Mon, 07 Nov 1994 08:49:37 GMT", 3600s},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 3600s},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994 08:51:37 UTC", std::nullopt},
      {"Sun, 31 Nov 1994 08:51:37 GMT", std::nullopt},
      {"Sun, 06 Nox 1994 08:51:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:51:37 GMT", std::nullopt},
      {"Sun, 06 Nov 19945 08:51:37 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseRetryAfter(c.value, kNow), c.expected) << '"' << c.value << '"';
  }
}

TEST(NextWake, TheEarlierOfPollAndDeliveryButNotBeforeTheStateMayBeUsed) {
  using Steady = std::chrono::steady_clock::time_point;
  const Steady now{1000h};
  struct Case {
    const char* name;
    Steady nextPoll;
    std::optional<Steady> nextDelivery;
    Steady stateReadyAt;
    milliseconds expected;
  };
  const Case cases[] = {
      {"poll only", now + 900s, std::nullopt, now - 1s, 900s},
      {"delivery first", now + 900s, now + 30s, now, 30s},
      {"poll first", now + 10s, now + 30s, now, 10s},
      {"poll due", now - 5s, std::nullopt, now, 0ms},
      {"delivery due", now + 900s, now - 1s, now, 0ms},
      {"state blocks a due delivery", now + 900s, now - 1s, now + 60s, 60s},
      {"state blocks a due poll", now - 1s, std::nullopt, now + 45s, 45s},
      {"state blocks past the poll", now + 10s, now + 20s, now + 3600s, 3600s},
      {"rounded up", now + 1500us, std::nullopt, now, 2ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nextWake(now, c.nextPoll, c.nextDelivery, c.stateReadyAt), c.expected) << c.name;
  }
}

TEST(OutcomeOf, TakesEach2xxAsDelivered429And5xxAsLaterTheRestAsRefused) {
  using Outcome = WebhookAnswer::Outcome;
  struct Case {
    long status;
    Outcome expected;
  };
  const Case cases[] = {
      {200, Outcome::Delivered}, {204, Outcome::Delivered}, {299, Outcome::Delivered},
      {429, Outcome::TryLater},  {500, Outcome::TryLater},  {503, Outcome::TryLater},
      {599, Outcome::TryLater},  {100, Outcome::TryLater},  {0, Outcome::TryLater},
      {600, Outcome::TryLater},  {301, Outcome::Refused},   {307, Outcome::Refused},
      {400, Outcome::Refused},   {404, Outcome::Refused},   {410, Outcome::Refused},
      {428, Outcome::Refused},   {499, Outcome::Refused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcomeOf(c.status), c.expected) << c.status;
  }
}

}  // namespace
