// `kestry show` from a board to its text, on boards built here with their per-day stars, so
// the grid, the day objects and the day and at views are checked whatever the decoder does.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "show/at.h"
#include "show/show_table.h"
#include "support/members.h"
#include "views/board.h"
#include "views/day.h"

namespace {

namespace json = boost::json;
using kestry::DayStars;
using kestry::Leaderboard;
using kestry::Member;
using kestry::Star;
using kestry::app::formatJson;
using kestry::app::formatTable;
using kestry::app::formatTsv;
using kestry::app::rankMembers;
using kestry::testing::memberOf;
using std::chrono::sys_seconds;

// Turns Unix seconds into an instant; 1638334800, for example, is 2021-12-01T05:00:00Z, when day 1
// of 2021 opens.
sys_seconds at(std::int64_t seconds) { return sys_seconds(std::chrono::seconds(seconds)); }

// The calendar most tables here are printed with. It has 25 days, so it lets the grid grow to the
// last starred day of the boards below without cutting any of them short.
const kestry::Calendar k2021 = kestry::Calendar::OfYear(2021);

// Day `day` with part 1, and part 2 when `both`; star times one minute apart from `start`.
DayStars day(std::int64_t day, bool both, std::int64_t start = 1638334800, std::int64_t index = 1) {
  // Both parts begin empty. Part 2 stays so unless `both` is set, and that is what makes a grid
  // cell `+` rather than `*`.
  DayStars stars{day, {}};
  stars.Parts[0] = Star{at(start), index};
  if (both) stars.Parts[1] = Star{at(start + 60), index + 1};
  return stars;
}

// The star count and score are taken as given, not worked out from `days`, so a test may use
// numbers its stars would not yield, such as 1234567 stars with a single starred day.
Member member(std::int64_t id, std::string name, std::int64_t stars, std::int64_t score,
              std::int64_t lastStar, std::vector<DayStars> days) {
  Member m = memberOf(id, std::move(name), stars, score, std::move(days));
  // The raw text and the instant come from one number so that they agree; a test that needs
  // another value must overwrite both afterwards.
  m.RawStarTs = std::to_string(lastStar);
  m.LastStarTs = at(lastStar);
  return m;
}

// The board of the command's own tests, for the same expected texts.
Leaderboard board() {
  // Built so that each tie-break decides something: four members share the score 30, three of them
  // also have 5 stars, and of those Eve and Fay have the same last star, which leaves only their
  // keys, 15 and 10, to part them.
  Leaderboard b;
  b.OwnerID = 7;
  b.Event = "2021";
  b.Members["11"] =
      member(11, "Ada", 5, 30, 1638680000, {day(1, true), day(2, true), day(3, false)});
  b.Members["15"] =
      member(15, "Eve", 5, 30, 1638690000, {day(1, true), day(2, false), day(3, true)});
  b.Members["10"] =
      member(10, "Fay", 5, 30, 1638690000, {day(1, true), day(2, true), day(4, false)});
  b.Members["12"] = member(12, "Bo\tTab", 4, 30, 1638600000, {day(1, true), day(2, true)});
  // The star on day 12 stretches the grid to twelve columns, which is why the expected tables need
  // the line of tens above the header.
  b.Members["13"] =
      member(13, "Cy", 6, 25, 1638700000, {day(1, true), day(2, true), day(12, true)});
  b.Members["14"] = member(14, "Dee", 0, 0, 0, {});
  b.Members["14"].RawStarTs = "0";
  return b;
}

// Copies the keys out in rank order, so the result does not depend on the ranked entries, which
// the callers pass as temporaries.
std::vector<std::string> keys(const std::vector<kestry::app::Ranked>& ranked) {
  std::vector<std::string> result;
  result.reserve(ranked.size());
  for (const auto& entry : ranked) result.push_back(*entry.key);
  return result;
}

// The flag puts stars ahead of the score. With false, Bo comes after the five-star members
// although his last star is the earliest, since stars are compared before times. With true, Cy's 6
// stars lift him from fifth place to first despite his score of 25.
TEST(ShowOrder, LocalThenStarsThenEarlierLastStarThenKey) {
  const Leaderboard b = board();
  EXPECT_EQ(keys(rankMembers(b, false)),
            (std::vector<std::string>{"11", "10", "15", "12", "13", "14"}));
  EXPECT_EQ(keys(rankMembers(b, true)),
            (std::vector<std::string>{"13", "11", "10", "15", "12", "14"}));
}

TEST(ShowTable, GridOfDaysWithTensAbove) {
  const Leaderboard b = board();
  EXPECT_EQ(formatTable(rankMembers(b, false), k2021, false), kestry::testing::kShowTable);
}

// A run of like cells shares one escape sequence: Dee's twelve empty days are a single dim stretch
// with one reset, not twelve.
TEST(ShowTable, ColourChangesOnlyWhereTheCellKindDoes) {
  const Leaderboard b = board();
  const std::string table = formatTable(rankMembers(b, false), k2021, true);
  EXPECT_THAT(table, ::testing::HasSubstr(kestry::testing::kShowColouredLine));
  EXPECT_THAT(table, ::testing::HasSubstr("   6     0     0 \x1b[2m............\x1b[0m Dee\n"));
  // The header and the names carry no colour.
  EXPECT_THAT(table, ::testing::StartsWith(
                         "                          111\nRank Score Stars 123456789012 Name\n"));
}

// A minus sign counts towards the width: -1234567 makes the score column eight wide, while 1234567
// makes the stars column seven. Titles are padded to match. The grid stops at day 2, the last day
// on which anyone has a star.
TEST(ShowTable, WidthsFollowTheWidestNumber) {
  Leaderboard b;
  b.Members["1"] = member(1, "Big", 1234567, -5, 1, {day(2, false)});
  b.Members["2"] = member(2, "Neg", 3, -1234567, 2, {});
  EXPECT_EQ(formatTable(rankMembers(b, false), k2021, false),
            "Rank    Score   Stars 12 Name\n"
            "   1       -5 1234567 .+ Big\n"
            "   2 -1234567       3 .. Neg\n");
}

// The grid runs from day 1 to the last day with a star that the calendar has: a star on a day
// the event does not have widens no line, whatever its number.
TEST(ShowTable, GridHasOnlyTheCalendarsDays) {
  // Stars lie on both sides of each calendar's end: day 12 is the last of 2026, 25 the last of
  // 2021, and 26 fits only a board with 31 days of its own. Day 1000000 fits none and must not
  // stretch the line.
  Leaderboard b;
  b.Members["1"] =
      member(1, "Far", 7, 3, 1,
             {day(12, false), day(13, true), day(25, false), day(26, true), day(1000000, true)});
  // Only the calendar is made from this copy. The table is formatted from `b` in all three cases,
  // so the differences between them come from the calendar alone.
  Leaderboard ownDays = b;
  ownDays.DayCount = 31;
  // Eleven empty days, then the single part of day 12. The next line adds both parts of day 13,
  // eleven more empty days and the single part of day 25, 25 cells in all.
  const std::string upTo12 = std::string(11, '.') + "+";
  const std::string upTo25 = upTo12 + "*" + std::string(11, '.') + "+";
  struct Case {
    kestry::Calendar calendar;
    std::string tens;
    std::string grid;
  };
  // The third calendar allows 31 days, yet its grid has 26 columns because it ends at the last
  // starred day within range. Its tens are ten 1s for days 10 to 19 and seven 2s for days 20 to
  // 26.
  for (const Case& c :
       {Case{kestry::Calendar::OfYear(2026), "111", upTo12},
        Case{k2021, "1111111111222222", upTo25},
        Case{kestry::Calendar::OfBoard(ownDays, 2026), "11111111112222222", upTo25 + "*"}}) {
    const std::string table = formatTable(rankMembers(b, false), c.calendar, false);
    // The last digits of the day numbers, cut to as many columns as the grid has.
    const std::string numbers =
        std::string("1234567890123456789012345678901").substr(0, c.grid.size());
    // The tens start after the 17 characters of `Rank Score Stars ` and the nine days that have no
    // tens digit.
    EXPECT_EQ(table, std::string(17 + 9, ' ') + c.tens + "\nRank Score Stars " + numbers +
                         " Name\n   1     3     7 " + c.grid + " Far\n")
        << c.grid.size();
  }
}

// A line break inside a name would split its row in two, so it is replaced by U+FFFD, the three
// bytes EF BF BD.
TEST(ShowTsv, OneLinePerMemberNamesMadePrintable) {
  Leaderboard b;
  b.Members["1"] = member(1, "Line\nBreak", 2, 9, 5, {});
  b.Members["2"] = member(2, "Ada Lovelace", 1, 3, 5, {});
  // The literal is split after `\xBD` because a hex escape takes in every hex digit that follows,
  // and the B of `Break` is one.
  EXPECT_EQ(formatTsv(rankMembers(b, false)),
            "rank\tlocal_score\tstars\tname\n"
            "1\t9\t2\tLine\xEF\xBF\xBD"
            "Break\n"
            "2\t3\t1\tAda Lovelace\n");
}

TEST(ShowJson, DaysAndTimes) {
  Leaderboard b = board();
  // The extra 900 ms must be dropped, not rounded: the expected time ends in :43, where rounding
  // would give :44.
  b.LastFetch.Wall = std::chrono::system_clock::time_point(std::chrono::seconds(1638700123)) +
                     std::chrono::milliseconds(900);
  // A time the format cannot hold, past the year 9999, is null; the raw text stays. (Not the
  // epoch, which is null for another reason: no star at all.)
  b.Members["14"].RawStarTs = "300000000000";
  b.Members["14"].LastStarTs = at(300000000000);
  // The same unrepresentable time on a star of a day, so that the null is checked inside `days` as
  // well as in `last_star_at`.
  b.Members["14"].Days = {day(7, false, 300000000000)};
  const kestry::app::CommonOptions common{"4711", 2021, "", ""};
  const json::value root = json::parse(formatJson(common, b, rankMembers(b, false)));
  EXPECT_EQ(root.at("fetched_at"), "2021-12-05T10:28:43Z");
  const json::array& members = root.at("members").as_array();
  EXPECT_EQ(members.at(0).at("days"), json::parse(R"({
      "1":{"1":{"at":"2021-12-01T05:00:00Z","index":1},"2":{"at":"2021-12-01T05:01:00Z","index":2}},
      "2":{"1":{"at":"2021-12-01T05:00:00Z","index":1},"2":{"at":"2021-12-01T05:01:00Z","index":2}},
      "3":{"1":{"at":"2021-12-01T05:00:00Z","index":1}}})"));
  // Dee, whose score of 0 keeps her last in rank order whatever her last star is.
  const json::value& dee = members.at(5);
  EXPECT_EQ(dee.at("last_star_ts"), "300000000000");
  EXPECT_TRUE(dee.at("last_star_at").is_null());
  // The star stays in the document with its index although its time is null, so a reader can still
  // tell that the part was solved.
  EXPECT_EQ(dee.at("days"), json::parse(R"({"7":{"1":{"at":null,"index":1}}})"));
  // The calendar: the year's, or the board's own.
  EXPECT_EQ(root.at("days"), 25);
  EXPECT_EQ(root.at("first_opening"), "2021-12-01T05:00:00Z");
  // Once the board states its own day count and opening, they win over the year's: 12 replaces 25,
  // and the first opening moves a day later to 2 December.
  b.DayCount = 12;
  b.FirstOpening = at(1638421200);
  const json::value own = json::parse(formatJson(common, b, rankMembers(b, false)));
  EXPECT_EQ(own.at("days"), 12);
  EXPECT_EQ(own.at("first_opening"), "2021-12-02T05:00:00Z");
  // A year the calendar cannot hold, with no opening of the board's own: null.
  b.FirstOpening.reset();
  // 40000 is beyond the 32767 that std::chrono::year can hold. The opening has to be reset first,
  // or the board's own would be printed instead of null.
  EXPECT_TRUE(json::parse(formatJson({"4711", 40000, "", ""}, b, rankMembers(b, false)))
                  .at("first_opening")
                  .is_null());
}

}  // namespace

// --- The board's additions: the rank change and the computed score --------------------------

using kestry::app::Ranked;

TEST(ShowTable, RankChangeColumnWhenSomeoneMovedAndMarkedScores) {
  const Leaderboard b = board();
  std::vector<Ranked> ranked = rankMembers(b, false);
  // A computed score equal to the board's must leave no trace: neither an asterisk nor the note
  // under the table.
  for (Ranked& entry : ranked) entry.computedScore = entry.member->LocalScore;
  // Nobody moved and every score is the stars' own: the table is the plain one.
  EXPECT_EQ(formatTable(ranked, k2021, false), kestry::testing::kShowTable);

  // The indices follow the order of rankMembers. Two changes are enough to bring in the 24h
  // column, which stays blank for the members without one and moves the grid four characters to
  // the right.
  ranked[1].rankChange = 12;  // Fay
  ranked[4].rankChange = -1;  // Cy
  // The table still prints the board's 30; the computed 26 only sets the asterisk before it. Dee's
  // 0 against a computed 4 shows that a score of zero is marked too. One marked row or more adds
  // the closing note.
  ranked[2].computedScore = 26;
  ranked[5].computedScore = 4;  // Dee
  EXPECT_EQ(formatTable(ranked, k2021, false),
            "                              111\n"
            "Rank 24h Score Stars 123456789012 Name\n"
            "   1        30     5 **+......... Ada\n"
            "   2 +12    30     5 **.+........ Fay\n"
            "   3       *30     5 *+*......... Eve\n"
            "   4        30     4 **.......... Bo\xEF\xBF\xBDTab\n"
            "   5  -1    25     6 **.........* Cy\n"
            "   6        *0     0 ............ Dee\n"
            "* not the score the stars give (the service may have voided a day or lost members)\n");
}

// In JSON both scores are given side by side, 30 and 17, so no mark is needed.
TEST(ShowJson, RankChangeAndComputedScore) {
  const Leaderboard b = board();
  std::vector<Ranked> ranked = rankMembers(b, false);
  ranked[0].rankChange = -2;
  ranked[0].computedScore = 17;
  const kestry::app::CommonOptions common{"4711", 2021, "", ""};
  const json::value root = json::parse(formatJson(common, b, ranked, at(1638700200)));
  EXPECT_EQ(root.at("at"), "2021-12-05T10:30:00Z");
  const json::value& ada = root.at("members").at(0);
  EXPECT_EQ(ada.at("rank_change"), -2);
  EXPECT_EQ(ada.at("local_score_computed"), 17);
  EXPECT_EQ(ada.at("local_score"), 30);  // the service's, whatever the stars give
  // Without an instant the key `at` is absent, not null.
  EXPECT_FALSE(json::parse(formatJson(common, b, ranked)).as_object().contains("at"));
}

// The placeholder is made from the id when the name is empty. JSON keeps the empty string, so a
// program reading it can tell a missing name from a member who is really called that.
TEST(ShowNames, AnonymousMembersNamedInTableAndTsvOnly) {
  Leaderboard b;
  b.Members["77"] = member(77, "", 1, 1, 5, {day(1, false)});
  const std::vector<Ranked> ranked = rankMembers(b, false);
  EXPECT_THAT(formatTable(ranked, k2021, false), ::testing::EndsWith(" + (anonymous user #77)\n"));
  EXPECT_THAT(formatTsv(ranked), ::testing::EndsWith("\t(anonymous user #77)\n"));
  const kestry::app::CommonOptions common{"4711", 2021, "", ""};
  EXPECT_EQ(json::parse(formatJson(common, b, ranked)).at("members").at(0).at("name"), "");
}

// --- --at ------------------------------------------------------------------------------------

TEST(ShowAt, Rfc3339Times) {
  using kestry::app::parseRfc3339;
  const std::int64_t tenth = 1639112400;  // 2021-12-10T05:00:00Z
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // Offsets are subtracted: 06:00 at +01:00 is 05:00Z, and 23:30 on the 9th at -05:30 is 05:00Z on
  // the 10th. Fractions of a second are dropped. The rejected texts each break one rule, such as a
  // missing zone, a day the month lacks, a one-digit offset hour or a trailing space.
  for (const Case& c : std::vector<Case>{
           {"2021-12-10T05:00:00Z", tenth},
           {"2021-12-10t05:00:00z", tenth},
           {"2021-12-10 06:00:00+01:00", tenth},
           {"2021-12-09T23:30:00-05:30", tenth},
           {"2021-12-10T05:00:00.999999Z", tenth},
           {"2016-12-31T23:59:60Z", 1483228800},  // a leap second: the next one
           {"0000-01-01T00:00:00Z", -62167219200},
           {"", std::nullopt},
           {"2021-12-10", std::nullopt},
           {"2021-12-10T05:00:00", std::nullopt},
           {"2021-12-10T05:00Z", std::nullopt},
           {"2021-13-10T05:00:00Z", std::nullopt},
           {"2021-02-29T05:00:00Z", std::nullopt},
           {"2021-12-10T24:00:00Z", std::nullopt},
           {"2021-12-10T05:60:00Z", std::nullopt},
           {"2021-12-10T05:00:61Z", std::nullopt},
           {"2021-12-10T05:00:00+1:00", std::nullopt},
           {"2021-12-10T05:00:00+24:00", std::nullopt},
           {"2021-12-10T05:00:00.Z", std::nullopt},
           {"2021-12-10T05:00:00Z ", std::nullopt},
           {"2021-12-10X05:00:00Z", std::nullopt},
           {"+021-12-10T05:00:00Z", std::nullopt},
           {"1639112400", std::nullopt},
       }) {
    // Whether a time was parsed is compared first and the values only when both exist, so a wrong
    // verdict is reported with its text and the remaining cases still run.
    const auto parsed = parseRfc3339(c.text);
    EXPECT_EQ(parsed.has_value(), c.seconds.has_value()) << c.text;
    if (parsed && c.seconds) {
      EXPECT_EQ(parsed->time_since_epoch().count(), *c.seconds) << c.text;
    }
  }
}

TEST(ShowAt, BoardCutToTheStarsOfThen) {
  // The stored scores 99 and 50 are deliberately not what the stars give, so a cut that kept them
  // instead of computing anew would show.
  Leaderboard b;
  b.OwnerID = 7;
  b.Members["1"] = member(1, "Ada", 3, 99, 1638421200,
                          {day(1, true, 1638334800, 1), day(2, false, 1638421200, 5)});
  b.Members["2"] = member(2, "Bo", 1, 50, 1638421300, {day(2, false, 1638421300, 6)});
  const kestry::Standings standings = kestry::ComputeStandings(b, 2021);
  // Half a minute after Ada's first star and half a minute before her second, so the cut falls
  // within one day and must drop part 2 while keeping part 1.
  const sys_seconds then = at(1638334800 + 30);
  const auto ranked = standings.BoardAt(then, kestry::RankOrder::LocalScore);
  const Leaderboard cut = kestry::app::boardAsItStood(b, ranked, then);
  EXPECT_EQ(cut.OwnerID, 7);
  const Member& ada = cut.Members.at("1");
  EXPECT_EQ(ada.Stars, 1);
  // With two members on the board the first to solve a part earns 2 points. Bo counts towards that
  // number although he has no star yet.
  EXPECT_EQ(ada.LocalScore, 2);
  EXPECT_EQ(ada.LastStarTs, at(1638334800));
  EXPECT_EQ(ada.RawStarTs, "1638334800");
  ASSERT_EQ(ada.Days.size(), 1U);  // day 1's part 2 came 60 s in, day 2 later
  EXPECT_EQ(ada.Days[0].Parts[0], (Star{at(1638334800), 1}));
  EXPECT_FALSE(ada.Days[0].Parts[1]);
  // A member whose stars all came later stays on the board with zeros and no days, and is not
  // removed.
  const Member& bo = cut.Members.at("2");
  EXPECT_EQ(bo.Name, "Bo");
  EXPECT_EQ(bo.Stars, 0);
  EXPECT_EQ(bo.LocalScore, 0);
  EXPECT_EQ(bo.RawStarTs, "0");
  EXPECT_TRUE(bo.Days.empty());
}

// --- --day -----------------------------------------------------------------------------------

using kestry::app::clockDuration;
using kestry::app::dayRows;
using kestry::app::formatDayJson;
using kestry::app::formatDayTable;
using kestry::app::formatDayTsv;

// Hours are not wrapped into days: 97391 s is 27 h, 3 min and 11 s. A negative duration has one
// sign in front. The two limits differ in their last digit because the minimum's magnitude is one
// more than the maximum, so it cannot be had by negating a signed value.
TEST(ShowDay, ClockDurations) {
  for (const auto& [seconds, text] : std::vector<std::pair<std::int64_t, std::string>>{
           {0, "0:00:00"},
           {59, "0:00:59"},
           {468, "0:07:48"},
           {3600, "1:00:00"},
           {97391, "27:03:11"},
           {-300, "-0:05:00"},
           {std::numeric_limits<std::int64_t>::max(), "2562047788015215:30:07"},
           {std::numeric_limits<std::int64_t>::min(), "-2562047788015215:30:08"},
       }) {
    EXPECT_EQ(clockDuration(seconds), text) << seconds;
  }
}

constexpr std::int64_t kDay5 = 1638680400;  // 2021-12-05T05:00:00Z

// Day 5 of five members: Eve claims part 1 before the opening and both parts first; Ada and Bob
// score alike and go by part 2; the anonymous member has part 1 only; Dee has no star that day.
Leaderboard dayBoard() {
  // Times are given in seconds from the opening of day 5, so they can be read directly as the
  // elapsed values in the expected texts. Unlike `day`, the gap between the parts is free.
  auto both = [](std::int64_t first, std::int64_t second, std::int64_t index) {
    DayStars stars{5, {}};
    stars.Parts[0] = Star{at(kDay5 + first), index};
    stars.Parts[1] = Star{at(kDay5 + second), index + 1};
    return stars;
  };
  Leaderboard b;
  b.Members["1"] = member(1, "Ada", 2, 7, 0, {both(252, 720, 30)});
  b.Members["2"] = member(2, "Bob", 2, 7, 0, {both(100, 97391, 20)});
  // Key 3 but id 77, so that the expected texts show which of the two is printed: the placeholder
  // name uses the id.
  b.Members["3"] = member(77, "", 1, 2, 0, {day(5, false, kDay5 + 300, 40)});
  // 86000 s before day 5 opens is 400 s into day 4. She has no row on day 5, but as one of five
  // members she makes the first solver of a part worth 5 points.
  b.Members["4"] = member(4, "Dee", 1, 5, 0, {day(4, false, kDay5 - 86000, 2)});
  b.Members["5"] = member(5, "Eve", 2, 10, 0, {both(-300, 400, 10)});
  return b;
}

// Part 1 goes Eve, Bob, Ada, anonymous for 5, 4, 3 and 2 points; part 2 goes Eve, Ada, Bob for 5,
// 4 and 3. Ada's 3 + 4 equals Bob's 4 + 3, and her part 2 at 720 s puts her ahead of his at 97391
// s. The member count is passed in so that those without a row can be counted: 5 - 4 = 1.
TEST(ShowDay, TableInTheDaysOrder) {
  const Leaderboard b = dayBoard();
  const kestry::Standings standings = kestry::ComputeStandings(b, 2021);
  EXPECT_EQ(formatDayTable(dayRows(b, standings, 5, false), 5, b.Members.size()),
            "Pos   Part 1   Part 2    Delta Points Name\n"
            "  1 -0:05:00  0:06:40  0:11:40     10 Eve\n"
            "  2  0:04:12  0:12:00  0:07:48      7 Ada\n"
            "  3  0:01:40 27:03:11 27:01:31      7 Bob\n"
            "  4  0:05:00                        2 (anonymous user #77)\n"
            "Without a star on day 5: 1 member\n");
  // A day without stars still prints its header, with columns only as wide as their titles.
  EXPECT_EQ(formatDayTable(dayRows(b, standings, 6, false), 6, b.Members.size()),
            "Pos Part 1 Part 2 Delta Points Name\n"
            "Without a star on day 6: 5 members\n");
}

// The last argument of dayRows orders by delta, and positions are numbered anew in that order:
// Ada's 468 s beats Eve's 700 s. A member without part 2 has no delta and goes last, with empty
// fields that keep the tabs in place.
TEST(ShowDay, TsvByDeltaInSeconds) {
  const Leaderboard b = dayBoard();
  const kestry::Standings standings = kestry::ComputeStandings(b, 2021);
  EXPECT_EQ(formatDayTsv(dayRows(b, standings, 5, true)),
            "pos\tpart1\tpart2\tdelta\tpoints\tname\n"
            "1\t252\t720\t468\t7\tAda\n"
            "2\t-300\t400\t700\t10\tEve\n"
            "3\t100\t97391\t97291\t7\tBob\n"
            "4\t300\t\t\t2\t(anonymous user #77)\n");
}

TEST(ShowDay, JsonDocumentOfOneDay) {
  Leaderboard b = dayBoard();
  b.LastFetch.Wall = std::chrono::system_clock::time_point(std::chrono::seconds(kDay5 + 99999));
  const kestry::Standings standings = kestry::ComputeStandings(b, 2021);
  const kestry::app::CommonOptions common{"4711", 2021, "", ""};
  // The whole document is compared, so a key too many fails as well; passing no instant must
  // therefore leave `at` out. Each part carries its own position: Ada is third in part 1 and
  // second in part 2, as she is for the day.
  const json::value root =
      json::parse(formatDayJson(common, b, 5, dayRows(b, standings, 5, false), std::nullopt));
  EXPECT_EQ(root, json::parse(R"({"board": "4711", "year": 2021, "day": 5,
    "opens_at": "2021-12-05T05:00:00Z", "fetched_at": "2021-12-06T08:46:39Z", "members": [
    {"position": 1, "key": "5", "id": 5, "name": "Eve", "points": 10,
     "part1": {"at": "2021-12-05T04:55:00Z", "elapsed": -300, "position": 1, "points": 5},
     "part2": {"at": "2021-12-05T05:06:40Z", "elapsed": 400, "position": 1, "points": 5},
     "delta": 700},
    {"position": 2, "key": "1", "id": 1, "name": "Ada", "points": 7,
     "part1": {"at": "2021-12-05T05:04:12Z", "elapsed": 252, "position": 3, "points": 3},
     "part2": {"at": "2021-12-05T05:12:00Z", "elapsed": 720, "position": 2, "points": 4},
     "delta": 468},
    {"position": 3, "key": "2", "id": 2, "name": "Bob", "points": 7,
     "part1": {"at": "2021-12-05T05:01:40Z", "elapsed": 100, "position": 2, "points": 4},
     "part2": {"at": "2021-12-06T08:03:11Z", "elapsed": 97391, "position": 3, "points": 3},
     "delta": 97291},
    {"position": 4, "key": "3", "id": 77, "name": "", "points": 2,
     "part1": {"at": "2021-12-05T05:05:00Z", "elapsed": 300, "position": 4, "points": 2},
     "part2": null, "delta": null}]})"));
  // A board of an event whose days the calendar cannot place has no openings: times are null.
  const kestry::app::CommonOptions far{"4711", 40000, "", ""};
  const kestry::Standings undated = kestry::ComputeStandings(b, 40000);
  const json::value other =
      json::parse(formatDayJson(far, b, 5, dayRows(b, undated, 5, false), at(kDay5)));
  EXPECT_TRUE(other.at("opens_at").is_null());
  EXPECT_EQ(other.at("at"), "2021-12-05T05:00:00Z");
  EXPECT_TRUE(other.at("members").at(0).at("part1").at("elapsed").is_null());
  // The delta survives without a calendar because it is the distance between two stars, 400 -
  // (-300), and needs no opening, whereas elapsed does.
  EXPECT_EQ(other.at("members").at(0).at("delta"), 700);
}
