// kestry serve over three boards of a configuration file, one of them with a session of its own
// that the service refuses: the list at "/", each board's pages under /b/ID/, the merged board
// under /merged/, and the requests to the service one board at a time, spaced, each board at
// most once per 15 minutes on serve's clock, which the test moves on.

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <boost/json.hpp>

#include "serve/serve_fixture.h"
#include "support/child_process.h"
#include "support/temporary_directory.h"
#include "support/test_server.h"

namespace {

using ::kestry::testing::boardWithMembers;
using ::kestry::testing::ChildOutput;
using ::kestry::testing::kServeSession;
using ::kestry::testing::Reply;
using ::kestry::testing::ServeProcess;
using ::kestry::testing::TemporaryDirectory;
using ::kestry::testing::TestServer;
using ::kestry::testing::withMemberIds;
using ::testing::HasSubstr;
using ::testing::Not;

// The session of the third board's own session file: as distinctive as the shared one.
constexpr const char* kFriendsSession = "f41end5-5e55i0n-n0-7race-77cd";

std::string boardPath(const std::string& id) {
  return "/2021/leaderboard/private/view/" + id + ".json";
}

class ServeBoards : public ::testing::Test {
 protected:
  void SetUp() override {
    // Team A: Ada (100) and Bo (101). Pals: Cy (112) ahead of Ada (100), on both boards.
    service.serve(boardPath("4711"), Reply::json(boardWithMembers({"Ada", "Bo"})));
    service.serve(boardPath("4712"), Reply::html("<html>log in</html>"));
    service.serve(boardPath("4713"),
                  Reply::json(withMemberIds(boardWithMembers({"Cy", "Ada"}), {112, 100})));
    // The file's session for two boards, one of its own for the third.
    const std::filesystem::path teamSession = scratch.path() / "team.session";
    std::ofstream(teamSession) << kServeSession << "\n";
    ASSERT_EQ(::chmod(teamSession.c_str(), 0600), 0);
    const std::filesystem::path sessionFile = scratch.path() / "friends.session";
    std::ofstream(sessionFile) << kFriendsSession << "\n";
    ASSERT_EQ(::chmod(sessionFile.c_str(), 0600), 0);
    const std::string file = (scratch.path() / "config.toml").string();
    std::ofstream(file) << "session_file = \"" << teamSession.string() << "\"\n"
                        << "[[board]]\nid = 4711\ntitle = \"Team <b>A</b>\"\n"
                        << "[[board]]\nid = 4712\ntitle = \"Friends\"\nsession_file = \""
                        << sessionFile.string() << "\"\n"
                        << "[[board]]\nid = 4713\ntitle = \"Pals\"\n";
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    serve = std::make_unique<ServeProcess>(
        KESTRY_LOOPBACK_PATH, service, std::vector<std::string>{"--config", file},
        std::vector<std::string>{"KESTRY_TEST_CLOCK_OFFSET=0", "KESTRY_SESSION"}, 2021,
        std::vector<std::string>{});
    http = std::make_unique<httplib::Client>("127.0.0.1", serve->port());
    http->set_read_timeout(std::chrono::seconds(10));
  }

  void TearDown() override {
    const ChildOutput ended = serve->stop(SIGTERM);
    EXPECT_EQ(ended.status, 0) << ended.err;
    for (const char* session : {kServeSession, kFriendsSession}) {
      EXPECT_THAT(ended.out + ended.err, Not(HasSubstr(session)));
      EXPECT_THAT(pages, Not(HasSubstr(session)));
      // Nor in any file serve wrote: the cache, its records.
      for (const auto& entry : std::filesystem::recursive_directory_iterator(serve->directory())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        EXPECT_THAT(bytes, Not(HasSubstr(session))) << entry.path().filename();
      }
    }
  }

  // The body of `path`, kept for the search for the sessions.
  httplib::Result get(const std::string& path) {
    httplib::Result answer = http->Get(path);
    if (answer) pages += answer->body;
    return answer;
  }

  // The requests the service had, by board, in order.
  [[nodiscard]] std::vector<std::string> asked() const {
    std::vector<std::string> boards;
    for (const auto& request : service.requests()) {
      boards.push_back(request.target.substr(request.target.rfind('/') + 1, 4));
    }
    return boards;
  }

  // All three fetched, on the moved clock: the first at once, each other one interval / 3 (5
  // minutes) after the one before, which only a move of the clock lets come.
  void fetchAll() {
    ASSERT_TRUE(serve->waitForLog("fetched board 4711 (2021): 2 members"));
    EXPECT_THAT(asked(), ::testing::ElementsAre("4711"));
    serve->moveClock(std::chrono::minutes(5));
    ASSERT_TRUE(serve->waitForLog("fetching board 4712 (2021) failed: "));
    EXPECT_THAT(asked(), ::testing::ElementsAre("4711", "4712"));
    serve->moveClock(std::chrono::minutes(5));
    ASSERT_TRUE(serve->waitForLog("fetched board 4713 (2021): 2 members"));
    EXPECT_THAT(asked(), ::testing::ElementsAre("4711", "4712", "4713"));
  }

  TemporaryDirectory scratch{"serve-boards"};
  TestServer service;
  std::unique_ptr<ServeProcess> serve;
  std::unique_ptr<httplib::Client> http;
  std::string pages;
};

TEST_F(ServeBoards, ListsTheBoardsWithTheirLeadersAndTheRefusedOnesBanner) {
  ASSERT_NO_FATAL_FAILURE(fetchAll());
  const httplib::Result list = get("/");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200);
  const std::string& page = list->body;
  EXPECT_THAT(page, HasSubstr("<title>Boards · 2021</title>"));
  // The titles, escaped, each linking to its board's pages.
  EXPECT_THAT(page, HasSubstr("<a href=\"/b/4711/\">Team &lt;b&gt;A&lt;/b&gt;</a>"));
  EXPECT_THAT(page, HasSubstr("<a href=\"/b/4712/\">Friends</a>"));
  EXPECT_THAT(page, HasSubstr("<a href=\"/b/4713/\">Pals</a>"));
  EXPECT_THAT(page, Not(HasSubstr("<b>A</b>")));
  // Each board's row: its leader, their stars and score, the member count, its state.
  EXPECT_THAT(page, ::testing::ContainsRegex("data-board=\"4711\">.*<span class=\"leader\">Ada"
                                             "</span></td><td class=\"num\">4</td><td "
                                             "class=\"num\">1000</td><td class=\"num\">2</td>"
                                             "<td class=\"state\"><span class=\"fetched\">"));
  EXPECT_THAT(page, ::testing::ContainsRegex("data-board=\"4713\">.*<span class=\"leader\">Cy"
                                             "</span>"));
  EXPECT_THAT(page, ::testing::ContainsRegex(
                        "data-board=\"4712\">.*No board yet: Invalid Session Cookie \\(copy the "
                        "session cookie again"));
  // The merged board holds the two fetched, Ada once.
  EXPECT_THAT(page, HasSubstr("<a href=\"/merged/\" id=\"merged-link\">merged: 2 boards, 3 "
                              "members</a>"));
  // The refused board's request carried its own session, the others the shared one.
  for (const auto& request : service.requests()) {
    const bool friends = request.target.find("4712") != std::string::npos;
    EXPECT_EQ(request.cookie.value_or(""),
              std::string("session=") + (friends ? kFriendsSession : kServeSession))
        << request.target;
  }
}

TEST_F(ServeBoards, EachBoardsPagesUnderItsPathAndTheMergedBoard) {
  ASSERT_NO_FATAL_FAILURE(fetchAll());
  struct RouteCase {
    std::string path;
    int status;
    std::string contains;  // empty: anything
  };
  const std::vector<RouteCase> cases = {
      {"/b/4711/", 200, "<a href=\"/b/4711/member/101\">"},
      {"/b/4711/", 200, "<a href=\"/b/4711/day/1\""},
      {"/b/4711/", 200, "data-base=\"/b/4711\""},
      {"/b/4711/", 200, "<title>Team &lt;b&gt;A&lt;/b&gt;</title>"},
      {"/b/4711/board.json", 200, R"("board":"4711")"},
      {"/b/4711/day/2", 200, "Day 2"},
      {"/b/4711/day/2.json", 200, "\"day\":2"},
      {"/b/4711/member/100", 200, "Ada"},
      {"/b/4711/member/100.json", 200, "Ada"},
      {"/b/4711/status.json", 200, "fetched_at"},
      {"/b/4711/timeline.json", 200, ""},
      {"/b/4711/ranks.json", 200, ""},
      {"/b/4711/recent.json", 200, ""},
      {"/b/4713/member/112", 200, "Cy"},
      {"/b/4713/member/101", 404, ""},
      {"/b/4712/", 200, "No board yet: Invalid Session Cookie"},
      {"/b/4712/board.json", 503, "Invalid Session Cookie"},
      {"/merged/", 200, "<title>merged: 2 boards, 3 members</title>"},
      {"/merged/", 200,
       "Holds Team &lt;b&gt;A&lt;/b&gt;, board 4711 (2021); Pals, board 4713 "
       "(2021). Not held yet: Friends, board 4712 (2021)."},
      {"/merged/", 200, "<a href=\"/merged/member/112\">"},
      {"/merged/board.json", 200, R"("board":"merged: 2 boards, 3 members")"},
      {"/merged/member/101.json", 200, "Bo"},
      {"/merged/day/1", 200, "Day 1"},
      {"/assets/page.js", 200, "dataset.base"},
      // Only what is listed: an unknown board, a board without its slash, the single board's
      // own paths at the top.
      {"/b/9999/", 404, ""},
      {"/b/4711", 404, ""},
      {"/b/", 404, ""},
      {"/merged", 404, ""},
      {"/board.json", 404, ""},
      {"/day/1", 404, ""},
      {"/b/4711/nothing", 404, ""},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.path);
    const httplib::Result answer = get(c.path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (!c.contains.empty()) {
      EXPECT_THAT(answer->body, HasSubstr(c.contains));
    }
  }
  const boost::json::value merged = boost::json::parse(get("/merged/board.json")->body);
  EXPECT_EQ(merged.at("members").as_array().size(), 3U);

  // Entity tags, gzip and HEAD as on one board's pages, the list's too.
  for (const std::string path : {"/", "/b/4713/board.json", "/merged/"}) {
    SCOPED_TRACE(path);
    const httplib::Result first = get(path);
    ASSERT_TRUE(first);
    const std::string etag = first->get_header_value("ETag");
    ASSERT_FALSE(etag.empty());
    const httplib::Result again = http->Get(path, {{"If-None-Match", etag}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304);
    const httplib::Result zipped = http->Get(path, {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(zipped);
    EXPECT_EQ(zipped->get_header_value("Content-Encoding"), "gzip");
    const httplib::Result head = http->Head(path);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
  }
  // The Host check on every route.
  const httplib::Result foreign = http->Get("/b/4711/", {{"Host", "elsewhere.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 421);
}

// Viewers of the list make every stale board due, but each is asked again only 15 minutes after
// its last request, and two requests stay 5 minutes apart: Team A at 15 minutes, Friends (which
// failed at 5) and Pals once the clock has passed 20 and 25, never two at once. (Those two moves
// are of 6 minutes: the disk cache counts a request from when it went out, a little after the
// fetch began.)
TEST_F(ServeBoards, EachBoardAtMostOncePerFifteenMinutesAndRequestsSpaced) {
  ASSERT_NO_FATAL_FAILURE(fetchAll());  // at 0, 5 and 10 minutes
  // At 14 minutes a viewer asks for nothing yet, then at 15 for Team A only.
  serve->moveClock(std::chrono::minutes(4));
  ASSERT_TRUE(get("/"));
  EXPECT_THAT(asked(), ::testing::ElementsAre("4711", "4712", "4713"));
  serve->moveClock(std::chrono::minutes(1));
  // A view asks as soon as the move has come, which is soon but not at once: views until the
  // service has the next request, then the log of its answer.
  const auto viewUntil = [this](const std::string& log, std::size_t times) {
    const std::size_t before = service.requests().size();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (service.requests().size() == before && std::chrono::steady_clock::now() < deadline) {
      ASSERT_TRUE(get("/"));
    }
    ASSERT_TRUE(serve->waitForLog(log, times));
  };
  ASSERT_NO_FATAL_FAILURE(viewUntil("fetched board 4711 (2021): 2 members", 2));
  EXPECT_THAT(asked(), ::testing::ElementsAre("4711", "4712", "4713", "4711"));
  // Friends is due at 20, 5 minutes after Team A's request; Pals at 25.
  serve->moveClock(std::chrono::minutes(6));
  ASSERT_NO_FATAL_FAILURE(viewUntil("fetching board 4712 (2021) failed: ", 2));
  EXPECT_THAT(asked(), ::testing::ElementsAre("4711", "4712", "4713", "4711", "4712"));
  serve->moveClock(std::chrono::minutes(6));
  ASSERT_NO_FATAL_FAILURE(viewUntil("fetched board 4713 (2021): 2 members", 2));
  EXPECT_THAT(asked(), ::testing::ElementsAre("4711", "4712", "4713", "4711", "4712", "4713"));
}

}  // namespace
