// `kestry watch` under faults, each injected the way it happens: a webhook that refuses or asks
// to be left alone, a full filesystem (RLIMIT_FSIZE, SIGXFSZ ignored), a second SQLite
// connection holding the write lock, another process holding the cache's lock, a service that
// holds its answer, a session that expires, and the calendar moving on to a new event. Each
// checks how often an entry was posted, that the watcher slept rather than spun, and that
// nothing is lost once the fault is gone.

#include <sqlite3.h>
#include <sys/file.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "watch/watch_fixture.h"

namespace {

using namespace ::kestry::testing::watch;
using ::kestry::testing::Reply;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Gt;
using ::testing::SizeIs;

// Too small for the first frame of an empty WAL (32 + 24 + 4096 bytes), large enough for the
// disk cache's small files: every write of the state fails as on a full disk.
constexpr char kFullDisk[] = "KESTRY_TEST_FILE_SIZE=4096";
constexpr char kInstantWaits[] = "KESTRY_TEST_INSTANT_WAITS=1";
const std::string kGraceJoined = "*Grace* joined the board";
const std::string kLinusJoined = "*Linus* joined the board";
const std::string kStopped = "kestry watch stopped: the session for board 123 is no longer valid";

// A second connection to the state file, as another program of the user would hold one.
class StateConnection {
 public:
  explicit StateConnection(const std::filesystem::path& file) {
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  }
  ~StateConnection() { sqlite3_close_v2(db); }
  StateConnection(const StateConnection&) = delete;
  StateConnection& operator=(const StateConnection&) = delete;

  // Whether `sql` ran; the error shows otherwise.
  [[nodiscard]] ::testing::AssertionResult run(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string message = error != nullptr ? error : sqlite3_errmsg(db);
      sqlite3_free(error);
      return ::testing::AssertionFailure() << sql << ": " << message;
    }
    return ::testing::AssertionSuccess();
  }

  // The outbox entries that wait, oldest first.
  [[nodiscard]] std::int64_t waiting() {
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM outbox", -1, &count, nullptr);
    const std::int64_t found =
        sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) : -1;
    sqlite3_finalize(count);
    return found;
  }

 private:
  sqlite3* db = nullptr;
};

// Lets the process grow files again, as a disk that got space back.
void freeTheDisk(pid_t pid) {
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, &unlimited, nullptr), 0);
}

std::int64_t sum(const std::vector<std::int64_t>& values) {
  std::int64_t total = 0;
  for (const std::int64_t value : values) total += value;
  return total;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" for `at`.
std::string httpDate(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  std::array<char, 64> text{};
  const std::size_t length =
      std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return {text.data(), length};
}

class WatchFaultTest : public WatchTest {
 protected:
  // A board stored, then two joins queued behind it: Grace's, then Linus's.
  void queueTwoJoins() {
    serve({kAda});
    ASSERT_EQ(once().status, 0);
    serve({kAda, kNewGrace, kLinus});
  }
};

// 3xx and any 4xx but 429 say that the webhook will not take the entry, however often asked. A
// redirect is not followed: it could carry the payload elsewhere.
class WatchRefusalTest : public WatchFaultTest, public ::testing::WithParamInterface<int> {};

TEST_P(WatchRefusalTest, KeepsEverythingExits1AndTheNextStartResumesFromThatEntry) {
  const int status = GetParam();
  queueTwoJoins();
  hook.failNext(1, status);
  const Exit refused = once();
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err,
              HasSubstr("delivery of #1 (joined) to https://hooks.test refused: answered HTTP " +
                        std::to_string(status) + "\n"));
  EXPECT_THAT(refused.err, HasSubstr("kestry: the webhook refused the announcement (HTTP " +
                                     std::to_string(status) +
                                     " from hooks.test); 2 announcements are kept and go out "
                                     "once it accepts them\n"));
  EXPECT_THAT(texts(), ElementsAre(kGraceJoined));

  // A watcher that runs on ends the same way, at once, whatever time is left to wait.
  hook.failNext(1, status);
  const Exit again = start({}, {kInstantWaits})->wait();
  EXPECT_EQ(again.status, 1) << again.err;
  EXPECT_THAT(again.err, HasSubstr("2 announcements are kept"));
  EXPECT_THAT(texts(), ElementsAre(kGraceJoined, kGraceJoined));

  const Exit accepted = once();
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_THAT(texts(), ElementsAre(kGraceJoined, kGraceJoined, kGraceJoined, kLinusJoined));
  for (const auto& post : hook.posts()) {
    EXPECT_EQ(post.path, kHookPath);
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, WatchRefusalTest, ::testing::Values(404, 410, 403, 400, 307));

TEST_F(WatchFaultTest, OneRefusedAnnouncementIsCountedInTheSingular) {
  serve({kAda});
  ASSERT_EQ(once().status, 0);
  serve({kAda, kNewGrace});
  hook.failNext(1, 404);
  const Exit refused = once();
  EXPECT_THAT(refused.err, HasSubstr("(HTTP 404 from hooks.test); 1 announcement is kept and goes "
                                     "out once it accepts it\n"));
}

struct RetryAfterCase {
  std::string name;
  int status;
  // The header's value, for the watcher's clock at the moment of the answer.
  std::function<std::string(std::chrono::system_clock::time_point)> value;
  std::chrono::seconds notDueAt;  // after the failure
  std::chrono::seconds dueAt;

  friend void PrintTo(const RetryAfterCase& c, std::ostream* os) { *os << c.name; }
};

class WatchRetryAfterTest : public WatchFaultTest,
                            public ::testing::WithParamInterface<RetryAfterCase> {};

// The first backoff is 15 to 30 s; the webhook asks for longer, and gets it.
TEST_P(WatchRetryAfterTest, IsHonouredUpToTheLongestBackoff) {
  const RetryAfterCase& c = GetParam();
  serve({kAda});
  ASSERT_EQ(once().status, 0);
  serve({kAda, kNewGrace});
  hook.failNext(1, c.status, c.value(std::chrono::system_clock::now() + clock));
  const Exit failed = onceHere();
  EXPECT_EQ(failed.status, kTryLater) << failed.err;
  EXPECT_THAT(failed.err,
              HasSubstr("failed (attempt 1): answered HTTP " + std::to_string(c.status)));

  clock += c.notDueAt;
  EXPECT_EQ(onceHere().status, kTryLater);
  EXPECT_THAT(texts(), ElementsAre(kGraceJoined));

  clock += c.dueAt - c.notDueAt;
  const Exit retried = onceHere();
  EXPECT_EQ(retried.status, 0) << retried.err;
  EXPECT_THAT(texts(), ElementsAre(kGraceJoined, kGraceJoined));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, WatchRetryAfterTest,
    ::testing::Values(RetryAfterCase{"seconds", 429, [](auto) { return std::string("300"); }, 240s,
                                     310s},
                      RetryAfterCase{"httpDate", 503,
                                     [](std::chrono::system_clock::time_point now) {
                                       return httpDate(now + 300s);
                                     },
                                     240s, 310s},
                      RetryAfterCase{"cappedAtAnHour", 429,
                                     [](auto) { return std::string("86400"); }, 3000s, 3610s}),
    [](const auto& info) { return info.param.name; });

// The state file on a full disk after a 2xx: the removal alone is tried again, never the POST,
// and with a wait before each try.
TEST_F(WatchFaultTest, FullDiskAfterA2xxRetriesOnlyTheRemovalAndLosesNothing) {
  queueTwoJoins();
  hook.failNext(1);
  ASSERT_EQ(once().status, kTryLater);  // Grace's first attempt failed: both joins wait in the file
  StateConnection other(state);
  ASSERT_TRUE(other.run("PRAGMA wal_checkpoint(TRUNCATE)"));

  std::unique_ptr<Watcher> watcher = start({}, {kInstantWaits, kFullDisk});
  ASSERT_TRUE(watcher->waitForLog("delivered #1 (joined)"));
  ASSERT_TRUE(watcher->waitForLog("removing #1 from the outbox failed", 4));
  EXPECT_THAT(texts(), ElementsAre(kGraceJoined, kGraceJoined));
  EXPECT_THAT(waits(), Each(Gt(0)));
  EXPECT_GE(sum(waits()), (15 + 30 + 60 + 120) * 1000);

  freeTheDisk(watcher->pid());
  ASSERT_TRUE(watcher->waitForLog("delivered #2 (joined)"));
  watcher->signal(SIGTERM);
  const Exit run = watcher->wait();
  EXPECT_EQ(run.status, 0) << run.err;
  expectNoSecrets(run.err);
  EXPECT_THAT(texts(), ElementsAre(kGraceJoined, kGraceJoined, kLinusJoined));
  EXPECT_EQ(other.waiting(), 0);
}

// A failure that cannot be recorded keeps its backoff, and its count, in memory.
TEST_F(WatchFaultTest, FullDiskWithAFailingWebhookBacksOffFromMemory) {
  serve({kAda});
  ASSERT_EQ(once().status, 0);
  serve({kAda, kNewGrace});
  hook.failNext(1);
  ASSERT_EQ(once().status, kTryLater);
  StateConnection other(state);
  ASSERT_TRUE(other.run("PRAGMA wal_checkpoint(TRUNCATE)"));

  hook.failNext(1000);
  std::unique_ptr<Watcher> watcher = start({}, {kInstantWaits, kFullDisk});
  ASSERT_TRUE(watcher->waitForLog("failed (attempt 5)"));
  const std::size_t posts = hook.posts().size();
  EXPECT_GE(posts, 5U);
  // Each attempt came after its backoff: at least 30 + 60 + 120 s for attempts 2 to 4 (their
  // lower halves), whatever the jitter.
  EXPECT_GE(sum(waits()), (30 + 60 + 120) * 1000);
  EXPECT_GE(waits().size() + 1, posts);
  EXPECT_THAT(waits(), Each(Gt(0)));

  freeTheDisk(watcher->pid());
  hook.failNext(0);
  ASSERT_TRUE(watcher->waitForLog("delivered #1 (joined)"));
  watcher->signal(SIGTERM);
  EXPECT_EQ(watcher->wait().status, 0);
  EXPECT_THAT(texts(), Each(kGraceJoined));
  EXPECT_EQ(other.waiting(), 0);
}

// An entry that does not read as the payload it was queued as is dropped, never posted; when
// the drop cannot be written, the watcher
// waits before it tries again, --once included, and posts nothing behind it meanwhile.
TEST_F(WatchFaultTest, UnreadableEntryOnAFullDiskNeitherSpinsNorHoldsUpTheRest) {
  queueTwoJoins();
  hook.failNext(1);
  ASSERT_EQ(once().status, kTryLater);
  StateConnection other(state);
  ASSERT_TRUE(
      other.run("UPDATE outbox SET payload = 'not json', attempts = 0,"
                " next_attempt_at = 0 WHERE seq = 1"));
  ASSERT_TRUE(other.run("PRAGMA wal_checkpoint(TRUNCATE)"));
  // The polls fail without touching the state, so that the deliveries are what meets the disk.
  service.serve(kBoardPath, Reply::json("{\"members\": oops", 500));

  const Exit once = onceHere({kFullDisk});
  EXPECT_EQ(once.status, kTryLater);
  EXPECT_THAT(once.err, HasSubstr("dropped #1 (joined): an outbox entry does not read"));

  std::unique_ptr<Watcher> watcher = start({}, {kInstantWaits, kFullDisk});
  ASSERT_TRUE(watcher->waitForLog("removing #1 from the outbox failed", 3));
  EXPECT_THAT(texts(), ElementsAre(kGraceJoined));  // only the failed attempt of before
  EXPECT_THAT(waits(), Each(Gt(0)));

  freeTheDisk(watcher->pid());
  ASSERT_TRUE(watcher->waitForLog("delivered #2 (joined)"));
  watcher->signal(SIGTERM);
  EXPECT_EQ(watcher->wait().status, 0);
  EXPECT_THAT(texts(), ElementsAre(kGraceJoined, kLinusJoined));
}

// Another connection holds the write lock past the busy timeout while the answer comes: the
// removal fails, and only the removal is tried again once the lock is gone.
TEST_F(WatchFaultTest, WriteLockHeldElsewhereAfterA2xxPostsOnce) {
  queueTwoJoins();
  StateConnection other(state);
  hook.holdNext();
  std::unique_ptr<Watcher> watcher = start({}, {kInstantWaits});
  ASSERT_TRUE(hook.waitForPosts(1, kLimit));  // the poll is committed, Grace's join on the wire
  ASSERT_TRUE(other.run("BEGIN IMMEDIATE"));
  hook.release();
  ASSERT_TRUE(watcher->waitForLog("removing #1 from the outbox failed"));
  ASSERT_TRUE(other.run("ROLLBACK"));
  ASSERT_TRUE(watcher->waitForLog("delivered #2 (joined)"));
  watcher->signal(SIGTERM);
  const Exit run = watcher->wait();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("database is locked"));
  EXPECT_THAT(texts(), ElementsAre(kGraceJoined, kLinusJoined));
  EXPECT_THAT(waits(), Each(Gt(0)));
  EXPECT_EQ(other.waiting(), 0);
}

// The session expires at T and the notice goes out; a restart
// at T+5 min gets the board the disk cache kept; the next real poll still finds the session
// expired. One notice, and one again only after the service took the session back and it
// expired anew.
TEST_F(WatchFaultTest, StopNoticeGoesOutOncePerExpiryAcrossRestartsAndCacheHits) {
  serve({kAda});
  ASSERT_EQ(once().status, 0);
  service.serve(kBoardPath, Reply::html("<html>log in</html>"));
  const Exit expired = onceHere();  // T
  EXPECT_EQ(expired.status, 1);
  EXPECT_THAT(texts(), ElementsAre(kStopped));

  clock += 5min;
  const Exit cached = onceHere();
  EXPECT_EQ(cached.status, 0) << cached.err;
  EXPECT_THAT(cached.err, HasSubstr("0 changes (the board kept on disk)"));

  clock += 11min;  // past the 15 minutes: the service is asked again, and refuses again
  EXPECT_EQ(onceHere().status, 1);
  std::unique_ptr<Watcher> running = start({}, {kInstantWaits});
  EXPECT_EQ(running->wait().status, 1);
  EXPECT_THAT(texts(), ElementsAre(kStopped));

  clock += 40min;  // past the running watcher's own polls, which moved its clock on
  serve({kAda});   // the service takes the session again
  EXPECT_EQ(once().status, 0);
  service.serve(kBoardPath, Reply::html("<html>log in</html>"));
  EXPECT_EQ(once().status, 1);
  EXPECT_THAT(texts(), ElementsAre(kStopped, kStopped));
}

// Blocks the service's answer to one request until released.
class HeldAnswer {
 public:
  std::function<void()> hold() {
    return [this] {
      std::unique_lock lock(mutex);
      arrived = true;
      changed.notify_all();
      changed.wait(lock, [this] { return released; });
    };
  }
  [[nodiscard]] bool waitForRequest() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kLimit, [this] { return arrived; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool arrived = false;
  bool released = false;
};

// Whether process `pid` came to have `file` open, within the suite's limit.
bool waitForOpenFile(pid_t pid, const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator(fds, error)) {
      std::error_code unread;
      if (std::filesystem::read_symlink(fd.path(), unread) == file) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(WatchFaultTest, SigtermWhileTheServiceHoldsItsAnswerEndsThePollWithStatus0) {
  serve({kAda});
  ASSERT_EQ(once().status, 0);
  auto held = std::make_shared<HeldAnswer>();
  service.serve(kBoardPath, Reply::json(boardBody({kAda, kNewGrace})).heldWhile(held->hold()));
  std::unique_ptr<Watcher> watcher = start();
  ASSERT_TRUE(held->waitForRequest());
  watcher->signal(SIGTERM);
  const Exit run = watcher->wait();
  held->release();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("received SIGTERM, stopping"));
  EXPECT_THAT(hook.posts(), SizeIs(0));

  serve({kAda, kNewGrace});
  clock += 16min;  // the request that was cut short counts against the 15 minutes
  EXPECT_EQ(once().status, 0);
  EXPECT_THAT(texts(), ElementsAre(kGraceJoined));
}

TEST_F(WatchFaultTest, SigtermWhileAnotherProcessHoldsTheCacheLockEndsWithStatus0) {
  serve({kAda});
  ASSERT_EQ(once().status, 0);
  const std::filesystem::path lockFile = dir / "cache" / "kestry" / "123-2021.lock";
  const int lock = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  std::unique_ptr<Watcher> watcher = start({}, {kInstantWaits});
  ASSERT_TRUE(waitForOpenFile(watcher->pid(), lockFile));
  watcher->signal(SIGTERM);
  const Exit run = watcher->wait();
  ::close(lock);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("received SIGTERM, stopping"));
  EXPECT_THAT(service.requests(), SizeIs(1));
}

// The entry on the wire when the signal comes stays queued: the next start posts it again, as
// the at-least-once promise allows.
TEST_F(WatchFaultTest, SigtermWhileTheWebhookHoldsItsAnswerKeepsTheEntry) {
  queueTwoJoins();
  hook.holdNext();
  std::unique_ptr<Watcher> watcher = start();
  ASSERT_TRUE(hook.waitForPosts(1, kLimit));
  watcher->signal(SIGTERM);
  const Exit run = watcher->wait();
  hook.release();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("received SIGTERM, stopping"));
  clock += 16min;
  EXPECT_EQ(once().status, 0);
  EXPECT_THAT(texts(), ElementsAre(kGraceJoined, kGraceJoined, kLinusJoined));
}

// Without --year, each poll takes the event of its own time: across December 1 the watcher
// moves on to the new event, says so once, and keeps each event's board apart.
TEST_F(WatchFaultTest, WithoutAYearThePollsMoveOnToTheNewEventOnDecember1) {
  yearArgs.clear();
  const auto target = std::chrono::sys_days(std::chrono::year(2030) / 11 / 30) + 23h + 50min;
  clock = std::chrono::floor<std::chrono::seconds>(target - std::chrono::system_clock::now());
  service.serve("/2029/leaderboard/private/view/123.json", Reply::json(boardBody({kAda}, "2029")));
  service.serve("/2030/leaderboard/private/view/123.json",
                Reply::json(boardBody({kAda, kNewGrace}, "2030")));
  std::unique_ptr<Watcher> watcher = start({}, {kInstantWaits});
  ASSERT_TRUE(watcher->waitForLog("polled board 123 (2030)", 2));
  watcher->signal(SIGTERM);
  const Exit run = watcher->wait();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("polled board 123 (2029): 1 members, first poll, nothing "
                                 "announced"));
  EXPECT_THAT(run.err, HasSubstr("polled board 123 (2030): 2 members, first poll, nothing "
                                 "announced"));
  const std::string moved =
      "the event of 2030 has begun: watching board 123 (2030) instead of 2029";
  ASSERT_THAT(run.err, HasSubstr(moved));
  EXPECT_EQ(run.err.find(moved), run.err.rfind(moved));
  EXPECT_THAT(hook.posts(), SizeIs(0));
  std::vector<std::string> targets;
  for (const auto& request : service.requests()) targets.push_back(request.target);
  EXPECT_THAT(targets, Contains("/2029/leaderboard/private/view/123.json"));
  EXPECT_THAT(targets, Contains("/2030/leaderboard/private/view/123.json"));
}

}  // namespace
