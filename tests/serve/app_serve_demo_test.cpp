// kestry serve --demo against a loopback service that must see nothing: the demo board, made
// again a minute after the last, as the server's moved clock passes it.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <boost/json.hpp>

#include "serve/serve_fixture.h"
#include "support/test_server.h"

namespace {

using ::kestry::testing::ChildOutput;
using ::kestry::testing::ServeProcess;
using ::kestry::testing::TestServer;
using ::testing::IsEmpty;

// 2026-12-06T05:00:00Z: day 6 opens, and the quick members' stars come in over the next hour.
constexpr std::int64_t kDec6Opening = 1796533200;

boost::json::object documentOf(httplib::Client& http, const std::string& path) {
  const httplib::Result answer = http.Get(path);
  if (!answer || answer->status != 200) return {};
  return boost::json::parse(answer->body).as_object();
}

std::int64_t starsOf(const boost::json::object& board) {
  std::int64_t stars = 0;
  for (const auto& member : board.at("members").as_array()) {
    stars += member.at("stars").as_int64();
  }
  return stars;
}

TEST(ServeDemo, MadeAgainAMinuteAfterTheLastAndNothingReached) {
  TestServer service;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ServeProcess serve(
      KESTRY_LOOPBACK_PATH, service, {"--demo"},
      {"KESTRY_TEST_CLOCK_OFFSET=" + std::to_string(kDec6Opening - now.time_since_epoch().count())},
      2026);
  ASSERT_TRUE(serve.waitForLog("fetched board demo (2026): 30 members"));
  httplib::Client http("127.0.0.1", serve.port());
  http.set_read_timeout(std::chrono::seconds(10));

  const boost::json::object status = documentOf(http, "/status.json");
  ASSERT_FALSE(status.empty());
  EXPECT_TRUE(status.at("failure").is_null());
  EXPECT_EQ(status.at("latest_day"), 6);
  const boost::json::object first = documentOf(http, "/board.json");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.at("board"), "demo");
  // A minute, not the service's fifteen: the demo asks no one.
  const auto seconds = [](const boost::json::value& text) {
    std::tm fields{};
    strptime(text.as_string().c_str(), "%Y-%m-%dT%H:%M:%SZ", &fields);
    return std::chrono::seconds(timegm(&fields));
  };

  EXPECT_EQ(seconds(status.at("next_fetch_at")) - seconds(status.at("fetched_at")),
            std::chrono::minutes(1));

  // Sixteen minutes on, a request makes the board again, with the stars that came meanwhile.
  // The move comes as a signal does, a little later: ask until the board is a new one.
  serve.moveClock(std::chrono::minutes(16));
  boost::json::object later = first;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (later.at("fetched_at") == first.at("fetched_at") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling, not ageing
    later = documentOf(http, "/board.json");
    ASSERT_FALSE(later.empty());
  }
  ASSERT_NE(later.at("fetched_at"), first.at("fetched_at"));
  EXPECT_GT(starsOf(later), starsOf(first));

  const ChildOutput ended = serve.stop(SIGTERM);
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_THAT(service.requests(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(serve.directory() / "cache"));
}

}  // namespace
