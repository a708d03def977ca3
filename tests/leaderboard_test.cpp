/*
 * Checks how a leaderboard body is decoded and how its members are ranked. Most checks are table
 * rows holding a piece of JSON and the result or exact message it must give, run through
 * value-parameterised tests. Rows about one member go through a helper that wraps the member in a
 * board and hands it to the same entry point, so a bad field surfaces as an error of the board.
 * Small builders make the expected days and stars, with defaults matching what absent input
 * decodes to. The ranking tests at the end fill members by hand, apart from one that starts from a
 * decoded board.
 */
#include <kestry/leaderboard.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/bodies.h"
#include "support/messages.h"

namespace kestry {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

using testing::kPageMessage;

// Starts from an empty board on each call, so no row sees what another decoded. The error is
// passed on whole, letting callers check both its message and its Kind.
Result<Leaderboard> decode(std::string_view body) {
  Leaderboard board;
  if (auto decoded = DecodeLeaderboard(body, board); !decoded) {
    return tl::unexpected(decoded.error());
  }
  return board;
}

// Decodes a board holding the one member object `member` under the key "1".
Result<Member> decodeMember(const std::string& member) {
  // The member text is pasted in as it stands. Malformed text therefore becomes a syntax error of
  // the whole body, and text cut short is followed by three closing braces in all when the caller
  // adds one of its own.
  auto board = decode(R"({"members":{"1":)" + member + "}}");
  if (!board) {
    return tl::unexpected(board.error());
  }
  return board->Members.at("1");
}

// A board whose deepest value lies `depth` containers down.
std::string nested(std::size_t depth) { return R"({"deep":)" + testing::nesting(depth - 1) + "}"; }

// The body is whatever the test using it expects: a whole board for SyntaxFailure, one member
// object for MemberFailure, and the value of "completion_day_level" in DaysFailABoardOnlyBySyntax.
struct FailureCase {
  std::string body;
  std::string message;
};

// Runs rows whose body is a whole board that is not valid JSON or is nested too deeply.
class SyntaxFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SyntaxFailure, ReportsTheFirstSyntaxError) {
  const auto board = decode(GetParam().body);
  // Stops here when the body decodes, because there is then no error to read below. The message is
  // compared whole, so its wording and quoting are part of what is tested.
  ASSERT_FALSE(board.has_value());
  EXPECT_EQ(board.error().message, GetParam().message);
  EXPECT_EQ(board.error().Kind, ErrorKind::NotABoard);
}

// The page message belongs to a '<' found where a value may begin: at the start, after white
// space, after '[', after a colon or after a comma in an array. Thus "[1, <" gives it and "[1<"
// does not. With a byte order mark in front, the first byte is already the error and the '<' is
// not reached. In the last row two mismatches precede the '<', so a mismatch must be held back
// until the rest of the body has been read.
INSTANTIATE_TEST_SUITE_P(
    HtmlPlacements, SyntaxFailure,
    ::testing::Values(
        FailureCase{"<!DOCTYPE html><html></html>", std::string(kPageMessage)},
        FailureCase{" \t\r\n<html>", std::string(kPageMessage)},
        FailureCase{"[<", std::string(kPageMessage)},
        FailureCase{R"({"members":<)", std::string(kPageMessage)},
        FailureCase{"[1, <", std::string(kPageMessage)},
        FailureCase{R"({"members":{"1":{"id":1,"x":[2,<]}}})", std::string(kPageMessage)},
        // The same byte elsewhere is some other error.
        FailureCase{"t<", "invalid character '<' in literal true (expecting 'r')"},
        FailureCase{"-<", "invalid character '<' in numeric literal"},
        FailureCase{"{<", "invalid character '<' looking for beginning of object key string"},
        FailureCase{R"({"a":1,<)",
                    "invalid character '<' looking for beginning of object key string"},
        FailureCase{R"({"a"<)", "invalid character '<' after object key"},
        FailureCase{R"({"a":1<)", "invalid character '<' after object key:value pair"},
        FailureCase{"[1<", "invalid character '<' after array element"},
        FailureCase{"{} <", "invalid character '<' after top-level value"},
        FailureCase{"\xEF\xBB\xBF<html>",
                    "invalid character '\\xef' looking for beginning of value"},
        // A mismatch seen first must not hide a syntax error later in the body.
        FailureCase{R"({"owner_id":"x","members":{"1":"y"},"z":<)", std::string(kPageMessage)}));

// The message names the first byte that cannot continue the text, or the end of input when the
// text just stops: "1." ends early, while "1.e5" fails at its 'e'. "01" is the value 0 followed by
// a stray '1'. The depth rows are 10001, one past the limit, and a depth far beyond it, which must
// fail in the same way.
INSTANTIATE_TEST_SUITE_P(
    Grammar, SyntaxFailure,
    ::testing::Values(
        FailureCase{"", "unexpected end of JSON input"},
        FailureCase{" \n ", "unexpected end of JSON input"},
        FailureCase{R"({"members":{"1":{"name":"Ad)", "unexpected end of JSON input"},
        FailureCase{"{\"event\":\"a\x01\"}", "invalid character '\\x01' in string literal"},
        FailureCase{R"(["\x"])", "invalid character 'x' in string escape code"},
        FailureCase{R"(["\u12G4"])", R"(invalid character 'G' in \u hexadecimal character escape)"},
        FailureCase{"[1,]", "invalid character ']' looking for beginning of value"},
        FailureCase{R"({"a":1,})",
                    "invalid character '}' looking for beginning of object key string"},
        FailureCase{"01", "invalid character '1' after top-level value"},
        FailureCase{"1.", "unexpected end of JSON input"},
        FailureCase{"1.e5", "invalid character 'e' after decimal point in numeric literal"},
        FailureCase{"1e+x", "invalid character 'x' in exponent of numeric literal"},
        FailureCase{"+1", "invalid character '+' looking for beginning of value"},
        FailureCase{"nul", "unexpected end of JSON input"},
        FailureCase{"{'a':1}",
                    R"(invalid character '\'' looking for beginning of object key string)"},
        FailureCase{"{} {}", "invalid character '{' after top-level value"},
        FailureCase{nested(10001), "exceeded max depth"},
        FailureCase{nested(100000), "exceeded max depth"}));

// The accepted side of the boundary whose refused side is 10001 above. The nesting sits under a
// key the board does not know, so depth counts in skipped values too.
TEST(Decode, AcceptsNestingUpToTheLimit) { EXPECT_TRUE(decode(nested(10000)).has_value()); }

// Covers the usual shapes together: a time given as a number and as a string, a null name, and a
// member without days. Member 7 has no Slack key, so its SlackID must stay empty.
TEST(Decode, ReadsATypicalBoard) {
  const auto board = decode(R"({
    "owner_id": 42, "event": "2021",
    "members": {
      "7": {"id": 7, "name": "Ada", "stars": 12, "local_score": 40, "global_score": 3,
            "last_star_ts": 1638316800, "completion_day_level": {"1": {"1": {"get_star_ts": 1}}}},
      "9": {"id": 9, "name": null, "stars": 0, "local_score": 0, "global_score": 0,
            "last_star_ts": "0"}
    }})");
  ASSERT_TRUE(board.has_value()) << board.error().message;
  EXPECT_EQ(board->OwnerID, 42);
  EXPECT_EQ(board->Event, "2021");
  ASSERT_EQ(board->Members.size(), 2U);
  const Member& ada = board->Members.at("7");
  EXPECT_EQ(ada.ID, 7);
  EXPECT_EQ(ada.Name, "Ada");
  EXPECT_EQ(ada.Stars, 12);
  EXPECT_EQ(ada.LocalScore, 40);
  EXPECT_EQ(ada.GlobalScore, 3);
  // One JSON value fills two fields: its text goes to RawStarTs and its count of seconds to
  // LastStarTs.
  EXPECT_EQ(ada.RawStarTs, "1638316800");
  EXPECT_EQ(ada.LastStarTs.time_since_epoch().count(), 1638316800);
  EXPECT_EQ(ada.SlackID, "");
  EXPECT_EQ(board->Members.at("9").Name, "");
}

// What a board-level body gives: owner, event and member keys, or a failure message.
struct BoardCase {
  // The whole body, not a fragment as in the member rows.
  std::string body;
  // Zero is also what a board without an owner, or with a null one, decodes to.
  std::int64_t ownerID = 0;
  std::string event;
  // Must be listed in ascending order, because the test sorts the decoded keys before comparing.
  std::vector<std::string> memberKeys;
  std::string failure;  // empty when the body decodes
};

// The defaults describe an empty board, so a row names just what its body sets. The empty failure
// text marks the row as one that must decode.
BoardCase decodes(std::string body, std::int64_t ownerID = 0, std::string event = "",
                  std::vector<std::string> memberKeys = {}) {
  return BoardCase{std::move(body), ownerID, std::move(event), std::move(memberKeys), ""};
}

// The zero owner, empty event and empty key list are fillers; the test returns before it would
// compare them.
BoardCase fails(std::string body, std::string failure) {
  return BoardCase{std::move(body), 0, "", {}, std::move(failure)};
}

// Serves both outcomes in one table, so accepted and refused forms of a field stand side by side.
class BoardFields : public ::testing::TestWithParam<BoardCase> {};

TEST_P(BoardFields, Decode) {
  const BoardCase& c = GetParam();
  const auto board = decode(c.body);
  // The failure text picks the branch. A refused body has no board to compare, hence the early
  // return.
  if (!c.failure.empty()) {
    ASSERT_FALSE(board.has_value());
    EXPECT_EQ(board.error().message, c.failure);
    EXPECT_EQ(board.error().Kind, ErrorKind::NotABoard);
    return;
  }
  ASSERT_TRUE(board.has_value()) << board.error().message;
  EXPECT_EQ(board->OwnerID, c.ownerID);
  EXPECT_EQ(board->Event, c.event);
  std::vector<std::string> keys;
  for (const auto& [key, member] : board->Members) keys.push_back(key);
  // Sorting makes the comparison independent of the order in which Members yields its keys.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, c.memberKeys);
}

// A small member for rows where just the key it is stored under matters.
const std::string kOne = R"({"id":1})";

// The owner must be written as an integer: 7.0 and 1e2 are refused although their values are
// whole, unlike the numbers of a member, which are truncated. A null leaves an earlier value
// standing, so 5 then null stays 5, while 5 then 6 gives 6. The range ends exactly at the int64
// limits: 9223372036854775807 is taken and 9223372036854775808 is not.
INSTANTIATE_TEST_SUITE_P(
    OwnerID, BoardFields,
    ::testing::Values(decodes(R"({"owner_id":7})", 7), decodes(R"({"owner_id":-0})", 0),
                      decodes(R"({"owner_id":9223372036854775807})", INT64_MAX),
                      decodes(R"({"owner_id":-9223372036854775808})", INT64_MIN),
                      decodes(R"({"owner_id":null})", 0),
                      decodes(R"({"owner_id":5,"owner_id":null})", 5),
                      decodes(R"({"owner_id":5,"owner_id":6})", 6),
                      fails(R"({"owner_id":7.0})", R"("owner_id" is not an integer)"),
                      fails(R"({"owner_id":1e2})", R"("owner_id" is not an integer)"),
                      fails(R"({"owner_id":9223372036854775808})", R"("owner_id" is out of range)"),
                      fails(R"({"owner_id":"7"})", R"("owner_id" is a string, not an integer)"),
                      fails(R"({"owner_id":true})", R"("owner_id" is a boolean, not an integer)")));

INSTANTIATE_TEST_SUITE_P(
    EventAndKeys, BoardFields,
    ::testing::Values(
        decodes(R"({"event":"2021","event":null})", 0, "2021"),
        fails(R"({"event":1})", R"("event" is a number, not a string)"),
        // Board keys match without regard to case, under simple case folding.
        decodes(R"({"OWNER_ID":3,"Event":"e","MeMbErS":{"a":{}}})", 3, "e", {"a"}),
        decodes("{\"member\xC5\xBF\":{\"a\":{}}}", 0, "", {"a"}),
        decodes(R"({"owner\u005fid":4})", 4),
        decodes(R"({"owner-id":4,"Members ":{"a":{}},"membersx":1})"),
        // Unknown keys, LastFetch among them, are skipped whatever they hold.
        decodes(R"({"LastFetch":"soon","lastfetch":[{"x":[1,2,{"y":null}]}],"x":"\u0000"})"),
        fails("null", "board is null, not an object"),
        fails("[]", "board is an array, not an object"),
        fails(R"("board")", "board is a string, not an object")));

// A repeated "members" object adds to the earlier one, so a and b both remain. A null between them
// empties the map first: a is stored, null drops it, and b alone is left. A null member, by
// contrast, still makes an entry under its key.
INSTANTIATE_TEST_SUITE_P(
    Members, BoardFields,
    ::testing::Values(
        decodes("{}"), decodes(R"({"members":{}})"), decodes(R"({"members":null})"),
        decodes(R"({"members":{"a":)" + kOne + R"(},"members":{"b":)" + kOne + "}}", 0, "",
                {"a", "b"}),
        decodes(R"({"members":{"a":)" + kOne + R"(},"members":null,"members":{"b":{}}})", 0, "",
                {"b"}),
        decodes(R"({"members":{"a":null}})", 0, "", {"a"}),
        fails(R"({"members":[]})", R"("members" is an array, not an object)"),
        fails(R"({"members":{"a":"x"}})", "a member is a string, not an object"),
        fails(R"({"members":{"a":7}})", "a member is a number, not an object"),
        fails(R"({"members":{"a":true}})", "a member is a boolean, not an object"),
        fails(R"({"members":{"a":[]}})", "a member is an array, not an object"),
        // The first mismatch in the body is the one reported.
        fails(R"({"members":{"a":[]},"owner_id":"x"})", "a member is an array, not an object")));

// Replacement is of the whole member, not field by field: the second "1" has no stars, so the 9 of
// the first must not show through. Keys "1" and "2" make two members from three entries.
TEST(Decode, LaterDuplicateMemberReplacesEarlier) {
  const auto board = decode(
      R"({"members":{"1":{"name":"Old","stars":9},"2":{"name":"Other"},"1":{"name":"New"}}})");
  ASSERT_TRUE(board.has_value()) << board.error().message;
  EXPECT_EQ(board->Members.at("1").Name, "New");
  EXPECT_EQ(board->Members.at("1").Stars, 0);
  EXPECT_EQ(board->Members.size(), 2U);
}

// Calls DecodeLeaderboard directly because the decode helper would start with an empty board. The
// decoder adds to the map it is given and does not clear it, so a caller wanting a fresh result
// must pass a fresh board.
TEST(Decode, AddsToMembersAlreadyThere) {
  Leaderboard board;
  board.Members["old"].Name = "kept";
  ASSERT_TRUE(DecodeLeaderboard(R"({"members":{"new":{}}})", board).has_value());
  EXPECT_EQ(board.Members.size(), 2U);
}

// A null member is kept rather than dropped. Its RawStarTs is "0" and not empty text, the same as
// for a member whose time is absent.
TEST(Decode, NullMemberIsAnEmptyMember) {
  const auto board = decode(R"({"members":{"a":null}})");
  ASSERT_TRUE(board.has_value()) << board.error().message;
  EXPECT_EQ(board->Members.at("a"), Member{});
  EXPECT_EQ(board->Members.at("a").RawStarTs, "0");
}

// The numeric fields of one member and its last-star time.
struct MemberCase {
  // One member object, which decodeMember wraps in a board.
  std::string json;
  std::int64_t id = 0;
  std::int64_t stars = 0;
  std::int64_t localScore = 0;
  std::int64_t globalScore = 0;
  // What a member without a usable time holds.
  std::string rawStarTs = "0";
  // Stays 0 when the raw text is no whole int64 number, so it can differ from what the text
  // suggests.
  std::int64_t starSeconds = 0;
};

// For rows without a time. The time fields are still compared, against "0" and 0.
MemberCase numbers(std::string json, std::int64_t id, std::int64_t stars = 0,
                   std::int64_t localScore = 0, std::int64_t globalScore = 0) {
  return MemberCase{std::move(json), id, stars, localScore, globalScore, "0", 0};
}

// For rows about the time alone. Leaving out the last two arguments means that the value must read
// as if no time were given.
MemberCase starTime(std::string json, std::string rawStarTs = "0", std::int64_t seconds = 0) {
  return MemberCase{std::move(json), 0, 0, 0, 0, std::move(rawStarTs), seconds};
}

// Each row compares six values, so a row about one field also shows that the others were left
// alone.
class MemberNumbers : public ::testing::TestWithParam<MemberCase> {};

TEST_P(MemberNumbers, Decode) {
  const MemberCase& c = GetParam();
  const auto member = decodeMember(c.json);
  ASSERT_TRUE(member.has_value()) << member.error().message;
  EXPECT_EQ(member->ID, c.id);
  EXPECT_EQ(member->Stars, c.stars);
  EXPECT_EQ(member->LocalScore, c.localScore);
  EXPECT_EQ(member->GlobalScore, c.globalScore);
  EXPECT_EQ(member->RawStarTs, c.rawStarTs);
  EXPECT_EQ(member->LastStarTs.time_since_epoch().count(), c.starSeconds);
}

// Fractions are cut toward zero: 3.9 gives 3, -2.5 gives -2 and -0.5 gives 0. The exponent is
// applied first, so 25e-1 is 2.5 and gives 2, and 1e-400 underflows to 0 without an error.
// 9007199254740993 is 2^53 + 1, which has no double and becomes 2^53. INT64_MIN is a power of two
// and survives exactly. A wrong kind followed by a good value for the same key, "x" then 4, is no
// error.
INSTANTIATE_TEST_SUITE_P(
    Truncation, MemberNumbers,
    ::testing::Values(
        numbers(R"({"stars":3.9,"id":-2.5,"local_score":1e3,"global_score":-0.5})", -2, 3, 1000),
        numbers(R"({"id":1.5e1,"stars":25e-1,"local_score":1e-400,"global_score":-1E+2})", 15, 2, 0,
                -100),
        // Numbers are doubles first: integers beyond 2^53 round.
        numbers(R"({"id":9007199254740993})", 9007199254740992),
        numbers(R"({"id":-9223372036854775808})", INT64_MIN),
        // Absent and null read as zero; keys count only when they match exactly.
        numbers(R"({"Stars":5,"ID":5,"local_score":null})", 0),
        numbers(R"({"stars":"x","stars":4})", 0, 4)));

// A number is cut to a whole number and written out in plain digits: 12.9 gives "12", and 1e20
// gives 21 digits that no longer fit int64, so the seconds are 0. A string is kept as it is, and
// yields seconds only if all of it is an optional single sign and digits within int64: "+42" gives
// 42, while " 5" and "5s" give 0. Null, booleans, arrays and objects read as no time instead of
// failing the member.
INSTANTIATE_TEST_SUITE_P(
    LastStarTime, MemberNumbers,
    ::testing::Values(
        starTime(R"({"last_star_ts":12.9})", "12", 12),
        starTime(R"({"last_star_ts":-3.7})", "-3", -3),
        starTime(R"({"last_star_ts":-0.5})", "0", 0),
        starTime(R"({"last_star_ts":1e20})", "100000000000000000000", 0),
        starTime(R"({"last_star_ts":1e-400})", "0", 0), starTime(R"({"last_star_ts":"0"})"),
        starTime(R"({"last_star_ts":null})"), starTime(R"({"last_star_ts":true})"),
        starTime(R"({"last_star_ts":[1]})"), starTime(R"({"last_star_ts":{"a":1}})"),
        starTime(R"({})"), starTime(R"({"last_star_ts":"abc"})", "abc", 0),
        starTime(R"({"last_star_ts":""})", "", 0), starTime(R"({"last_star_ts":"+42"})", "+42", 42),
        starTime(R"({"last_star_ts":"-42"})", "-42", -42),
        starTime(R"({"last_star_ts":"0042"})", "0042", 42),
        starTime(R"({"last_star_ts":"+-5"})", "+-5", 0),
        starTime(R"({"last_star_ts":" 5"})", " 5", 0),
        starTime(R"({"last_star_ts":"5s"})", "5s", 0),
        starTime(R"({"last_star_ts":"1.5"})", "1.5", 0),
        starTime(R"({"last_star_ts":"-9223372036854775808"})", "-9223372036854775808", INT64_MIN),
        starTime(R"({"last_star_ts":"9223372036854775808"})", "9223372036854775808", 0),
        // A later value replaces an earlier one, whatever its kind.
        starTime(R"({"last_star_ts":"abc","last_star_ts":7})", "7", 7),
        starTime(R"({"last_star_ts":7,"last_star_ts":null})")));

// The double nearest to 1e300 is not exactly that power of ten. Its exact value has 301 digits and
// starts 10000000000000000525, so writing the shortest form and padding it with zeros would fail
// here.
TEST(MemberDecoder, WritesHugeTimesWithEveryDigit) {
  const auto member = decodeMember(R"({"last_star_ts":1e300})");
  ASSERT_TRUE(member.has_value()) << member.error().message;
  EXPECT_EQ(member->RawStarTs.size(), 301U);
  EXPECT_EQ(member->RawStarTs.substr(0, 20), "10000000000000000525");
  EXPECT_EQ(member->LastStarTs.time_since_epoch().count(), 0);
}

// The expected name is in UTF-8, after escapes are decoded and bad bytes replaced.
struct NameCase {
  std::string json;
  std::string name;
};

class MemberName : public ::testing::TestWithParam<NameCase> {};

TEST_P(MemberName, Decode) {
  const auto member = decodeMember(GetParam().json);
  ASSERT_TRUE(member.has_value()) << member.error().message;
  EXPECT_EQ(member->Name, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MemberName,
    ::testing::Values(NameCase{R"({"name":"Ada Lovelace"})", "Ada Lovelace"}, NameCase{R"({})", ""},
                      NameCase{R"({"name":null})", ""}, NameCase{R"({"name":"a","name":null})", ""},
                      NameCase{R"({"n\u0061me":"x"})", "x"},
                      NameCase{R"({"name":"\"\\\/\b\f\n\r\t"})", "\"\\/\b\f\n\r\t"},
                      NameCase{R"({"name":"\u00e9\u4e2d\ud83d\ude00"})", "é中😀"},
                      NameCase{"{\"name\":\"Jos\xC3\xA9 \xF0\x9F\x8C\x9F\"}", "José 🌟"},
                      // Text stays valid UTF-8: what cannot be read becomes U+FFFD.
                      NameCase{R"({"name":"a\ud800b"})", "a\uFFFDb"},
                      NameCase{R"({"name":"\udc00\u0041"})", "\uFFFDA"},
                      NameCase{R"({"name":"\ud800\ud800\udc00"})", "\uFFFD\U00010000"},
                      NameCase{"{\"name\":\"a\xFF\xC3\"}", "a\uFFFD\uFFFD"},
                      NameCase{"{\"name\":\"\xE2\x82\"}", "\uFFFD\uFFFD"},
                      NameCase{"{\"name\":\"\xED\xA0\x80\"}", "\uFFFD\uFFFD\uFFFD"},
                      NameCase{"{\"name\":\"\xC0\xAF\"}", "\uFFFD\uFFFD"},
                      NameCase{"{\"name\":\"\xF4\x90\x80\x80\"}", "\uFFFD\uFFFD\uFFFD\uFFFD"}));

// Here the body of a row is a member object that is valid JSON but holds a field of the wrong kind
// or size.
class MemberFailure : public ::testing::TestWithParam<FailureCase> {};

// One bad field fails the whole board, with the same Kind as a syntax error. The message names the
// field but not the member's key.
TEST_P(MemberFailure, FailsTheBoard) {
  const auto member = decodeMember(GetParam().body);
  ASSERT_FALSE(member.has_value());
  EXPECT_EQ(member.error().message, GetParam().message);
  EXPECT_EQ(member.error().Kind, ErrorKind::NotABoard);
}

// Range is judged after conversion to double. 1e400 overflows the double itself; -1e19 is a fine
// double but lies below -2^63, about -9.22e18. For "last_star_ts" just the first kind is an error,
// since 1e20 is accepted above. In the last row the exponent itself is too big for 64 bits and
// must still count as an overflow.
INSTANTIATE_TEST_SUITE_P(
    Fields, MemberFailure,
    ::testing::Values(
        FailureCase{R"({"stars":"5"})", R"(member field "stars" is a string, not a number)"},
        FailureCase{R"({"id":true})", R"(member field "id" is a boolean, not a number)"},
        FailureCase{R"({"local_score":[]})",
                    R"(member field "local_score" is an array, not a number)"},
        FailureCase{R"({"global_score":{}})",
                    R"(member field "global_score" is an object, not a number)"},
        FailureCase{R"({"name":5})", R"(member field "name" is a number, not a string)"},
        FailureCase{R"({"stars":1e400})", R"(member field "stars" is out of range)"},
        FailureCase{R"({"stars":-1e19})", R"(member field "stars" is out of range)"},
        // 2^63 - 1 is no double; it rounds up to 2^63, past the end of the range.
        FailureCase{R"({"id":9223372036854775807})", R"(member field "id" is out of range)"},
        FailureCase{R"({"last_star_ts":-1e400})", R"(member field "last_star_ts" is out of range)"},
        FailureCase{R"({"last_star_ts":1e99999999999999999999})",
                    R"(member field "last_star_ts" is out of range)"}));

// Of several mismatches in one member, the value that comes first in the body is reported; a
// repeated key counts at its last value.
INSTANTIATE_TEST_SUITE_P(
    FirstInBody, MemberFailure,
    ::testing::Values(
        FailureCase{R"({"name":5,"id":"x"})", R"(member field "name" is a number, not a string)"},
        FailureCase{R"({"id":"x","name":5})", R"(member field "id" is a string, not a number)"},
        FailureCase{R"({"last_star_ts":-1e400,"stars":"5"})",
                    R"(member field "last_star_ts" is out of range)"},
        FailureCase{R"({"global_score":[],"stars":1e400})",
                    R"(member field "global_score" is an array, not a number)"},
        FailureCase{R"({"stars":1e400,"global_score":[]})",
                    R"(member field "stars" is out of range)"},
        FailureCase{R"({"id":"x","name":5,"id":true})",
                    R"(member field "name" is a number, not a string)"},
        FailureCase{R"({"name":5,"id":"x","name":"ok"})",
                    R"(member field "id" is a string, not a number)"}));

// Size matters just for fields that are decoded; under other keys a number need only be well
// formed.
TEST(MemberDecoder, IgnoresNumbersItDoesNotRead) {
  EXPECT_TRUE(decodeMember(R"({"extra":1e400,"more":-1e99999999999})").has_value());
}

// The days of one member written briefly: {day, {seconds, index} or nothing for each part}.
struct DayCase {
  std::string days;  // the value of "completion_day_level"
  // In ascending order of day, because the vectors are compared element by element; days without a
  // star are not listed.
  std::vector<DayStars> expected;
};

// Returns an optional so that the result can go straight into a part of day(). The index defaults
// to 0, as a star without a usable "star_index" reads.
std::optional<Star> star(std::int64_t seconds, std::int64_t index = 0) {
  return Star{std::chrono::sys_seconds{std::chrono::seconds{seconds}}, index};
}

// The two stars are parts 1 and 2 in that order; an empty optional stands for a part without a
// star, so part 2 alone is written day(4, {}, star(...)).
DayStars day(std::int64_t number, std::optional<Star> first, std::optional<Star> second = {}) {
  return DayStars{number, {first, second}};
}

// Rows here must decode without an error, including those whose days are malformed.
class MemberDays : public ::testing::TestWithParam<DayCase> {};

TEST_P(MemberDays, Decode) {
  // The days stand between other fields on purpose for the check: "stars" is read correctly only
  // if the reader stops exactly at the end of the days value.
  const std::string json =
      R"({"id":3,"name":"Ada","completion_day_level":)" + GetParam().days + R"(,"stars":2})";
  const auto member = decodeMember(json);
  ASSERT_TRUE(member.has_value()) << member.error().message;
  EXPECT_EQ(member->Days, GetParam().expected);
  // The fields beside it are read as ever.
  EXPECT_EQ(member->ID, 3);
  EXPECT_EQ(member->Name, "Ada");
  EXPECT_EQ(member->Stars, 2);
}

// Day and part keys are read as numbers, so "01" is day 1 and "02" is part 2. Both int64 limits
// are valid in a star, and -0 reads as 0. The value 1000000000000000000 has 19 digits and still
// has to come out exact.
INSTANTIATE_TEST_SUITE_P(
    WellFormed, MemberDays,
    ::testing::Values(
        DayCase{"{}", {}},
        DayCase{
            R"({"1":{"1":{"get_star_ts":1638334800,"star_index":12},)"
            R"("2":{"get_star_ts":1638335520,"star_index":97}},)"
            R"("3":{"1":{"get_star_ts":1638507600,"star_index":301}}})",
            {day(1, star(1638334800, 12), star(1638335520, 97)), day(3, star(1638507600, 301))}},
        // Days in any order come out ascending; days past 25 and huge ones count too.
        DayCase{R"({"25":{"2":{"get_star_ts":5}},"9223372036854775807":{"1":{"get_star_ts":1}},)"
                R"("7":{"1":{"get_star_ts":7}}})",
                {day(7, star(7)), day(25, {}, star(5)), day(INT64_MAX, star(1))}},
        // Only part 2; star_index absent; white space and key order of the service's choosing.
        DayCase{R"( { "4" : { "2" : { "star_index" : 8 , "get_star_ts" : -60 } } } )",
                {day(4, {}, star(-60, 8))}},
        DayCase{R"({"01":{"02":{"get_star_ts":0,"star_index":-0},"1":{"get_star_ts":-0}}})",
                {day(1, star(0), star(0))}},
        DayCase{R"({"2":{"1":{"get_star_ts":9223372036854775807,)"
                R"("star_index":-9223372036854775808}}})",
                {day(2, star(INT64_MAX, INT64_MIN))}},
        // Beyond 18 digits, and with other keys beside them, stars are read the careful way.
        DayCase{R"({"2":{"1":{"get_star_ts":1000000000000000000,"star_index":1,"x":[{}]}}})",
                {day(2, star(1000000000000000000, 1))}}));

// Trouble inside the days removes the smallest piece it touches instead of failing the member. A
// bad "get_star_ts" drops its star, and 1.0 counts as bad since nothing is truncated here. A bad
// "star_index" keeps the star with index 0, as both parts of day 7 show. Keys are stricter than
// time strings: "+2" is no day, although "+42" is a valid "last_star_ts".
INSTANTIATE_TEST_SUITE_P(
    Malformed, MemberDays,
    ::testing::Values(
        // Not an object: no days.
        DayCase{"null", {}}, DayCase{"[]", {}}, DayCase{R"("1")", {}}, DayCase{"7", {}},
        DayCase{"true", {}},
        // Day keys that are no positive decimal number are left out, their neighbours kept.
        DayCase{R"({"0":{"1":{"get_star_ts":1}},"-1":{"1":{"get_star_ts":1}},)"
                R"("+2":{"1":{"get_star_ts":1}}," 3":{"1":{"get_star_ts":1}},)"
                R"("4x":{"1":{"get_star_ts":1}},"":{"1":{"get_star_ts":1}},)"
                R"("1.0":{"1":{"get_star_ts":1}},"9223372036854775808":{"1":{"get_star_ts":1}},)"
                R"("5":{"1":{"get_star_ts":5}}})",
                {day(5, star(5))}},
        // Parts other than 1 and 2, or not numbers; a day with no part left is left out.
        DayCase{R"({"1":{"0":{"get_star_ts":1},"3":{"get_star_ts":1},"a":{"get_star_ts":1}},)"
                R"("2":{"2":{"get_star_ts":2},"-2":{"get_star_ts":1}}})",
                {day(2, {}, star(2))}},
        // Days and parts of another shape.
        DayCase{R"({"1":[],"2":null,"3":"x","4":{"1":[1],"2":5},"5":{"1":null,"2":{}}})", {}},
        // get_star_ts must be an integer literal within int64; star_index falls back to 0.
        DayCase{
            R"({"1":{"1":{"get_star_ts":1.0}},"2":{"1":{"get_star_ts":1e3}},)"
            R"("3":{"1":{"get_star_ts":"5"}},"4":{"1":{"get_star_ts":null}},)"
            R"("5":{"1":{"get_star_ts":9223372036854775808,"star_index":1}},"6":{"1":{"star_index":3}},)"
            R"("7":{"1":{"get_star_ts":70,"star_index":1.5},)"
            R"("2":{"get_star_ts":71,"star_index":"3"}},)"
            R"("8":{"1":{"get_star_ts":80,"star_index":9223372036854775808}}})",
            {day(7, star(70), star(71)), day(8, star(80))}},
        // Huge numbers anywhere in it are only checked for syntax.
        DayCase{R"({"1":{"1":{"get_star_ts":1e400,"star_index":-1e400},"2":{"x":1e99999}}})", {}}));

// In the first row the second day 1 holds just part 2, so part 1 of the earlier entry must not
// survive. Repeats are matched by number, which lets "01":"gone" remove day 1. Within a day, a
// part with "x" as its time removes the good part before it, and "02" replaces "2" with time 4 and
// index 0, the index having ended as null.
INSTANTIATE_TEST_SUITE_P(
    Repeated, MemberDays,
    ::testing::Values(
        // A repeated day replaces the earlier one whole, a malformed one takes it away.
        DayCase{
            R"({"1":{"1":{"get_star_ts":1},"2":{"get_star_ts":2}},"1":{"2":{"get_star_ts":3}}})",
            {day(1, {}, star(3))}},
        DayCase{R"({"1":{"1":{"get_star_ts":1}},"2":{"1":{"get_star_ts":2}},"01":"gone"})",
                {day(2, star(2))}},
        DayCase{R"({"3":{"1":{"get_star_ts":1}},"1":{"1":{"get_star_ts":2}},)"
                R"("3":{"2":{"get_star_ts":3}},"2":{"1":{"get_star_ts":4}}})",
                {day(1, star(2)), day(2, star(4)), day(3, {}, star(3))}},
        // A repeated part likewise; inside a part the last get_star_ts and star_index count.
        DayCase{R"({"1":{"1":{"get_star_ts":1},"1":{"get_star_ts":"x"},"2":{"get_star_ts":2},)"
                R"("02":{"get_star_ts":3,"get_star_ts":4,"star_index":5,"star_index":null}}})",
                {day(1, {}, star(4))}},
        DayCase{R"({"1":{"1":{"get_star_ts":1,"get_star_ts":true}}})", {}}));

// Follows the second row: days 3, 2 and 1 are stored, then "03" holds just an unknown part 3 and
// so removes day 3, and the empty part of the second "2" removes day 2, leaving day 1. A left-out
// entry must therefore be remembered until repeats are settled, and entries of one day must keep
// their order in the body when days are sorted.
INSTANTIATE_TEST_SUITE_P(
    RepeatedOutOfOrder, MemberDays,
    ::testing::Values(
        // A left-out entry takes away an earlier good one of its day, wherever that stood.
        DayCase{R"({"3":{"1":{"get_star_ts":3}},"1":{"1":{"get_star_ts":1}},"3":[]})",
                {day(1, star(1))}},
        DayCase{R"({"3":{"1":{"get_star_ts":3}},"2":{"1":{"get_star_ts":2}},)"
                R"("1":{"1":{"get_star_ts":1}},"03":{"3":{"get_star_ts":9}},"2":{"1":{}}})",
                {day(1, star(1))}},
        // ... and a good one after it brings the day back, with only its own parts.
        DayCase{R"({"2":{"1":{"get_star_ts":2},"2":{"get_star_ts":3}},"1":{"1":{"get_star_ts":1}},)"
                R"("2":null,"1":null,"2":{"2":{"get_star_ts":4,"star_index":5}}})",
                {day(2, {}, star(4, 5))}},
        // A left-out entry ahead of a good one of its day takes nothing away.
        DayCase{R"({"5":{"1":{"get_star_ts":5}},"4":"x","4":{"2":{"get_star_ts":4}},"9":7})",
                {day(4, {}, star(4)), day(5, star(5))}},
        // Of many entries of one day the last counts, among others out of order.
        DayCase{
            R"({"7":{"1":{"get_star_ts":1}},"3":{"1":{"get_star_ts":3}},)"
            R"("7":{"1":{"get_star_ts":2}},"07":{"2":{"get_star_ts":4}},"1":{"1":{"get_star_ts":0}},)"
            R"("007":{"1":{"get_star_ts":6},"2":{"get_star_ts":5}}})",
            {day(1, star(0)), day(3, star(3)), day(7, star(6), star(5))}}));

// Days out of order in numbers that make the reader sort and drop repeats more than once on its
// way: days 1 to 300 in descending order, then a left-out entry for each multiple of 3, then a
// new star for each multiple of 6.
TEST(MemberDecoder, ReplacesRepeatedDaysAcrossManyOutOfOrder) {
  constexpr std::int64_t kDays = 300;
  std::string days = "{";
  const auto add = [&](std::int64_t number, std::string_view value) {
    // The text starts as "{", of length 1, so the first entry alone goes without a comma.
    days += days.size() > 1 ? ",\"" : "\"";
    days += std::to_string(number) + "\":";
    days += value;
  };
  const auto starAtSeconds = [](std::int64_t seconds) {
    return R"({"1":{"get_star_ts":)" + std::to_string(seconds) + "}}";
  };
  for (std::int64_t d = kDays; d >= 1; --d) add(d, starAtSeconds(d));
  // An empty object has no part with a star, so these entries count as left out and take their
  // days away.
  for (std::int64_t d = 3; d <= kDays; d += 3) add(d, "{}");
  // The added 1000 tells the new star from the old one: day 6 had 6 seconds and must end with
  // 1006.
  for (std::int64_t d = kDays; d >= 6; d -= 6) add(d, starAtSeconds(d + 1000));
  days += '}';

  std::vector<DayStars> expected;
  for (std::int64_t d = 1; d <= kDays; ++d) {
    // Multiples of 6 are tested first because they are multiples of 3 as well. Day 6 comes back,
    // day 3 stays away and day 4 keeps its first star, which leaves 250 of the 300 days.
    if (d % 6 == 0) {
      expected.push_back(day(d, star(d + 1000)));
    } else if (d % 3 != 0) {
      expected.push_back(day(d, star(d)));
    }
  }
  const auto member = decodeMember(R"({"completion_day_level":)" + days + "}");
  ASSERT_TRUE(member.has_value()) << member.error().message;
  EXPECT_EQ(member->Days, expected);
}

// Decoding takes n log n in the days whatever their order; the suite's time limit would catch
// a quadratic reader here.
TEST(MemberDecoder, DecodesManyDaysInDescendingOrder) {
  constexpr std::int64_t kDays = 200'000;
  std::string days = "{";
  // An entry takes at most 57 characters, with its comma, a six-digit day and a ten-digit time, so
  // 64 for each day is enough and the text does not have to grow.
  days.reserve(static_cast<std::size_t>(kDays) * 64);
  // Descending order is the hard case for a reader that keeps its days sorted by insertion, as
  // each new day would go to the front and move those already there.
  for (std::int64_t d = kDays; d >= 1; --d) {
    days += d < kDays ? ",\"" : "\"";
    days += std::to_string(d);
    days += R"(":{"1":{"get_star_ts":)" + std::to_string(1'600'000'000 + d);
    days += R"(,"star_index":)" + std::to_string(d % 7) + "}}";
  }
  days += '}';
  const auto member = decodeMember(R"({"completion_day_level":)" + days + "}");
  ASSERT_TRUE(member.has_value()) << member.error().message;
  // The size must hold before the loop below indexes the vector.
  ASSERT_EQ(member->Days.size(), static_cast<std::size_t>(kDays));
  for (std::int64_t d = 1; d <= kDays; ++d) {
    // Days run from 1 without gaps, so day d has to stand at index d - 1.
    const DayStars& stars = member->Days[static_cast<std::size_t>(d - 1)];
    ASSERT_EQ(stars, day(d, star(1'600'000'000 + d, d % 7))) << "day " << d;
  }
}

// A later "completion_day_level" replaces the earlier one instead of adding to it, unlike a
// repeated "members": day 1 is gone and day 2 remains. A later null leaves no days.
TEST(MemberDecoder, LastCompletionDayLevelCounts) {
  const auto member = decodeMember(R"({"completion_day_level":{"1":{"1":{"get_star_ts":1}}},)"
                                   R"("completion_day_level":{"2":{"2":{"get_star_ts":2}}}})");
  ASSERT_TRUE(member.has_value()) << member.error().message;
  EXPECT_EQ(member->Days, (std::vector<DayStars>{day(2, {}, star(2))}));
  const auto cleared = decodeMember(
      R"({"completion_day_level":{"1":{"1":{"get_star_ts":1}}},"completion_day_level":null})");
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message;
  EXPECT_TRUE(cleared->Days.empty());
}

// Member 1 appears twice, before and after the others, so the days of its first entry have to be
// dropped while those of member 2 stay. Member 3 follows a member with two stars and must not
// inherit them.
TEST(Decode, GivesEachMemberTheirOwnDays) {
  const auto board = decode(R"({"members":{
    "1":{"completion_day_level":{"1":{"1":{"get_star_ts":100,"star_index":0}}}},
    "2":{"completion_day_level":{"2":{"1":{"get_star_ts":200,"star_index":1},
                                      "2":{"get_star_ts":300,"star_index":2}}}},
    "3":{"id":3},
    "1":{"completion_day_level":{"3":{"2":{"get_star_ts":400,"star_index":3}}}}}})");
  ASSERT_TRUE(board.has_value()) << board.error().message;
  EXPECT_EQ(board->Members.at("1").Days, (std::vector<DayStars>{day(3, {}, star(400, 3))}));
  EXPECT_EQ(board->Members.at("2").Days,
            (std::vector<DayStars>{day(2, star(200, 1), star(300, 2))}));
  EXPECT_TRUE(board->Members.at("3").Days.empty());
}

// Whatever the days hold, only a syntax error in them fails the board, with the message it
// gives anywhere else.
TEST(Decode, DaysFailABoardOnlyBySyntax) {
  // The bodies are values of "completion_day_level". In the third row the braces added around it
  // close three of the six open objects, so the input still ends early. In the last, the deepest
  // value lies 10004 containers down, counting the board, the members, the member and the days
  // object.
  const FailureCase cases[] = {
      {R"({"1":{"1":{"get_star_ts":01}}})", "invalid character '1' after object key:value pair"},
      {R"({"1":{"1":{"get_star_ts":1,}}})",
       "invalid character '}' looking for beginning of object key string"},
      {R"({"1":{"1":{"get_star_ts":1)", "unexpected end of JSON input"},
      {R"({"1":{"1":<}})", std::string(kPageMessage)},
      {"{\"1\":{\"1\":{\"get_star_ts\":\"\x01\"}}}", "invalid character '\\x01' in string literal"},
      {"{\"deep\":" + testing::nesting(10000) + "}", "exceeded max depth"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.body);
    const auto member = decodeMember(R"({"completion_day_level":)" + c.body + "}");
    ASSERT_FALSE(member.has_value());
    EXPECT_EQ(member.error().message, c.message);
  }
}

// Takes pairs of stars and local score, sorts members built from them and returns the pairs in
// their new order, so a test can state a ranking as plain numbers.
std::vector<std::pair<std::int64_t, std::int64_t>> ranked(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& starsAndScores) {
  ByStarsThenScore ranking;
  for (const auto& [stars, score] : starsAndScores) {
    Member member;
    member.Stars = stars;
    member.LocalScore = score;
    ranking.Members.push_back(member);
  }
  ranking.Sort();
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const Member& member : ranking.Members) out.emplace_back(member.Stars, member.LocalScore);
  return out;
}

// The order is ascending, which puts the leader last: of the two members with 3 stars, score 7
// comes before 10, and 5 stars come after both despite the score of 2. The extreme values would
// break a comparison made by subtracting, since the difference overflows.
TEST(ByStarsThenScore, FewestStarsFirstThenLowerScore) {
  EXPECT_THAT(ranked({{3, 10}, {5, 2}, {3, 7}}), ElementsAre(Pair(3, 7), Pair(3, 10), Pair(5, 2)));
  EXPECT_THAT(ranked({{0, 0}, {-1, 5}, {INT64_MAX, INT64_MIN}, {0, -3}}),
              ElementsAre(Pair(-1, 5), Pair(0, -3), Pair(0, 0), Pair(INT64_MAX, INT64_MIN)));
}

// Exercises the calls that work on positions, without Sort. Less must be strict: if tied entries
// each ranked before the other, a sort built on it would have no consistent order.
TEST(ByStarsThenScore, SortInterface) {
  ByStarsThenScore ranking;
  ranking.Members.resize(3);
  ranking.Members[0].Stars = 2;
  ranking.Members[1].Stars = 1;
  ranking.Members[2].Stars = 1;
  ranking.Members[0].Name = "first";
  EXPECT_EQ(ranking.Len(), 3U);
  EXPECT_TRUE(ranking.Less(1, 0));
  EXPECT_FALSE(ranking.Less(0, 1));
  EXPECT_FALSE(ranking.Less(1, 2));  // equal in both keys: neither ranks before the other
  EXPECT_FALSE(ranking.Less(2, 1));
  // Exchanges the two entries in place, so the named member moves from index 0 to index 2.
  ranking.Swap(0, 2);
  EXPECT_EQ(ranking.Members[2].Name, "first");
}

// The names are compared in any order because FromBoard is checked for completeness here, not for
// ranking.
TEST(ByStarsThenScore, FromBoardTakesEveryMember) {
  const auto board = decode(R"({"members":{"a":{"name":"A"},"b":{"name":"B"}}})");
  ASSERT_TRUE(board.has_value());
  std::vector<std::string> names;
  for (const Member& member : ByStarsThenScore::FromBoard(*board).Members) {
    names.push_back(member.Name);
  }
  EXPECT_THAT(names, UnorderedElementsAre("A", "B"));

  // The copy is what gets moved from, and it is not read again. Both ways of passing a board, as
  // an lvalue and as an rvalue, must yield the same members.
  Leaderboard moved = *board;
  names.clear();
  for (const Member& member : ByStarsThenScore::FromBoard(std::move(moved)).Members) {
    names.push_back(member.Name);
  }
  EXPECT_THAT(names, UnorderedElementsAre("A", "B"));
}

}  // namespace
}  // namespace kestry
