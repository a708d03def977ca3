// The event's calendar: the year's rule, and a board's own num_days and day1_ts read from its
// body, each value that is not a sane integer ignored. Every body here also decodes exactly as
// the reference reader of the fuzzer says, which knows nothing of these keys: reading them
// changes nothing else about a board.

#include <kestry/calendar.h>
#include <kestry/leaderboard.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reference_model.h"

namespace {

using kestry::Calendar;
using kestry::Leaderboard;
using std::chrono::sys_seconds;

// The openings in the rows are exactly this many seconds apart, counted in UTC: day n opens at the
// first opening plus (n - 1) * 86400.
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kDec1Of2021 = 1638334800;  // 2021-12-01T05:00:00Z
constexpr std::int64_t kDec1Of2026 = 1796101200;  // 2026-12-01T05:00:00Z

// Wraps raw epoch seconds in the type the calendar uses, so the rows can stay plain integers.
// Negative values and both ends of the int64 range pass through unchanged.
sys_seconds at(std::int64_t seconds) { return sys_seconds(std::chrono::seconds(seconds)); }

// The expected last opening is derived from the first, so a row lists only one instant. For 2026
// it is 1796101200 + 11 * 86400 = 1797051600. The rows for 2024 and 2025 sit on either side of the
// step from 25 days to 12.
TEST(Calendar, YearsRule) {
  struct Case {
    std::int64_t year;
    std::int64_t days;
    std::int64_t firstOpening;
  };
  for (const Case& c : std::vector<Case>{{2015, 25, 1448946000},
                                         {2021, 25, kDec1Of2021},
                                         {2024, 25, 1733029200},
                                         {2025, 12, 1764565200},
                                         {2026, 12, kDec1Of2026},
                                         {9999, 12, 253399640400}}) {
    const Calendar calendar = Calendar::OfYear(c.year);
    EXPECT_EQ(calendar.Days(), c.days) << c.year;
    EXPECT_EQ(calendar.FirstOpening(), at(c.firstOpening)) << c.year;
    EXPECT_EQ(calendar.Opening(c.days), at(c.firstOpening + (c.days - 1) * kDay)) << c.year;
    // Days count from 1 to Days(). Both neighbours of that range, 0 and Days() + 1, give no
    // opening rather than an instant worked out past the calendar.
    EXPECT_EQ(calendar.Opening(c.days + 1), std::nullopt) << c.year;
    EXPECT_EQ(calendar.Opening(0), std::nullopt) << c.year;
  }
  // A year the calendar cannot hold has its days but no openings.
  EXPECT_EQ(Calendar::OfYear(40000).Days(), 12);
  // std::chrono::year holds nothing above 32767, so no date can be formed for this year. Callers
  // must expect an empty opening even for day 1 of a calendar that reports 12 days.
  EXPECT_EQ(Calendar::OfYear(40000).Opening(1), std::nullopt);
}

TEST(Calendar, LatestOpenedAndEnd) {
  const Calendar calendar = Calendar::OfYear(2026);
  struct Case {
    std::int64_t at;
    // Empty before the first opening; there is no day 0 to stand for "nothing has opened yet".
    std::optional<std::int64_t> latest;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // An opening belongs to the day it starts: one second before it the previous day is still the
  // latest. Four days and 18000 seconds after the first opening is 4 full days, so day 5. At 20
  // days less 7200 seconds, 19 full days would give day 20, which is held at the last day, 12.
  for (const Case& c : std::vector<Case>{{kMin, std::nullopt},
                                         {kDec1Of2026 - 1, std::nullopt},
                                         {kDec1Of2026, 1},
                                         {kDec1Of2026 + 4 * kDay + 18000, 5},  // Dec 5, 10:00
                                         {kDec1Of2026 + 11 * kDay - 1, 11},
                                         {kDec1Of2026 + 11 * kDay, 12},
                                         {kDec1Of2026 + 20 * kDay - 7200, 12},  // Dec 21, 03:00
                                         {kMax, 12}}) {
    EXPECT_EQ(calendar.LatestOpened(at(c.at)), c.latest) << c.at;
  }
  // The end is one full day after the last opening, not the last opening itself: day 12 opens 11
  // days after the first, and the end comes 12 days after it.
  EXPECT_EQ(calendar.End(), at(kDec1Of2026 + 12 * kDay));
  EXPECT_EQ(Calendar::OfYear(2021).End(), at(kDec1Of2021 + 25 * kDay));
  // An opening long before 1970 and an instant at the end of the range: no overflow.
  EXPECT_EQ(Calendar::OfYear(-32767).LatestOpened(at(kMax)), 25);
  // With no first opening to count from, even the latest possible instant has no opened day.
  EXPECT_EQ(Calendar::OfYear(40000).LatestOpened(at(kMax)), std::nullopt);
}

// One row: a board of `year` whose top level carries `fields` (JSON text such as
// R"("num_days": 25)", or nothing), what the decoder keeps of them, and the calendar it gives.
struct BoardCase {
  const char* name;
  std::int64_t year;
  std::string fields;
  // What the decoder stores, before any check of range: 40 is kept here although the calendar then
  // refuses it. Empty means that no integer was read for the key.
  std::optional<std::int64_t> dayCount;
  std::optional<std::int64_t> firstOpening;
  // The count the calendar settles on after its own check, falling back to the year's rule when
  // dayCount is empty or out of range.
  std::int64_t days;
  std::int64_t calendarFirst;
};

std::string bodyOf(const BoardCase& c) {
  // A member carrying the keys as well: only the board's own count.
  std::string body = R"({"owner_id": 7, "event": ")" + std::to_string(c.year) + R"(", )";
  // The separator goes in only with the fields. A row without fields would otherwise leave a stray
  // comma, and the body would fail as JSON instead of testing absent keys.
  if (!c.fields.empty()) body += c.fields + ", ";
  // The member's keys come after the board's own, so a decoder that mixed up the two levels would
  // let them win: DayCount would turn into 3, and FirstOpening would be set in rows that expect
  // none.
  body += R"("members": {"1": {"id": 1, "name": "Ada", "stars": 1, "local_score": 1,
    "global_score": 0, "last_star_ts": 1796101500, "num_days": 3, "day1_ts": 1796101200,
    "completion_day_level": {"1": {"1": {"get_star_ts": 1796101500, "star_index": 0}}}}}})";
  return body;
}

// One day after the year's own first opening, 1796187600, so that a calendar using the board's
// value can be told from one that fell back to the year.
constexpr std::int64_t kDec2Of2026 = kDec1Of2026 + kDay;
// Spliced into the JSON text of the rows below. It has to stay defined above kBoardCases, because
// objects in one source file are initialized in the order of their definitions.
const std::string kDec2 = std::to_string(kDec2Of2026);

// Two filters show in each row. The decoder keeps a value only if it is written as an integer that
// fits 64 bits: 25.0 and 2e1 are dropped although their values are whole. The calendar then takes
// a count from 1 to 31 and a first opening from 1420070400 to 253402300799, both ends included,
// and otherwise uses the year. So 32 is stored as 32 but yields 12 days, while 31 is stored and
// used.
const std::vector<BoardCase> kBoardCases = {
    {"Year2015", 2015, "", std::nullopt, std::nullopt, 25, 1448946000},
    {"Year2021", 2021, "", std::nullopt, std::nullopt, 25, kDec1Of2021},
    {"Year2024", 2024, "", std::nullopt, std::nullopt, 25, 1733029200},
    {"Year2025", 2025, "", std::nullopt, std::nullopt, 12, 1764565200},
    {"Year2026", 2026, "", std::nullopt, std::nullopt, 12, kDec1Of2026},
    {"BothValid", 2026, R"("num_days": 25, "day1_ts": )" + kDec2, 25, kDec2Of2026, 25, kDec2Of2026},
    {"FewerDaysThanTheYear", 2021, R"("num_days": 12)", 12, std::nullopt, 12, kDec1Of2021},
    {"OneDay", 2026, R"("num_days": 1)", 1, std::nullopt, 1, kDec1Of2026},
    {"MostDays", 2026, R"("num_days": 31)", 31, std::nullopt, 31, kDec1Of2026},
    {"DaysNull", 2026, R"("num_days": null)", std::nullopt, std::nullopt, 12, kDec1Of2026},
    {"DaysString", 2026, R"("num_days": "25")", std::nullopt, std::nullopt, 12, kDec1Of2026},
    {"DaysFloat", 2026, R"("num_days": 25.0)", std::nullopt, std::nullopt, 12, kDec1Of2026},
    {"DaysExponent", 2026, R"("num_days": 2e1)", std::nullopt, std::nullopt, 12, kDec1Of2026},
    {"DaysTrue", 2026, R"("num_days": true)", std::nullopt, std::nullopt, 12, kDec1Of2026},
    {"DaysObject", 2026, R"("num_days": {"n": 25})", std::nullopt, std::nullopt, 12, kDec1Of2026},
    {"DaysZero", 2026, R"("num_days": 0)", 0, std::nullopt, 12, kDec1Of2026},
    {"DaysMinusZero", 2026, R"("num_days": -0)", 0, std::nullopt, 12, kDec1Of2026},
    {"Days32", 2026, R"("num_days": 32)", 32, std::nullopt, 12, kDec1Of2026},
    {"DaysNegative", 2026, R"("num_days": -12)", -12, std::nullopt, 12, kDec1Of2026},
    {"DaysLargestInteger", 2026, R"("num_days": 9223372036854775807)", INT64_MAX, std::nullopt, 12,
     kDec1Of2026},
    {"DaysHuge", 2026, R"("num_days": 99999999999999999999)", std::nullopt, std::nullopt, 12,
     kDec1Of2026},
    {"FirstNull", 2026, R"("day1_ts": null)", std::nullopt, std::nullopt, 12, kDec1Of2026},
    {"FirstString", 2026, R"("day1_ts": ")" + kDec2 + R"(")", std::nullopt, std::nullopt, 12,
     kDec1Of2026},
    {"FirstFloat", 2026, R"("day1_ts": )" + kDec2 + ".5", std::nullopt, std::nullopt, 12,
     kDec1Of2026},
    {"FirstZero", 2026, R"("day1_ts": 0)", std::nullopt, 0, 12, kDec1Of2026},
    {"FirstNegative", 2026, R"("day1_ts": -1796101200)", std::nullopt, -1796101200, 12,
     kDec1Of2026},
    {"FirstHuge", 2026, R"("day1_ts": 100000000000000000000)", std::nullopt, std::nullopt, 12,
     kDec1Of2026},
    {"FirstBefore2015", 2026, R"("day1_ts": 1420070399)", std::nullopt, 1420070399, 12,
     kDec1Of2026},
    {"FirstEarliest", 2026, R"("day1_ts": 1420070400)", std::nullopt, 1420070400, 12, 1420070400},
    {"FirstLatest", 2026, R"("day1_ts": 253402300799)", std::nullopt, 253402300799, 12,
     253402300799},
    {"FirstAfter9999", 2026, R"("day1_ts": 253402300800)", std::nullopt, 253402300800, 12,
     kDec1Of2026},
    // Board keys match exactly or under simple case folding, "ſ" for "s" included.
    {"KeysFolded", 2026, R"("NUM_DAYS": 25, "Day1_TS": )" + kDec2, 25, kDec2Of2026, 25,
     kDec2Of2026},
    {"KeyWithLongS", 2026, "\"num_day\xC5\xBF\": 25", 25, std::nullopt, 25, kDec1Of2026},
    {"KeyNearMiss", 2026, R"("num_day": 25, "numdays": 25, "day1_ts ": 0)", std::nullopt,
     std::nullopt, 12, kDec1Of2026},
    // The last integer counts; a value of another kind after it is skipped, as null is.
    {"RepeatedLastCounts", 2026, R"("num_days": 25, "num_days": 20)", 20, std::nullopt, 20,
     kDec1Of2026},
    {"RepeatedThenString", 2026, R"("num_days": 25, "num_days": "x")", 25, std::nullopt, 25,
     kDec1Of2026},
    {"RepeatedThenOutOfRange", 2026, R"("num_days": 25, "num_days": 40)", 40, std::nullopt, 12,
     kDec1Of2026},
};

// Binds the rows to the parameterized test. The plain TEST of the same name further down does not
// use this class, and the rows run under the prefix "Bodies/", so the two suites stay distinct.
class BoardCalendar : public ::testing::TestWithParam<BoardCase> {};

TEST_P(BoardCalendar, ReadLenientlyAndDecodedAsBefore) {
  const BoardCase& c = GetParam();
  const std::string body = bodyOf(c);
  Leaderboard board;
  const auto decoded = kestry::DecodeLeaderboard(body, board);
  ASSERT_TRUE(decoded) << decoded.error().message;

  const reference::Expected expected = reference::expectedBoard(body);
  ASSERT_TRUE(expected.ok);
  EXPECT_EQ(board.OwnerID, expected.board.OwnerID);
  EXPECT_EQ(board.Event, expected.board.Event);
  EXPECT_EQ(board.Members, expected.board.Members);

  EXPECT_EQ(board.DayCount, c.dayCount);
  // Zero is a value here, not an absence: the row FirstZero must compare equal to the epoch
  // itself, while a row without a first opening must compare equal to an empty optional.
  const std::optional<sys_seconds> first =
      c.firstOpening ? std::optional(at(*c.firstOpening)) : std::nullopt;
  EXPECT_EQ(board.FirstOpening, first);

  // The year fills in each value separately. In FewerDaysThanTheYear the 12 days come from the
  // board and the first opening from 2021.
  const Calendar calendar = Calendar::OfBoard(board, c.year);
  EXPECT_EQ(calendar.Days(), c.days);
  EXPECT_EQ(calendar.FirstOpening(), at(c.calendarFirst));
  EXPECT_EQ(calendar.Opening(c.days), at(c.calendarFirst + (c.days - 1) * kDay));
  // The board's count is the limit even where the year has more days: with 12 days in 2021, day 13
  // has no opening.
  EXPECT_EQ(calendar.Opening(c.days + 1), std::nullopt);
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores; the test framework rejects others.
INSTANTIATE_TEST_SUITE_P(Bodies, BoardCalendar, ::testing::ValuesIn(kBoardCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A bad value never fails a board, however it comes; a syntax error in one still does.
TEST(BoardCalendar, NeverFailsABoardThatIsJson) {
  // Each value is valid JSON but no integer: a nested array, a string holding an escaped NUL, two
  // numbers beyond the range of a double, and a boolean. Skipping them has to consume the whole
  // value, or the "members" key after it would be misread.
  for (const std::string value : {"[1, [2, {}]]", R"("\u0000")", "-1e999", "1e400", "false"}) {
    for (const std::string key : {"num_days", "day1_ts"}) {
      std::string body = "{\"" + key;
      body += "\": ";
      body += value;
      body += R"(, "members": {}})";
      Leaderboard board;
      EXPECT_TRUE(kestry::DecodeLeaderboard(body, board)) << body;
      // Compares whole calendars, so neither key may leave a trace in the result.
      EXPECT_EQ(Calendar::OfBoard(board, 2026), Calendar::OfYear(2026)) << body;
      EXPECT_TRUE(reference::expectedBoard(body).ok) << body;
    }
  }
  Leaderboard board;
  // A digit has to follow the decimal point, so this is broken JSON and not merely a value of the
  // wrong kind. The message must point at the brace, where the digit was expected.
  const auto broken = kestry::DecodeLeaderboard(R"({"num_days": 1.})", board);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "invalid character '}' after decimal point in numeric literal");
}

}  // namespace
