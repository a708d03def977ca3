// `kestry show` from a board to its text, on boards built here with their per-day stars, so
// the grid and the day objects are checked whatever the decoder does.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "show_format.h"
#include "support/members.h"
#include "support/show_table.h"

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

sys_seconds at(std::int64_t seconds) { return sys_seconds(std::chrono::seconds(seconds)); }

// Day `day` with part 1, and part 2 when `both`; star times one minute apart from `start`.
DayStars day(std::int64_t day, bool both, std::int64_t start = 1638334800, std::int64_t index = 1) {
  // Both parts start out empty. The second stays so unless `both` is set, which is how a day with
  // one star is told from a day with two.
  DayStars stars{day, {}};
  stars.Parts[0] = Star{at(start), index};
  if (both) stars.Parts[1] = Star{at(start + 60), index + 1};
  return stars;
}

Member member(std::int64_t id, std::string name, std::int64_t stars, std::int64_t score,
              std::int64_t lastStar, std::vector<DayStars> days) {
  // The star count is passed on its own, not summed from `days`, so a test can pair a huge count
  // with a single day.
  Member m = memberOf(id, std::move(name), stars, score, std::move(days));
  // The raw text and the decoded time are separate fields, and the JSON test reads back both, so
  // they are set to agree here.
  m.RawStarTs = std::to_string(lastStar);
  m.LastStarTs = at(lastStar);
  return m;
}

// The board of the command's own tests, for the same expected texts.
Leaderboard board() {
  // The members are chosen to need each rule of the order. Four share the score 30, and three of
  // those have 5 stars. Ada's last star is earlier than those of Eve and Fay, who tie on
  // everything but the key. Cy has the most stars but a lower score.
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
  // Day 12 is the latest on this board, so the grid in the expected texts has twelve columns.
  b.Members["13"] =
      member(13, "Cy", 6, 25, 1638700000, {day(1, true), day(2, true), day(12, true)});
  b.Members["14"] = member(14, "Dee", 0, 0, 0, {});
  b.Members["14"].RawStarTs = "0";
  return b;
}

std::vector<std::string> keys(const std::vector<kestry::app::Ranked>& ranked) {
  std::vector<std::string> result;
  result.reserve(ranked.size());
  for (const auto& entry : ranked) result.push_back(*entry.key);
  return result;
}

TEST(ShowOrder, LocalThenStarsThenEarlierLastStarThenKey) {
  const Leaderboard b = board();
  // By score, 11 leads the members with 30 points and 5 stars through its earlier last star; 10
  // and 15 tie, so the key decides. Member 12 has the earliest last star of the four but only 4
  // stars, and stars count first.
  EXPECT_EQ(keys(rankMembers(b, false)),
            (std::vector<std::string>{"11", "10", "15", "12", "13", "14"}));
  // With true, stars come before the score: 13 moves from fifth to first with its 6 stars.
  EXPECT_EQ(keys(rankMembers(b, true)),
            (std::vector<std::string>{"13", "11", "10", "15", "12", "14"}));
}

TEST(ShowTable, GridOfDaysWithTensAbove) {
  const Leaderboard b = board();
  EXPECT_EQ(formatTable(rankMembers(b, false), false), kestry::testing::kShowTable);
}

TEST(ShowTable, ColourChangesOnlyWhereTheCellKindDoes) {
  const Leaderboard b = board();
  const std::string table = formatTable(rankMembers(b, false), true);
  EXPECT_THAT(table, ::testing::HasSubstr(kestry::testing::kShowColouredLine));
  // Twelve cells of one kind share a single pair of escapes; colouring cell by cell would repeat
  // the pair twelve times.
  EXPECT_THAT(table, ::testing::HasSubstr("   6     0     0 \x1b[2m............\x1b[0m Dee\n"));
  // The header and the names carry no colour.
  EXPECT_THAT(table, ::testing::StartsWith(
                         "                          111\nRank Score Stars 123456789012 Name\n"));
}

TEST(ShowTable, WidthsFollowTheWidestNumber) {
  Leaderboard b;
  // The score column grows to 8 for -1234567, sign included, and the stars column to 7. Day 2 with
  // part 1 alone gives the cells ".+", and with no day past 9 there is no line of tens.
  b.Members["1"] = member(1, "Big", 1234567, -5, 1, {day(2, false)});
  b.Members["2"] = member(2, "Neg", 3, -1234567, 2, {});
  EXPECT_EQ(formatTable(rankMembers(b, false), false),
            "Rank    Score   Stars 12 Name\n"
            "   1       -5 1234567 .+ Big\n"
            "   2 -1234567       3 .. Neg\n");
}

TEST(ShowTable, GridStopsAtFiftyDays) {
  Leaderboard b;
  // Day 50 is the last column. Days 51 and 1000000 are dropped, so one absurd day number cannot
  // stretch each row to a million cells.
  b.Members["1"] = member(1, "Far", 3, 3, 1, {day(50, false), day(51, true), day(1000000, true)});
  const std::string table = formatTable(rankMembers(b, false), false);
  EXPECT_THAT(table, ::testing::HasSubstr("   1     3     3 " + std::string(49, '.') + "+ Far\n"));
  // The grid starts after 17 characters of rank, score and stars, and days 1 to 9 have no tens
  // digit: 17 + 9 = 26 blanks. Ten each of 1 to 4 cover days 10 to 49, and the final 5 is day 50.
  std::string tens(26, ' ');
  for (const char digit : {'1', '2', '3', '4'}) tens.append(10, digit);
  EXPECT_THAT(table, ::testing::StartsWith(tens + "5\n"));
}

TEST(ShowTsv, OneLinePerMemberNamesMadePrintable) {
  Leaderboard b;
  b.Members["1"] = member(1, "Line\nBreak", 2, 9, 5, {});
  b.Members["2"] = member(2, "Ada Lovelace", 1, 3, 5, {});
  // The line break in the name becomes U+FFFD, so the member stays on one line. The literal is
  // split after \xBD because the B of "Break" would otherwise be read as another hex digit.
  EXPECT_EQ(formatTsv(rankMembers(b, false)),
            "rank\tlocal_score\tstars\tname\n"
            "1\t9\t2\tLine\xEF\xBF\xBD"
            "Break\n"
            "2\t3\t1\tAda Lovelace\n");
}

TEST(ShowJson, DaysAndTimes) {
  Leaderboard b = board();
  // The extra 900 milliseconds show that the fetch time is cut to whole seconds: the text ends in
  // 10:28:43, where rounding would give 10:28:44.
  b.LastFetch.Wall = std::chrono::system_clock::time_point(std::chrono::seconds(1638700123)) +
                     std::chrono::milliseconds(900);
  // A time the format cannot hold, past the year 9999, is null; the raw text stays. (Not the
  // epoch, which is null for another reason: no star at all.)
  b.Members["14"].RawStarTs = "300000000000";
  b.Members["14"].LastStarTs = at(300000000000);
  b.Members["14"].Days = {day(7, false, 300000000000)};
  const kestry::app::CommonOptions common{"4711", 2021, "", ""};
  // Parsed and compared as values, so white space and the order of keys do not matter.
  const json::value root = json::parse(formatJson(common, b, rankMembers(b, false)));
  EXPECT_EQ(root.at("fetched_at"), "2021-12-05T10:28:43Z");
  const json::array& members = root.at("members").as_array();
  EXPECT_EQ(members.at(0).at("days"), json::parse(R"({
      "1":{"1":{"at":"2021-12-01T05:00:00Z","index":1},"2":{"at":"2021-12-01T05:01:00Z","index":2}},
      "2":{"1":{"at":"2021-12-01T05:00:00Z","index":1},"2":{"at":"2021-12-01T05:01:00Z","index":2}},
      "3":{"1":{"at":"2021-12-01T05:00:00Z","index":1}}})"));
  // Members are listed by rank, not by key: Dee, with no points, is the sixth.
  const json::value& dee = members.at(5);
  EXPECT_EQ(dee.at("last_star_ts"), "300000000000");
  EXPECT_TRUE(dee.at("last_star_at").is_null());
  // A time that cannot be written leaves its star in place with the index, and a part not earned
  // has no key at all.
  EXPECT_EQ(dee.at("days"), json::parse(R"({"7":{"1":{"at":null,"index":1}}})"));
}

}  // namespace
