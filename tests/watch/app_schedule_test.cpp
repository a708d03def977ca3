// The watcher's schedule: backoff, due entries, Retry-After and the next wake, as tables.

#include "watch/schedule.h"

#include "watch/notify.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kestry::app::backoff;
using kestry::app::isDue;
using kestry::app::nextPollTurn;
using kestry::app::nextWake;
using kestry::app::outcomeOf;
using kestry::app::parseRetryAfter;
using kestry::app::PollSchedule;
using kestry::app::pollSpacing;
using kestry::app::resumedSchedule;
using kestry::app::retryDelay;
using kestry::app::WebhookAnswer;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::sys_seconds;
using namespace std::chrono_literals;

// 1994-11-06T08:49:37Z, the instant of the examples of HTTP dates.
constexpr sys_seconds kNow{seconds(784111777)};

// The full delay is 30 s doubled for each attempt after the first and capped at 3600 s; jitter 0
// to 1 then picks a point between half of it and all of it.
TEST(Backoff, DoublesFromThirtySecondsUpToAnHourSpreadOverTheUpperHalf) {
  struct Case {
    std::int64_t attempts;
    double jitter;
    seconds expected;
  };
  // Attempt 7 gives 30 * 64 = 1920 s; attempt 8 would give 3840 s and is capped. The cap comes
  // before the jitter, so attempt 8 with jitter 0 waits 1800 s, not 1920 s. Half jitter on 30 s is
  // 22.5 s, which comes out as 23 s. Attempts below 1 count as 1, jitter outside its range is
  // clamped, NAN counts as 1, and huge attempt counts must not overflow the doubling.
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
  // With attempt 1 and full jitter the backoff is 30 s, so a shorter Retry-After changes nothing,
  // 120 s wins over it, and a day is cut to 3600 s.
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
  // An entry up to 3600 s ahead may be a real backoff and waits. One second more is longer than
  // the longest backoff, so the clock must have been set back since it was planned; it is due now
  // rather than stuck until the old time comes round again.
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
  // The dates are read against kNow, so 08:51:37 is 120 s away. A date gone by gives 0 s, while an
  // unreadable value gives nothing, and the caller can tell the two apart. A number too long for
  // 64 bits is still a valid wait and is capped, not rejected. November has 30 days, so the 31st
  // is refused, as are hour 24 and an hour of one digit.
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
  // The wait is the earlier of poll and delivery, moved back to stateReadyAt if that is later, and
  // never below zero. With a poll in 10 s, a delivery in 20 s and the state ready in 3600 s, it is
  // 3600 s. 1500 us rounds up to 2 ms, since rounding down would wake the watcher before anything
  // is due.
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

using Steady = std::chrono::steady_clock::time_point;
using Wall = std::chrono::system_clock::time_point;

// A watcher's polls as nextPollTurn gives them: each poll takes `takes`, the board is due again
// `every` after its poll ended, and the first `count` polls are returned as (board, offset from
// `start`).
std::vector<std::pair<std::size_t, milliseconds>> polls(PollSchedule schedule, seconds every,
                                                        milliseconds takes, Steady start,
                                                        std::size_t count) {
  const milliseconds spacing = pollSpacing(every, schedule.due.size());
  std::vector<std::pair<std::size_t, milliseconds>> made;
  while (made.size() < count) {
    const auto turn = nextPollTurn(schedule.due, schedule.lastPoll, spacing);
    // No board is left to poll, so the result is shorter than `count`; callers check its size
    // before indexing.
    if (!turn) break;
    made.emplace_back(turn->board, std::chrono::duration_cast<milliseconds>(turn->at - start));
    schedule.lastPoll = turn->at;
    // Spacing runs from one poll's start to the next, but a board's interval runs from its poll's
    // end. A poll at 0 that takes 1.5 s, with an interval of 900 s, is due again at 901.5 s.
    schedule.due[turn->board] = turn->at + takes + every;
  }
  return made;
}

// N boards polled every I: board k at k*I/N, then every I after its poll ended; consecutive
// polls never closer than I/N, whatever a poll takes.
TEST(PollTurns, SpreadEachBoardEvenlyOverTheInterval) {
  struct Case {
    std::size_t boards;
    seconds every;
    milliseconds takes;
    milliseconds spacing;
  };
  // The spacing is rounded up to whole milliseconds: 900 s over 7 boards is 128571.4 ms, so 128572
  // ms. Seven of those make 900004 ms, just over the interval, which is why the upper bound below
  // takes the larger of the two.
  const Case cases[] = {
      {1, 900s, 0ms, 900s},    {2, 900s, 0ms, 450s},    {3, 900s, 0ms, 300s},
      {3, 900s, 1500ms, 300s}, {3, 3600s, 0ms, 1200s},  {7, 900s, 0ms, 128572ms},
      {50, 900s, 0ms, 18s},    {50, 900s, 2000ms, 18s}, {4, 1200s, 250ms, 300s},
  };
  const Steady start{1000h};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.boards) + " boards every " + std::to_string(c.every.count()) +
                 " s, " + std::to_string(c.takes.count()) + " ms a poll");
    EXPECT_EQ(pollSpacing(c.every, c.boards), c.spacing);
    // All boards are due at once and none has been polled, so the spacing alone spreads the first
    // round, and ties go to the lower index.
    const PollSchedule fresh{std::vector<std::optional<Steady>>(c.boards, start), std::nullopt};
    const auto made = polls(fresh, c.every, c.takes, start, 3 * c.boards);
    ASSERT_EQ(made.size(), 3 * c.boards);
    std::vector<std::optional<milliseconds>> last(c.boards);
    for (std::size_t i = 0; i < made.size(); ++i) {
      const auto [board, at] = made[i];
      EXPECT_EQ(board, i % c.boards) << "in turn, poll " << i;
      if (i < c.boards) {
        EXPECT_EQ(at, c.spacing * static_cast<std::int64_t>(i)) << "first round, poll " << i;
      } else {
        EXPECT_GE(at - made[i - 1].second, c.spacing) << "poll " << i;
        // The first round has filled `last` for each board, so from the second round on there is
        // an earlier poll to measure from.
        EXPECT_GE(at - *last[board], c.every + c.takes) << "poll " << i;
        // No drift beyond what the polls themselves take.
        EXPECT_LE(at - *last[board],
                  std::max<milliseconds>(c.every + c.takes,
                                         c.spacing * static_cast<std::int64_t>(c.boards)))
            << "poll " << i;
      }
      last[board] = at;
    }
  }
}

// A restarted watcher picks up where the last run left: no board asked again within its
// interval, no two polls closer than the spacing, none at once that the last run polled just
// now.
TEST(PollTurns, ResumeWhereTheLastRunLeft) {
  const Steady steadyNow{1000h};
  // Past polls are known by wall time, since a steady clock's readings mean nothing to a later
  // run; resumedSchedule turns them into steady times using this pair of nows.
  const Wall wallNow{std::chrono::sys_days{std::chrono::year{2026} / 12 / 5}};
  using Minutes = std::chrono::minutes;
  struct Case {
    const char* name;
    std::vector<std::optional<Minutes>> polledAgo;  // none: never polled
    std::vector<std::pair<std::size_t, Minutes>> expected;
  };
  const auto never = std::optional<Minutes>();
  // The interval is 15 min, so three boards are 5 min apart. For a board added to two, the new one
  // is due at once but the last poll was 1 min ago, so it waits until 4 min; board 0, polled 6 min
  // ago, follows at 9 min. A last poll 30 min in the future counts as made just now, so the board
  // waits one interval, not 45 min.
  const Case cases[] = {
      {"first run", {never, never, never}, {{0, 0min}, {1, 5min}, {2, 10min}, {0, 15min}}},
      {"killed just after the third poll",
       {10min, 5min, 0min},
       {{0, 5min}, {1, 10min}, {2, 15min}, {0, 20min}}},
      {"killed between two polls",
       {12min, 7min, 2min},
       {{0, 3min}, {1, 8min}, {2, 13min}, {0, 18min}}},
      {"stopped long ago", {70min, 65min, 60min}, {{0, 0min}, {1, 5min}, {2, 10min}}},
      {"a board added to two", {6min, 1min, never}, {{2, 4min}, {0, 9min}, {1, 14min}, {2, 19min}}},
      {"a poll ahead of the clock", {-30min}, {{0, 15min}, {0, 30min}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::optional<Wall>> lastPolls;
    for (const std::optional<Minutes>& ago : c.polledAgo) {
      lastPolls.push_back(ago ? std::optional<Wall>(wallNow - *ago) : std::nullopt);
    }
    const PollSchedule resumed = resumedSchedule(lastPolls, wallNow, steadyNow, 900s);
    // Polls that take no time keep the expected offsets in whole minutes.
    const auto made = polls(resumed, 900s, 0ms, steadyNow, c.expected.size());
    ASSERT_EQ(made.size(), c.expected.size());
    for (std::size_t i = 0; i < made.size(); ++i) {
      EXPECT_EQ(made[i].first, c.expected[i].first) << "poll " << i;
      EXPECT_EQ(made[i].second, c.expected[i].second) << "poll " << i;
    }
  }
}

TEST(PollTurns, NoneWhenEveryBoardIsNoLongerPolled) {
  const Steady now{1000h};
  EXPECT_FALSE(nextPollTurn({std::nullopt, std::nullopt}, now, 300s));
  // An empty due time takes a board out of the turns without shifting the indexes of the others.
  // Board 1 is due in 60 s, but the last poll was just now, so the 300 s spacing decides.
  const auto turn = nextPollTurn({std::nullopt, now + 60s, std::nullopt}, now, 300s);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->board, 1U);
  EXPECT_EQ(turn->at, now + 300s);
}

TEST(OutcomeOf, TakesEach2xxAsDelivered429And5xxAsLaterTheRestAsRefused) {
  using Outcome = WebhookAnswer::Outcome;
  struct Case {
    long status;
    Outcome expected;
  };
  // Refused covers 3xx and 4xx apart from 429, so a redirect is not a delivery. Statuses outside
  // 200 to 599, such as 0, 100 and 600, count as TryLater, which keeps the message for another
  // attempt.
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
