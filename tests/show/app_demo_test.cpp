// `kestry show --demo` as a user runs it: kestry_loopback with no session anywhere, an origin
// that cannot be reached or a loopback service that must see nothing, and its clock moved into
// the event of 2026, so that what the demo board holds depends on no real date.

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/child_process.h"
#include "support/refusing_port.h"
#include "support/temporary_directory.h"
#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::kestry::testing::ChildOutput;
using ::kestry::testing::ChildProcess;
using ::kestry::testing::cleanEnvironment;
using ::kestry::testing::RefusingPort;
using ::kestry::testing::TemporaryDirectory;
using ::kestry::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::int64_t kHour = 3600;
// 2026-12-06T12:00:00Z: six of the twelve days have opened, the sixth seven hours ago.
constexpr std::int64_t kDec6AtNoon = 1796558400;

class ShowDemo : public ::testing::Test {
 protected:
  ShowDemo() { fs::create_directory(home); }

  // kestry_loopback show --demo `args`, its clock at `instant`, its origin `origin` (routed to
  // loopback `port`), with no session and a board id of the environment's that must go unused.
  ChildOutput show(const std::vector<std::string>& args, std::int64_t instant,
                   const std::string& origin = "https://board.test:1", int port = 1) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::vector<std::string> all = {"show", "--demo", "--year", "2026"};
    all.insert(all.end(), args.begin(), args.end());
    ChildProcess child(
        KESTRY_LOOPBACK_PATH, all,
        cleanEnvironment(
            {"KESTRY_TEST_ORIGIN=" + origin,
             "KESTRY_TEST_RESOLVE=board.test:" + std::to_string(port) + ":127.0.0.1",
             "KESTRY_TEST_CLOCK_OFFSET=" + std::to_string(instant - now.time_since_epoch().count()),
             "KESTRY_BOARD=4711", "XDG_CACHE_HOME=" + cache.string(), "HOME=" + home.string(),
             "TZ=UTC0"}));
    return child.wait();
  }

  json::value showJson(std::vector<std::string> args, std::int64_t instant) {
    args.insert(args.end(), {"--format", "json"});
    const ChildOutput result = show(args, instant);
    EXPECT_EQ(result.status, 0) << result.err;
    return json::parse(result.out);
  }

  TemporaryDirectory scratch{"demo-test"};
  fs::path cache = scratch.path() / "cache";
  fs::path home = scratch.path() / "home";
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The lines of a table that start with a rank or a position.
std::vector<std::string> rowsOf(const std::string& table) {
  std::vector<std::string> rows = linesOf(table);
  std::erase_if(rows, [](const std::string& line) {
    const std::size_t digit = line.find_first_not_of(' ');
    return digit == std::string::npos || digit == 0 || std::isdigit(line[digit]) == 0;
  });
  return rows;
}

// (member key, day, part) -> the instant, for every star of a `kestry show --format json`.
std::set<std::tuple<std::string, std::string, std::string, std::string>> starsOf(
    const json::value& document) {
  std::set<std::tuple<std::string, std::string, std::string, std::string>> stars;
  for (const json::value& member : document.at("members").as_array()) {
    for (const auto& [day, parts] : member.at("days").as_object()) {
      for (const auto& [part, star] : parts.as_object()) {
        stars.emplace(member.at("key").as_string(), day, part, star.at("at").as_string());
      }
    }
  }
  return stars;
}

// Nothing reached: an origin whose port refuses, and a loopback service that is there but is
// asked nothing; in neither case is a session looked for, a cache made or a file written.
TEST_F(ShowDemo, NeedsNoSessionNoServiceAndNoFiles) {
  const RefusingPort refusing;
  TestServer service;
  const std::vector<std::tuple<const char*, std::string, int>> origins = {
      {"refusing", "https://board.test:" + std::to_string(refusing.port()), refusing.port()},
      {"listening", service.origin(), service.port()},
  };
  for (const auto& [what, origin, port] : origins) {
    SCOPED_TRACE(what);
    const ChildOutput result = show({}, kDec6AtNoon, origin, port);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(rowsOf(result.out).size(), 30U) << result.out;
  }
  EXPECT_THAT(service.requests(), IsEmpty());
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_TRUE(fs::is_empty(home));

  // The same run without --demo has no session to send.
  ChildProcess real(
      KESTRY_LOOPBACK_PATH, {"show", "--year", "2026"},
      cleanEnvironment(
          {"KESTRY_TEST_ORIGIN=" + service.origin(),
           "KESTRY_TEST_RESOLVE=board.test:" + std::to_string(service.port()) + ":127.0.0.1",
           "KESTRY_BOARD=4711", "XDG_CACHE_HOME=" + cache.string(), "HOME=" + home.string()}));
  const ChildOutput refused = real.wait();
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, StartsWith("kestry: no session"));
}

TEST_F(ShowDemo, TableTsvAndJsonOfTheDemoBoard) {
  const ChildOutput table = show({"--color", "never"}, kDec6AtNoon);
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(rowsOf(table.out).size(), 30U) << table.out;
  // A grid of the six days opened, and no score marked: the service's are those the stars give.
  EXPECT_THAT(table.out, StartsWith("Rank 24h Score Stars 123456 Name\n"));
  EXPECT_THAT(table.out, Not(HasSubstr("not the score the stars give")));
  EXPECT_THAT(table.out, HasSubstr("(anonymous user #"));
  EXPECT_THAT(table.out, HasSubstr("<img src=x onerror=alert(1)>"));

  const ChildOutput tsv = show({"--format", "tsv"}, kDec6AtNoon);
  ASSERT_EQ(tsv.status, 0) << tsv.err;
  const std::vector<std::string> lines = linesOf(tsv.out);
  ASSERT_EQ(lines.size(), 31U);
  EXPECT_EQ(lines[0], "rank\tlocal_score\tstars\tname");

  const json::value board = showJson({}, kDec6AtNoon);
  EXPECT_EQ(board.at("board"), "demo");  // not the KESTRY_BOARD of the environment
  EXPECT_EQ(board.at("year"), 2026);
  EXPECT_EQ(board.at("days"), 12);
  EXPECT_EQ(board.at("first_opening"), "2026-12-01T05:00:00Z");
  const json::array& members = board.at("members").as_array();
  ASSERT_EQ(members.size(), 30U);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const json::value& member = members[i];
    EXPECT_EQ(member.at("local_score"), member.at("local_score_computed")) << member;
    // The rows of every format in one order.
    const std::string rank = std::to_string(i + 1);
    EXPECT_THAT(lines[i + 1],
                StartsWith(rank + "\t" + std::to_string(member.at("local_score").as_int64()) +
                           "\t" + std::to_string(member.at("stars").as_int64())));
  }
  const std::string fetched(board.at("fetched_at").as_string());
  for (const auto& star : starsOf(board)) {
    EXPECT_LE(std::get<3>(star), fetched) << "a star after the instant of the board";
    EXPECT_LE(std::stoi(std::get<1>(star)), 6) << "a star on a day not opened";
  }
}

TEST_F(ShowDemo, OneDayAndTheBoardAsItStood) {
  // The latest day is the sixth, opened at 05:00, so no one's first part came before it.
  const json::value latest = showJson({"--day", "latest"}, kDec6AtNoon);
  EXPECT_EQ(latest.at("day"), 6);
  EXPECT_EQ(latest.at("opens_at"), "2026-12-06T05:00:00Z");
  ASSERT_FALSE(latest.at("members").as_array().empty());
  for (const json::value& member : latest.at("members").as_array()) {
    EXPECT_GE(member.at("part1").at("elapsed").as_int64(), 0);
  }
  // Every member is either in the day's table or counted as without a star.
  const ChildOutput day = show({"--day", "3", "--sort", "delta"}, kDec6AtNoon);
  ASSERT_EQ(day.status, 0) << day.err;
  const std::size_t without = day.out.find("Without a star on day 3: ");
  ASSERT_NE(without, std::string::npos) << day.out;
  EXPECT_EQ(rowsOf(day.out).size() + std::stoul(day.out.substr(without + 25)), 30U) << day.out;
  const ChildOutput past = show({"--day", "13"}, kDec6AtNoon);
  EXPECT_EQ(past.status, 2);
  EXPECT_EQ(past.err, "kestry: --day: the event of 2026 has days 1 to 12\n");

  // The board as it stood six hours ago is the board a run then printed: its stars were
  // already fixed and none has changed since.
  const std::int64_t earlier = kDec6AtNoon - 6 * kHour;
  const ChildOutput then = show({"--format", "tsv"}, earlier);
  const ChildOutput asItStood =
      show({"--format", "tsv", "--at", "2026-12-06T06:00:00Z"}, kDec6AtNoon);
  ASSERT_EQ(then.status, 0) << then.err;
  EXPECT_EQ(asItStood.out, then.out);
  const ChildOutput dayThen = show({"--day", "6", "--format", "tsv"}, earlier);
  const ChildOutput dayAsItStood =
      show({"--day", "6", "--format", "tsv", "--at", "2026-12-06T06:00:00Z"}, kDec6AtNoon);
  EXPECT_EQ(dayAsItStood.out, dayThen.out);
}

TEST_F(ShowDemo, LaterRunHasEveryStarOfTheEarlierAndMore) {
  const auto earlier = starsOf(showJson({}, kDec6AtNoon - 6 * kHour));
  const auto later = starsOf(showJson({}, kDec6AtNoon));
  for (const auto& star : earlier) {
    EXPECT_TRUE(later.contains(star)) << std::get<0>(star) << " day " << std::get<1>(star);
  }
  EXPECT_GT(later.size(), earlier.size());
  // Two runs at one instant agree.
  EXPECT_EQ(starsOf(showJson({"--at", "2026-12-06T06:00:00Z"}, kDec6AtNoon)), earlier);
}

}  // namespace
