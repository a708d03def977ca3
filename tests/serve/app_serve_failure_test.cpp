// What `kestry serve` says when the board cannot be had: the page's banner over the board kept,
// or its text before any board, name what the service answered and what happens next, as `show`
// does. kestry_loopback serve against the loopback service, asked by plain HTTP.

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "serve/serve_fixture.h"
#include "support/child_process.h"
#include "support/test_server.h"

namespace {

using ::kestry::testing::boardWithMembers;
using ::kestry::testing::ChildOutput;
using ::kestry::testing::ChildProcess;
using ::kestry::testing::kServeBoardPath;
using ::kestry::testing::kServeSession;
using ::kestry::testing::Reply;
using ::kestry::testing::ServeProcess;
using ::kestry::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;

class ServeFailure : public ::testing::Test {
 protected:
  // Each fetch moves serve's clock on past the 15 minutes, so that a viewer's next request asks.
  void start(const Reply& first) {
    service.serve(kServeBoardPath, first);
    serve =
        std::make_unique<ServeProcess>(KESTRY_LOOPBACK_PATH, service, std::vector<std::string>{},
                                       std::vector<std::string>{"KESTRY_TEST_SERVE_STEP=1"});
    http = std::make_unique<httplib::Client>("127.0.0.1", serve->port());
    http->set_read_timeout(std::chrono::seconds(10));
  }

  [[nodiscard]] std::string page() const {
    const httplib::Result answer = http->Get("/");
    return answer ? answer->body : std::string();
  }

  void TearDown() override {
    if (!serve) return;
    const ChildOutput ended = serve->stop(SIGTERM);
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_THAT(ended.out + ended.err, Not(HasSubstr(kServeSession)));
  }

  TestServer service;
  std::unique_ptr<ServeProcess> serve;
  std::unique_ptr<httplib::Client> http;
};

// An outage's page, after a board was had: the board stays, under a banner with the status.
TEST_F(ServeFailure, AnOutageShowsItsStatusOverTheBoardKept) {
  start(Reply::json(boardWithMembers({"Ada"})));
  ASSERT_TRUE(serve->waitForLog("fetched board 4711 (2021)"));
  service.serve(kServeBoardPath, Reply::html("<html>down for maintenance</html>", 503));
  ASSERT_FALSE(page().empty());  // due with the stepped clock: this asks for a fetch
  const std::string failure =
      "the service answered HTTP 503 Service Unavailable for board 4711 (2021); it is tried "
      "again after 15 minutes";
  ASSERT_TRUE(serve->waitForLog("fetching board 4711 (2021) failed: " + failure));

  const std::string shown = page();

  EXPECT_THAT(shown, HasSubstr("could not refresh: " + failure));
  EXPECT_THAT(shown, HasSubstr("Ada"));
  EXPECT_THAT(shown, Not(HasSubstr("Invalid Session Cookie")));
}

// Before any board, held back by a request another run made: the page says what that request
// came to and when the next may go, not only that one is not allowed yet.
TEST_F(ServeFailure, BeforeAnyBoardTheRequestItIsHeldBackBy) {
  const Reply missing = Reply::text("error code: 404", 404);
  start(missing);
  ASSERT_TRUE(serve->waitForLog(
      "fetching board 4711 (2021) failed: the service answered HTTP 404 Not Found"));
  // `kestry show` with the same cache and session, on serve's clock once it has stepped.
  std::vector<std::string> env = serve->environment();
  env.emplace_back("KESTRY_TEST_CLOCK_OFFSET=" + std::to_string(16 * 60));
  ChildProcess show(KESTRY_LOOPBACK_PATH, {"--board", "4711", "--year", "2021", "show"}, env);
  ASSERT_EQ(show.wait().status, 1);
  ASSERT_EQ(service.requests().size(), 2U);

  ASSERT_FALSE(page().empty());  // due again: this asks for a fetch, which is held back
  ASSERT_TRUE(serve->waitForLog("the next request is allowed at "));
  // Counted before the next view: each attempt steps serve's clock past the 15 minutes, so that
  // view may make the next one due.
  EXPECT_EQ(service.requests().size(), 2U);
  const std::string shown = page();

  EXPECT_THAT(shown, ::testing::ContainsRegex(
                         "No board yet: the service was asked at [0-9:]{8} UTC and answered HTTP "
                         "404 Not Found for board 4711 \\(2021\\); the next request is allowed "
                         "at [0-9:]{8} UTC"));
}

}  // namespace
