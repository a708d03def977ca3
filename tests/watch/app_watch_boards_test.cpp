// `kestry watch` following three boards from one configuration file, in one process and one
// state file, on the loopback service and webhook: two boards with one session, the third with
// a session of its own that the service refuses (it answers with its login page).

#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "watch/watch_fixture.h"

namespace {

using namespace ::kestry::testing::watch;
using ::kestry::testing::Reply;
using ::testing::ElementsAre;

constexpr char kRefusedSession[] = "53616c7465645f5f-refused-never-shown";
// 15 and 5 minutes in milliseconds, as the poll log counts.
constexpr std::int64_t kInterval = std::int64_t{15} * 60 * 1000;
constexpr std::int64_t kSpacing = std::int64_t{5} * 60 * 1000;

std::string pathOf(const std::string& board) {
  return "/2021/leaderboard/private/view/" + board + ".json";
}

class WatchBoardsTest : public WatchTest {
 protected:
  void SetUp() override {
    WatchTest::SetUp();
    namespace fs = std::filesystem;
    fs::create_directories(conf);
    write(conf / "session", std::string(kSession) + "\n");
    write(conf / "other-session", std::string(kRefusedSession) + "\n");
    write(conf / "config.toml",
          "[[board]]\nid = 123\ntitle = \"Team A\"\nsession_file = \"session\"\n"
          "[[board]]\nid = 456\nsession_file = \"session\"\n"
          "[[board]]\nid = 789\ntitle = \"Team C\"\nsession_file = \"other-session\"\n");
    for (const char* secret : {"session", "other-session"}) {
      fs::permissions(conf / secret, fs::perms(0600));
    }
    service.serve(pathOf("789"), Reply::html("<html>log in</html>"));
  }

  void serveBoard(const std::string& board, const std::vector<MemberSpec>& members) {
    service.serve(pathOf(board), Reply::json(boardBody(members)));
  }

  [[nodiscard]] std::vector<std::string> boardsArgs(const std::vector<std::string>& extra) const {
    std::vector<std::string> all{"--config",
                                 (conf / "config.toml").string(),
                                 "--year",
                                 "2021",
                                 "watch",
                                 "--notify",
                                 hook.url(kHookPath),
                                 "--state",
                                 state.string()};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  // The sessions come from the boards' files alone, and the waits move the clock at once.
  [[nodiscard]] std::vector<std::string> boardsEnv() const {
    std::vector<std::string> env = environment();
    std::erase_if(env, [](const std::string& set) { return set.starts_with("KESTRY_SESSION="); });
    env.emplace_back("KESTRY_TEST_INSTANT_WAITS=1");
    env.push_back("KESTRY_TEST_POLL_LOG=" + (dir / "polls.log").string());
    return env;
  }

  Exit onceOverBoards(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> all{"--once"};
    all.insert(all.end(), extra.begin(), extra.end());
    Exit run = Watcher(boardsArgs(all), boardsEnv()).wait();
    expectNoSecrets(run.err);
    EXPECT_THAT(run.err, Not(HasSubstr(kRefusedSession)));
    clock += 16min;
    return run;
  }

  // Every poll noted so far, as (board, instant on the command's clock in milliseconds).
  [[nodiscard]] std::vector<std::pair<std::string, std::int64_t>> polls() const {
    std::vector<std::pair<std::string, std::int64_t>> all;
    std::ifstream in(dir / "polls.log");
    std::string board;
    for (std::int64_t ms = 0; in >> board >> ms;) all.emplace_back(board, ms);
    return all;
  }

  // The third board's session taken too, and a first run that stores a board of each.
  void holdEveryBoard() {
    std::filesystem::copy_file(conf / "session", conf / "other-session",
                               std::filesystem::copy_options::overwrite_existing);
    serveBoard("123", {kAda});
    serveBoard("456", {kGrace});
    serveBoard("789", {kLinus});
    ASSERT_EQ(onceOverBoards().status, 0);
  }

  [[nodiscard]] std::size_t requestsFor(const std::string& board) const {
    std::size_t count = 0;
    for (const auto& request : service.requests()) count += request.target == pathOf(board);
    return count;
  }

  std::filesystem::path conf = dir / "conf";
};

const MemberSpec kBo{"505", "Bo", 3, {}};

// One process follows the boards: the two that answer are asked in turn, 5 minutes apart, each
// at most once in 15 minutes, across a restart too; the refused one is logged once per run with
// what to do and no longer asked, and the others go on; each announcement names its board.
TEST_F(WatchBoardsTest, EachBoardInItsTurnAndTheRefusedOneLeftOut) {
  serveBoard("123", {kAda});
  serveBoard("456", {kGrace});
  const std::string refused =
      "Invalid Session Cookie for board 789 (2021): copy the session cookie again from a "
      "logged-in browser into the session file; that board is not polled again in this run, the "
      "others go on";
  // A --once run asks each board in turn; the refused board makes its status 1.
  const Exit first = onceOverBoards();
  EXPECT_EQ(first.status, 1) << first.err;
  EXPECT_THAT(first.err, HasSubstr(refused));
  EXPECT_THAT(first.err, HasSubstr("polled board 123 (2021): 1 members, first poll"));
  EXPECT_THAT(first.err, HasSubstr("polled board 456 (2021): 1 members, first poll"));

  clock -= 16min;  // the watcher starts right after the --once run
  serveBoard("123", {kAda, kNewGrace});
  serveBoard("456", {kGrace, kBo});
  auto watcher = std::make_unique<Watcher>(boardsArgs({}), boardsEnv());
  ASSERT_TRUE(watcher->waitForLog("polled board 456 (2021)", 3));
  ASSERT_TRUE(hook.waitForPosts(2, kLimit));
  watcher->signal(SIGTERM);
  const Exit run = watcher->wait();
  EXPECT_EQ(run.status, 0) << run.err;
  expectNoSecrets(run.err);
  EXPECT_THAT(run.err, Not(HasSubstr(kRefusedSession)));
  EXPECT_THAT(run.err, HasSubstr(refused));
  EXPECT_EQ(run.err.find(refused), run.err.rfind(refused));

  EXPECT_THAT(texts(), ElementsAre("[Team A] *Grace* joined the board",
                                   "[board 456] *Bo* joined the board"));
  EXPECT_THAT(run.err, HasSubstr("delivered #1 (announcement, board 123) to https://hooks.test"));
  EXPECT_THAT(run.err, HasSubstr("delivered #2 (announcement, board 456) to https://hooks.test"));

  // Each poll asked the service (the disk cache held none back) with its board's session.
  const auto noted = polls();
  std::map<std::string, std::size_t> pollsOf;
  for (const auto& [board, at] : noted) ++pollsOf[board];
  // The stop may end the last poll before its request went out.
  ASSERT_FALSE(noted.empty());
  for (const std::string board : {"123", "456", "789"}) {
    const std::size_t unasked = board == noted.back().first ? 1 : 0;
    EXPECT_LE(requestsFor(board), pollsOf[board]) << board;
    EXPECT_GE(requestsFor(board) + unasked, pollsOf[board]) << board;
  }
  EXPECT_EQ(pollsOf["789"], 2U);  // once per run
  EXPECT_GE(pollsOf["123"], 3U);
  for (const auto& request : service.requests()) {
    const bool other = request.target == pathOf("789");
    EXPECT_EQ(request.cookie, "session=" + std::string(other ? kRefusedSession : kSession));
  }
  // The --once run's three polls come one after the other; from the watcher's first on, no two
  // polls are closer than 5 minutes, and no board is polled again within 15.
  ASSERT_GT(noted.size(), 3U);
  std::map<std::string, std::int64_t> last;
  for (std::size_t i = 0; i < noted.size(); ++i) {
    const auto& [board, at] = noted[i];
    if (i >= 3) {
      EXPECT_GE(at - noted[i - 1].second, kSpacing) << "poll " << i << " of " << board;
    }
    if (last.contains(board)) {
      EXPECT_GE(at - last[board], kInterval) << "poll " << i << " of " << board;
    }
    last[board] = at;
  }
}

// A board the service fails for holds up no other: it keeps its last board and is asked again,
// while the others announce; the --once run says that something is left for the next.
TEST_F(WatchBoardsTest, FailingBoardHoldsUpNoOther) {
  ASSERT_NO_FATAL_FAILURE(holdEveryBoard());
  service.serve(pathOf("123"), Reply::html("<html>down for maintenance</html>", 503));
  serveBoard("456", {kGrace, kBo});
  serveBoard("789", {kLinus, kNewGrace});
  const Exit failed = onceOverBoards();
  EXPECT_EQ(failed.status, kTryLater) << failed.err;
  EXPECT_THAT(failed.err, HasSubstr("poll of board 123 (2021) failed: the service answered HTTP "
                                    "503 Service Unavailable; trying again at the next poll"));
  EXPECT_THAT(texts(), ElementsAre("[board 456] *Bo* joined the board",
                                   "[Team C] *Grace* joined the board"));
  serveBoard("123", {kAda, kLinus});
  const Exit back = onceOverBoards();
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_THAT(texts(),
              ElementsAre("[board 456] *Bo* joined the board", "[Team C] *Grace* joined the board",
                          "[Team A] *Linus* joined the board"));
}

// A board whose session file is refused is named and left out; the others are watched, and the
// --once run ends with 1.
TEST_F(WatchBoardsTest, BoardWhoseSessionCannotBeReadIsLeftOut) {
  std::filesystem::permissions(conf / "other-session", std::filesystem::perms(0644));
  serveBoard("123", {kAda});
  serveBoard("456", {kGrace});
  const Exit run = onceOverBoards();
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("kestry: Team C, board 789 (2021): "));
  EXPECT_THAT(run.err, HasSubstr("(mode 0644)"));
  EXPECT_THAT(run.err, HasSubstr("polled board 123 (2021)"));
  EXPECT_THAT(run.err, HasSubstr("polled board 456 (2021)"));
  EXPECT_EQ(requestsFor("789"), 0U);
}

// The outbox is one for all the boards: killed while a message is on the wire, the next run
// repeats at most that message and keeps each board's order.
TEST_F(WatchBoardsTest, KilledWhileDeliveringRepeatsAtMostTheMessageInFlight) {
  serveBoard("123", {kAda});
  serveBoard("456", {kGrace});
  ASSERT_EQ(onceOverBoards().status, 1);
  serveBoard("123", {kAda, kNewGrace, kLinus});
  serveBoard("456", {kGrace, kBo});
  hook.holdNext();
  {
    Watcher watcher(boardsArgs({"--once", "--group", "change"}), boardsEnv());
    ASSERT_TRUE(hook.waitForPosts(1, kLimit));
    watcher.signal(SIGKILL);
    EXPECT_EQ(watcher.wait().status, 128 + SIGKILL);
  }
  hook.release();
  clock += 16min;
  const Exit restarted = onceOverBoards({"--group", "change"});
  EXPECT_EQ(restarted.status, 1) << restarted.err;  // the refused board, again
  EXPECT_THAT(
      texts(),
      ElementsAre("[Team A] *Grace* joined the board", "[Team A] *Grace* joined the board",
                  "[Team A] *Linus* joined the board", "[board 456] *Bo* joined the board"));
  EXPECT_EQ(onceOverBoards().status, 1);
  EXPECT_EQ(hook.posts().size(), 4U);
}

// A session that ends after its board was held: that board's stop notice, naming it, once per
// expiry; the other boards go on, and the run ends only when no board is left.
TEST_F(WatchBoardsTest, ExpiredSessionStopsItsBoardOnlyWithANoticeNamingIt) {
  ASSERT_NO_FATAL_FAILURE(holdEveryBoard());
  service.serve(pathOf("789"), Reply::html("<html>log in</html>"));
  serveBoard("123", {kAda, kNewGrace});
  const Exit expired = onceOverBoards();
  EXPECT_EQ(expired.status, 1) << expired.err;
  EXPECT_THAT(expired.err, HasSubstr("the session for board 789 (2021) is no longer valid: that "
                                     "board is not polled again in this run, the others go on"));
  EXPECT_THAT(texts(), ElementsAre("[Team A] *Grace* joined the board",
                                   "kestry watch stopped watching Team C: the session for board "
                                   "789 is no longer valid"));
  // Restarted with the same session: no second notice, and the others are still polled.
  serveBoard("456", {kGrace, kBo});
  EXPECT_EQ(onceOverBoards().status, 1);
  EXPECT_THAT(texts(), ElementsAre("[Team A] *Grace* joined the board",
                                   "kestry watch stopped watching Team C: the session for board "
                                   "789 is no longer valid",
                                   "[board 456] *Bo* joined the board"));
}

// The daily summary goes out once per board and local date, each headed with its board's name.
TEST_F(WatchBoardsTest, DailySummaryOncePerBoardEachNamingItsBoard) {
  constexpr std::int64_t kNineOnDay10 = 1639126800;  // 2021-12-10T09:00:00Z
  std::filesystem::copy_file(conf / "session", conf / "other-session",
                             std::filesystem::copy_options::overwrite_existing);
  serveBoard("123", {kAda});
  serveBoard("456", {kGrace});
  serveBoard("789", {kLinus});
  clock = std::chrono::seconds(kNineOnDay10 + 60 - std::time(nullptr));
  ASSERT_EQ(onceOverBoards({"--summary-at", "09:00"}).status, 0);
  std::vector<std::string> headings;
  for (const std::string& text : texts()) headings.push_back(text.substr(0, text.find('\n')));
  EXPECT_THAT(headings, ElementsAre("*Summary of Team A on 2021-12-10*",
                                    "*Summary of board 456 on 2021-12-10*",
                                    "*Summary of Team C on 2021-12-10*"));
  ASSERT_EQ(onceOverBoards({"--summary-at", "09:00"}).status, 0);  // 09:17, the same date
  EXPECT_EQ(hook.posts().size(), 3U);
}

}  // namespace
