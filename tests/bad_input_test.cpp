// Bodies no service should send: huge, deeply nested, cut short, corrupted, or with numbers no
// record can hold. Each must end in a board or in one short line of failure, never in a crash,
// a hang or undefined behaviour (the sanitized build runs these too).

#include <kestry/leaderboard.h>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "support/bodies.h"
#include "support/messages.h"

namespace kestry {
namespace {

using testing::kPageMessage;
using testing::nesting;

constexpr std::string_view kEndMessage = "unexpected end of JSON input";
constexpr std::string_view kDepthMessage = "exceeded max depth";

// A board as the service sends it, without trailing white space, so that every shorter prefix is
// cut off inside the JSON.
constexpr std::string_view kSampleBoard =
    R"({"owner_id":42,"event":"2021","members":{)"
    R"("7":{"id":7,"name":"Ada \u00e9\ud83d\ude00","stars":12,"local_score":40,"global_score":3,)"
    R"("last_star_ts":1638316800,"completion_day_level":{"1":{"1":{"get_star_ts":1638316000},)"
    R"("2":{"get_star_ts":1638316800}}}},)"
    R"("9":{"id":9,"name":null,"stars":0,"local_score":0,"global_score":0,"last_star_ts":"0",)"
    R"("completion_day_level":{}},)"
    R"("12":{"id":12.0,"name":"Grace","stars":3,"local_score":1e1,"global_score":-0,)"
    R"("last_star_ts":"+1638400000","extra":[true,false,null,-1.5E-3]}}})";

// What every failure must look like: a short line of printable ASCII.
void expectOneLine(const std::string& message) {
  EXPECT_FALSE(message.empty());
  EXPECT_LE(message.size(), 160U) << message;
  for (const char c : message) {
    ASSERT_TRUE(c >= 0x20 && c < 0x7f) << "control or non-ASCII byte in: " << message;
  }
}

// Decodes into a fresh board; the message is empty on success. Whatever is wrong with a body,
// the failure is of the kind that says so.
std::string decodeMessage(std::string_view body, Leaderboard& board) {
  const Result<void> result = DecodeLeaderboard(body, board);
  if (!result) {
    EXPECT_EQ(result.error().Kind, ErrorKind::NotABoard) << result.error().message;
  }
  return result ? std::string() : result.error().message;
}

std::string decodeMessage(std::string_view body) {
  Leaderboard board;
  return decodeMessage(body, board);
}

TEST(BadInput, SampleBoardDecodes) {
  Leaderboard board;
  ASSERT_EQ(decodeMessage(kSampleBoard, board), "");
  ASSERT_EQ(board.Members.size(), 3U);
  EXPECT_EQ(board.Members.at("7").Name, "Ada \u00e9\U0001F600");
  EXPECT_EQ(board.Members.at("12").LocalScore, 10);
  EXPECT_EQ(board.Members.at("12").LastStarTs.time_since_epoch().count(), 1638400000);
}

TEST(BadInput, EveryTruncationFailsAsCutShort) {
  for (std::size_t length = 0; length < kSampleBoard.size(); ++length) {
    ASSERT_EQ(decodeMessage(kSampleBoard.substr(0, length)), kEndMessage) << "length " << length;
  }
}

TEST(BadInput, CorruptedBytesNeverCrashAndFailInOneLine) {
  std::mt19937 random(20211201);
  std::uniform_int_distribution<std::size_t> position(0, kSampleBoard.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 3000; ++round) {
    std::string body(kSampleBoard);
    for (int flips = 1 + round % 3; flips > 0; --flips) {
      body[position(random)] = static_cast<char>(byte(random));
    }
    const std::string message = decodeMessage(body);
    SCOPED_TRACE(body);
    if (!message.empty()) {
      expectOneLine(message);
      EXPECT_EQ(decodeMessage(body), message) << "the same body fails the same way";
    }
  }
}

TEST(BadInput, HtmlAnswersGiveTheFixedMessageWhateverTheirSize) {
  const std::string page = "<!DOCTYPE html><html><body>" + std::string(1 << 20, 'x') + "</body>";
  EXPECT_EQ(decodeMessage(page), kPageMessage);
  EXPECT_EQ(decodeMessage(std::string(8 << 20, ' ') + page), kPageMessage);
  EXPECT_EQ(decodeMessage(std::string(R"({"members":)") + page), kPageMessage);
}

TEST(BadInput, HundredThousandLevelsOfNestingFailWithoutRecursing) {
  struct Case {
    std::string prefix;
    std::string open;
    std::string close;
  };
  const Case cases[] = {
      {"", "[", "]"},
      {"", R"({"a":)", "}"},
      {R"({"members":{"1":{"x":)", R"([{"y":)", "}]"},
      {R"({"members":)", R"({"m":)", "}"},
      {R"({"owner_id":1,"z":)", "[[", "]]"},
  };
  for (const Case& c : cases) {
    for (const bool closed : {true, false}) {
      const std::string body = c.prefix + nesting(100000, c.open, c.close, closed);
      EXPECT_EQ(decodeMessage(body), kDepthMessage) << c.prefix << c.open;
    }
  }
  // Up to the limit a deep body is an ordinary one.
  EXPECT_EQ(decodeMessage(R"({"members":{"1":{"x":)" + nesting(9997, "[", "]", true) + "}}}"), "");
}

TEST(BadInput, TensOfMegabytesDecode) {
  constexpr int kMembers = 100000;
  std::string body = R"({"owner_id":1,"event":"2021","members":{)";
  for (int i = 0; i < kMembers; ++i) {
    const std::string id = std::to_string(i);
    body.append(i == 0 ? "\"" : ",\"").append(id).append(R"(":{"id":)").append(id);
    body.append(R"(,"name":"Member )").append(id).append(R"(","stars":)");
    body.append(std::to_string(i % 51));
    body.append(R"(,"local_score":1234,"global_score":0,"last_star_ts":1638316800,)"
                R"("completion_day_level":{"1":{"1":{"get_star_ts":1638316000}}}})");
  }
  body += "}}";
  ASSERT_GT(body.size(), 15U << 20);
  Leaderboard board;
  ASSERT_EQ(decodeMessage(body, board), "");
  EXPECT_EQ(board.Members.size(), static_cast<std::size_t>(kMembers));
  EXPECT_EQ(board.Members.at("99999").Stars, 99999 % 51);

  const std::string longName =
      R"({"members":{"1":{"name":")" + std::string(32 << 20, 'n') + "\"}}}";
  board = Leaderboard{};
  ASSERT_EQ(decodeMessage(longName, board), "");
  EXPECT_EQ(board.Members.at("1").Name.size(), 32U << 20);

  // Cut off or spoilt at the very end, a huge body still fails cleanly; a '<' where no value
  // begins is not taken for an HTML page.
  EXPECT_EQ(decodeMessage(std::string_view(body).substr(0, body.size() - 1)), kEndMessage);
  body.back() = '<';
  const std::string spoilt = decodeMessage(body);
  expectOneLine(spoilt);
  EXPECT_NE(spoilt, kPageMessage);
}

// Numbers no record can hold, where a member's numbers are read: each gives a defined value or
// a one-line failure. Integer fields take what truncates into the int64 range; a last-star time
// takes any finite double, written out in full.
struct NumberCase {
  std::string literal;
  std::optional<std::int64_t> stars;     // nothing: the board fails
  std::optional<std::string> rawStarTs;  // nothing: the board fails
  std::int64_t seconds = 0;
};

TEST(BadInput, AbsurdNumbersHaveDefinedResults) {
  const std::string nines(400, '9');
  const std::string zeros(400, '0');
  const NumberCase cases[] = {
      {"1e400", {}, {}},
      {"-1e400", {}, {}},
      {"1e99999999999999999999", {}, {}},
      {"-1e99999999999999999999", {}, {}},
      {nines, {}, {}},
      {"-" + nines, {}, {}},
      {"1e19", {}, "10000000000000000000"},
      {"-1e22", {}, "-10000000000000000000000"},
      {"1e23", {}, "99999999999999991611392"},  // the double nearest to 10^23, every digit
      {"1e-400", 0, "0"},
      {"-1e-400", 0, "0"},
      {"1e-99999999999999999999", 0, "0"},
      {"-0", 0, "0"},
      {"-0.0", 0, "0"},
      {"0e0", 0, "0"},
      {"0e99999999999999999999", 0, "0"},
      {"4.9e-324", 0, "0"},
      {"0." + zeros + "1e410", 1000000000, "1000000000", 1000000000},
      {"1" + zeros + "e-400", 1, "1", 1},
      {"-9223372036854775808", INT64_MIN, "-9223372036854775808", INT64_MIN},
      {"9223372036854774784", 9223372036854774784, "9223372036854774784", 9223372036854774784},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.literal.substr(0, 40));
    Leaderboard board;
    const std::string starsMessage =
        decodeMessage(R"({"members":{"1":{"stars":)" + c.literal + "}}}", board);
    if (c.stars) {
      ASSERT_EQ(starsMessage, "");
      EXPECT_EQ(board.Members.at("1").Stars, *c.stars);
    } else {
      expectOneLine(starsMessage);
      EXPECT_NE(starsMessage.find("out of range"), std::string::npos) << starsMessage;
    }

    board = Leaderboard{};
    const std::string timeMessage =
        decodeMessage(R"({"members":{"1":{"last_star_ts":)" + c.literal + "}}}", board);
    if (c.rawStarTs) {
      ASSERT_EQ(timeMessage, "");
      EXPECT_EQ(board.Members.at("1").RawStarTs, *c.rawStarTs);
      EXPECT_EQ(board.Members.at("1").LastStarTs.time_since_epoch().count(), c.seconds);
    } else {
      expectOneLine(timeMessage);
    }

    // Numbers under keys nobody reads are only checked for syntax.
    EXPECT_EQ(
        decodeMessage(R"({"x":)" + c.literal + R"(,"members":{"1":{"y":)" + c.literal + "}}}"), "");
  }
}

TEST(BadInput, OwnerIDTakesOnlyIntegersInRange) {
  const std::string nines(400, '9');
  const std::string literals[] = {
      "1e400", "0e0", "-0.0", "1e-400", nines, "-" + nines, "9223372036854775808"};
  for (const std::string& literal : literals) {
    const std::string message = decodeMessage(R"({"owner_id":)" + literal + "}");
    expectOneLine(message);
    EXPECT_NE(message.find("owner_id"), std::string::npos) << message;
  }
  Leaderboard board;
  ASSERT_EQ(decodeMessage(R"({"owner_id":-0})", board), "");
  EXPECT_EQ(board.OwnerID, 0);
}

TEST(BadInput, StrayBytesFailInOneLine) {
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    const std::string before = std::string(1, static_cast<char>(c)) + R"({"members":{}})";
    const std::string message = decodeMessage(before);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      EXPECT_EQ(message, "");
    } else if (c == '<') {
      EXPECT_EQ(message, kPageMessage);
    } else {
      expectOneLine(message);
    }
    // Inside a name, a control byte is refused, a quote ends the name early, a backslash
    // starts an escape, a byte above 0x7F alone is U+FFFD and every other byte is text.
    const std::string inName =
        std::string(R"({"members":{"1":{"name":"a)") + static_cast<char>(c) + R"(b"}}})";
    Leaderboard board;
    const std::string nameMessage = decodeMessage(inName, board);
    if (c < 0x20) {
      std::array<char, 8> quoted{};
      static_cast<void>(std::snprintf(quoted.data(), quoted.size(), "'\\x%02x'", c));
      EXPECT_EQ(nameMessage,
                "invalid character " + std::string(quoted.data()) + " in string literal");
    } else if (c == '"') {
      EXPECT_EQ(nameMessage, "invalid character 'b' after object key:value pair");
    } else {
      ASSERT_EQ(nameMessage, "");
      const std::string name = board.Members.at("1").Name;
      if (c == '\\') {
        EXPECT_EQ(name, "a\b");
      } else if (c >= 0x80) {
        EXPECT_EQ(name, "a\uFFFDb");
      } else {
        EXPECT_EQ(name, (std::string{'a', static_cast<char>(c), 'b'}));
      }
    }
  }
  expectOneLine(decodeMessage(std::string("{\"a\"\0:1}", 8)));
}

}  // namespace
}  // namespace kestry
