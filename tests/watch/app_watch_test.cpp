// `kestry watch` as a user runs it: kestry_loopback as a child process, the loopback TLS server
// as the service, a second TLS server as the chat webhook, and a real SQLite file.

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "watch/watch_fixture.h"

namespace {

using namespace ::kestry::testing::watch;
using ::kestry::testing::Reply;
using ::kestry::testing::WebhookPost;
using ::kestry::testing::WebhookReceiver;
using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_F(WatchTest, FirstPollStoresTheBoardAndAnnouncesNothing) {
  serve({kAda, kGrace});
  const Exit run = once();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("first poll, nothing announced"));
  EXPECT_THAT(hook.posts(), IsEmpty());

  struct stat info {};
  ASSERT_EQ(::stat(state.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(state.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700);

  // Nothing changed: nothing to say.
  EXPECT_EQ(once().status, 0);
  EXPECT_THAT(hook.posts(), IsEmpty());
}

// Polls go through the disk cache that every kestry process shares: within 15 minutes of the
// last request, a poll in another process does not ask the service again.
TEST_F(WatchTest, PollsGoThroughTheSharedDiskCache) {
  serve({kAda});
  ASSERT_EQ(once().status, 0);
  clock -= 11min;  // 5 minutes after the first request
  ASSERT_EQ(once().status, 0);
  EXPECT_EQ(service.requests().size(), 1U);
  ASSERT_EQ(once().status, 0);  // 21 minutes after the first request
  EXPECT_EQ(service.requests().size(), 2U);
}

TEST_F(WatchTest, AnnounceExistingAnnouncesEachEarnedStarOnce) {
  serve({kAdaMore, kGrace});
  const Exit run = once({"--announce-existing"});
  EXPECT_EQ(run.status, 0) << run.err;
  // One message per change here (the fixture's --group change), each star with its place, its
  // time from the opening, and the member's totals just after it.
  EXPECT_THAT(texts(),
              ElementsAre("*Ada*: day 5 part 1, 1st, 0:10:00 after opening (1 star, 2 points)",
                          "*Grace*: day 5 part 1, 2nd, 0:20:00 after opening (1 star, 1 point)",
                          "*Ada*: day 5 part 2, 1st, 1:12:00 after opening (2 stars, 4 points)"));
  EXPECT_EQ(once({"--announce-existing"}).status, 0);
  EXPECT_EQ(hook.posts().size(), 3U);
}

TEST_F(WatchTest, EachKindOfChangeIsDeliveredInOrder) {
  serve({kAda, kGrace, {"303", "Linus", 0, {}}});
  ASSERT_EQ(once().status, 0);
  // Ada earns a star, Grace renames herself, Linus leaves, Ken joins with a star of his own.
  serve({kAdaMore,
         {"202", "Grace Hopper", 4, {{5, 1, kDay5 + 1200, 5}}},
         {"404", "", 2, {{5, 1, kDay5 + 3000, 7}}}});
  const Exit run = once();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(
      texts(),
      ElementsAre("*anonymous user #404* joined the board", "*Grace* is now called *Grace Hopper*",
                  "*anonymous user #404*: day 5 part 1, 3rd, 0:50:00 after opening (1 star, 1 "
                  "point)",
                  "*Ada*: day 5 part 2, 1st, 1:12:00 after opening (2 stars, 6 points)",
                  "*Linus* left the board"));
  for (const WebhookPost& post : hook.posts()) {
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.path, kHookPath);
    EXPECT_EQ(post.contentType, "application/json");
    EXPECT_EQ(post.cookie, std::nullopt);
    EXPECT_THAT(post.userAgent, HasSubstr("kestry/"));
  }
  EXPECT_THAT(run.err, HasSubstr("https://hooks.test"));
}

struct FormatCase {
  std::string format;
  std::string name;
  std::map<std::string, json::value> fields;

  friend void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.format << ", " << c.name; }
};

class WatchFormatTest : public WatchTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(WatchFormatTest, PayloadHoldsEachField) {
  serve({{"101", GetParam().name, 10, {}}});
  ASSERT_EQ(once({"--notify-format", GetParam().format}).status, 0);
  serve({{"101", GetParam().name, 19, {{5, 2, kDay5 + 4320, 9}}}});
  const Exit run = once({"--notify-format", GetParam().format});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(hook.posts().size(), 1U);
  const json::object body = json::parse(hook.posts()[0].body).as_object();
  EXPECT_EQ(body.size(), GetParam().fields.size()) << json::serialize(body);
  for (const auto& [field, expected] : GetParam().fields) {
    ASSERT_TRUE(body.contains(field)) << field;
    EXPECT_EQ(body.at(field), expected) << field;
  }
}

const std::string kAdaLine = ": day 5 part 2, 1st, 1:12:00 after opening (1 star, 1 point)";

INSTANTIATE_TEST_SUITE_P(
    Formats, WatchFormatTest,
    ::testing::Values(FormatCase{"slack", "Ada", {{"text", json::value("*Ada*" + kAdaLine)}}},
                      // Chat markup in a name stays text: no mention of the whole channel.
                      FormatCase{"slack",
                                 "<!channel> & co",
                                 {{"text", json::value("*&lt;!channel&gt; &amp; co*" + kAdaLine)}}},
                      FormatCase{"discord",
                                 "Ada",
                                 {{"content", json::value("**Ada**" + kAdaLine)},
                                  {"allowed_mentions", json::parse(R"({"parse": []})")}}},
                      // A control character cannot start a new line in the channel.
                      FormatCase{
                          "discord",
                          "Ada\nLovelace",
                          {{"content", json::value("**Ada\xEF\xBF\xBDLovelace**" + kAdaLine)},
                           {"allowed_mentions", json::parse(R"({"parse": []})")}}},
                      FormatCase{"json",
                                 "Ada",
                                 {{"kind", "star"},
                                  {"board", kBoard},
                                  {"year", 2021},
                                  {"member_key", "101"},
                                  {"id", 101},
                                  {"name", "Ada"},
                                  {"old_name", nullptr},
                                  {"day", 5},
                                  {"part", 2},
                                  {"at", "2021-12-05T06:12:00Z"},
                                  {"star_index", 9},
                                  {"stars", 1},
                                  {"local_score", 19},
                                  {"position", 1},
                                  {"elapsed", 4320},
                                  {"text", json::value("Ada" + kAdaLine)}}}),
    [](const auto& info) { return info.param.format + std::to_string(info.index); });

// 429 and 5xx are worth another attempt, after a backoff. (A redirect is refused for good:
// WatchRefusalTest.)
class WatchRetryTest : public WatchTest, public ::testing::WithParamInterface<int> {};

TEST_P(WatchRetryTest, FailedDeliveryIsRetriedAfterItsBackoffAcrossRestartsAndInOrder) {
  serve({kAda});
  ASSERT_EQ(once().status, 0);
  serve({kAda, kNewGrace, kLinus});
  hook.failNext(1, GetParam());
  const Exit failed = once();
  EXPECT_EQ(failed.status, kTryLater) << failed.err;
  EXPECT_THAT(failed.err,
              AllOf(HasSubstr("failed (attempt 1): answered HTTP " + std::to_string(GetParam())),
                    HasSubstr("https://hooks.test")));
  ASSERT_EQ(hook.posts().size(), 1U);  // the second change waits behind the first
  // Cron is told how many wait and when the next is tried, on the last line.
  const std::string waiting =
      "kestry: 2 messages wait in the outbox; the next attempt is due at "
      "20[0-9]{2}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC\n$";
  EXPECT_THAT(failed.err, ContainsRegex(waiting));

  clock -= 16min;  // back to the moment of the failure: not due yet, nothing is sent
  const Exit early = start({"--once"})->wait();
  EXPECT_EQ(early.status, kTryLater) << early.err;
  EXPECT_THAT(early.err, ContainsRegex(waiting));
  EXPECT_EQ(hook.posts().size(), 1U);

  clock += 31s;  // past the first backoff, 15 to 30 s
  const Exit retried = start({"--once"})->wait();
  EXPECT_EQ(retried.status, 0) << retried.err;
  EXPECT_THAT(texts(), ElementsAre("*Grace* joined the board", "*Grace* joined the board",
                                   "*Linus* joined the board"));
  for (const WebhookPost& post : hook.posts()) {
    EXPECT_EQ(post.path, kHookPath);  // never the redirect's target
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, WatchRetryTest, ::testing::Values(500, 503, 429));

TEST_F(WatchTest, NotifyUrlMayComeFromTheEnvironment) {
  serve({kAda});
  std::vector<std::string> env = environment();
  env.push_back("KESTRY_NOTIFY_URL=" + hook.url(kHookPath));
  const std::vector<std::string> noUrl{"--board", kBoard,   "--year",  "2021",
                                       "watch",   "--once", "--state", state.string()};
  EXPECT_EQ(Watcher(noUrl, env).wait().status, 0);
  serve({kAda, kNewGrace});
  clock += 16min;
  env = environment();
  env.push_back("KESTRY_NOTIFY_URL=" + hook.url(kHookPath));
  const Exit run = Watcher(noUrl, env).wait();
  EXPECT_EQ(run.status, 0) << run.err;
  expectNoSecrets(run.err);
  EXPECT_THAT(texts(), ElementsAre("*Grace* joined the board"));
}

TEST_F(WatchTest, KilledWhileDeliveringLosesNothingAndRepeatsAtMostThatDelivery) {
  serve({kAda});
  ASSERT_EQ(once().status, 0);
  serve({kAda, kNewGrace, kLinus});
  hook.holdNext();
  {
    std::unique_ptr<Watcher> watcher = start({"--once"});
    // The poll is committed and the first delivery is on the wire, unanswered.
    ASSERT_TRUE(hook.waitForPosts(1, kLimit));
    watcher->signal(SIGKILL);
    EXPECT_EQ(watcher->wait().status, 128 + SIGKILL);
  }
  hook.release();
  clock += 16min;
  const Exit restarted = once();
  EXPECT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_THAT(texts(), ElementsAre("*Grace* joined the board", "*Grace* joined the board",
                                   "*Linus* joined the board"));
  EXPECT_EQ(once().status, 0);
  EXPECT_EQ(hook.posts().size(), 3U);
}

TEST_F(WatchTest, ExpiredSessionPostsOneNoticeAfterPendingChangesAndExits1) {
  serve({kAda});
  ASSERT_EQ(once().status, 0);
  serve({kAda, kNewGrace});
  hook.failNext(1);
  EXPECT_EQ(once().status, kTryLater);
  service.serve(kBoardPath, Reply::html("<html>log in</html>"));
  clock += 1h;  // the failed delivery is due again
  const Exit expired = once();
  EXPECT_EQ(expired.status, 1);
  EXPECT_THAT(expired.err,
              HasSubstr("kestry: the session for board 123 (2021) is no longer valid"));
  EXPECT_THAT(expired.err,
              HasSubstr("poll of board 123 (2021) failed: Invalid Session Cookie (copy the "
                        "session cookie again from a logged-in browser into the session file); "
                        "the session is no longer valid\n"));
  EXPECT_THAT(texts(), ElementsAre("*Grace* joined the board", "*Grace* joined the board",
                                   "kestry watch stopped: the session for board 123 is no "
                                   "longer valid"));
  // Restarted with the same session: no second notice.
  EXPECT_EQ(once().status, 1);
  EXPECT_EQ(hook.posts().size(), 3U);
}

TEST_F(WatchTest, FailedPollIsLoggedAndTheWatcherGoesOn) {
  serve({kAda});
  ASSERT_EQ(once().status, 0);
  service.serve(kBoardPath, Reply::json("{\"members\": oops", 500));
  std::unique_ptr<Watcher> watcher = start({}, {"KESTRY_TEST_INSTANT_WAITS=1"});
  ASSERT_TRUE(watcher->waitForLog("trying again at the next poll"));
  serve({kAda, kNewGrace});
  ASSERT_TRUE(watcher->waitForLog("1 change"));
  ASSERT_TRUE(hook.waitForPosts(1, kLimit));
  watcher->signal(SIGTERM);
  const Exit run = watcher->wait();
  EXPECT_EQ(run.status, 0) << run.err;
  expectNoSecrets(run.err);
  EXPECT_THAT(texts(), ElementsAre("*Grace* joined the board"));
}

// A --once run whose poll failed says so whatever its deliveries did, also after waiting for the
// rate between them.
TEST_F(WatchTest, OnceRunWhosePollFailedEndsWith75AfterPacedDeliveries) {
  serve({kAda});
  ASSERT_EQ(once().status, 0);
  serve({kAda, kNewGrace, kLinus});
  hook.failNext(1);
  ASSERT_EQ(once().status, kTryLater);
  service.serve(kBoardPath, Reply::json("{\"members\": oops", 500));
  clock += 1h;  // the failed delivery is due again
  const Exit run = once();
  EXPECT_EQ(run.status, kTryLater) << run.err;
  EXPECT_THAT(texts(), ElementsAre("*Grace* joined the board", "*Grace* joined the board",
                                   "*Linus* joined the board"));
}

// An answer other than 2xx is the service's, whatever its body: a page during an outage is logged
// with its status and polled for again, never taken for an expired session, so the channel gets
// no stop notice and the watcher goes on to announce what comes once the service is back.
TEST_F(WatchTest, AnswerOtherThan2xxIsPolledAgainWithoutAStopNotice) {
  const Reply missing = Reply::text("error code: 404", 404);
  struct Case {
    std::string name;
    Reply reply;
    std::string logged;
  };
  const Case cases[] = {
      {"503 with a page", Reply::html("<html>down for maintenance</html>", 503),
       "HTTP 503 Service Unavailable"},
      {"403 with a page", Reply::html("<html>forbidden</html>", 403), "HTTP 403 Forbidden"},
      {"404 with a text", missing, "HTTP 404 Not Found"},
  };
  serve({kAda});
  ASSERT_EQ(once().status, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.serve(kBoardPath, c.reply);
    const std::string logged = "poll of board 123 (2021) failed: the service answered " + c.logged +
                               "; trying again at the next poll";
    std::unique_ptr<Watcher> watcher = start({}, {"KESTRY_TEST_INSTANT_WAITS=1"});
    ASSERT_TRUE(watcher->waitForLog(logged, 2));
    watcher->signal(SIGTERM);
    const Exit run = watcher->wait();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("no longer valid")));
    EXPECT_THAT(hook.posts(), ::testing::IsEmpty());
    clock += 1h;
  }
  serve({kAda, kNewGrace});
  const Exit back = once();
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_THAT(texts(), ElementsAre("*Grace* joined the board"));
}

// What the service's answer means depends on whether this state ever held the board: before it
// did, a 404 or 403 or a refused session is a mistake in the configuration, which ends the run
// with what to check and posts nothing to the channel; after, only an expired session gets the
// stop notice, and everything else, whatever its body, is polled for again.
TEST_F(WatchTest, TheAnswerAndWhetherTheBoardWasEverHeldDecide) {
  Reply limited = Reply::text("slow down", 429);
  limited.headers.emplace_back("Retry-After", "3000");
  struct Case {
    std::string name;
    Reply reply;
    int status;
    std::string says;
  };
  const std::string retried = "; trying again at the next poll";
  const std::string neverHeld =
      "; this state never held that board: check --board and --year, and that the session's "
      "account is on it";
  const Case first[] = {
      {"503 with a page", Reply::html("<html>down for maintenance</html>", 503), kTryLater,
       "failed: the service answered HTTP 503 Service Unavailable" + retried},
      {"500 with a text", Reply::text("oops", 500), kTryLater,
       "failed: the service answered HTTP 500 Internal Server Error" + retried},
      {"429 asking for 50 minutes", limited, kTryLater, ", as the service asked"},
      {"404 with a text", Reply::text("error code: 404", 404), 1,
       "kestry: the service answered HTTP 404 Not Found for board 123 (2021)" + neverHeld},
      {"403 with a page", Reply::html("<html>forbidden</html>", 403), 1,
       "kestry: the service answered HTTP 403 Forbidden for board 123 (2021)" + neverHeld},
      {"a page instead of the board", Reply::html("<html>log in</html>"), 1,
       "kestry: Invalid Session Cookie for board 123 (2021): copy the session cookie again from "
       "a logged-in browser into the session file"},
  };
  for (const Case& c : first) {
    SCOPED_TRACE("never held: " + c.name);
    service.serve(kBoardPath, c.reply);
    clock += 1h;  // past any Retry-After
    const Exit run = once();
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_THAT(run.err, AllOf(HasSubstr(c.says), Not(HasSubstr("no longer valid"))));
  }
  // Nothing was queued by any of them: the first board is stored and nothing goes out.
  serve({kAda});
  ASSERT_EQ(once().status, 0);
  EXPECT_THAT(hook.posts(), IsEmpty());

  const Case held[] = {
      {"503 with a page", Reply::html("<html>down for maintenance</html>", 503), kTryLater,
       "failed: the service answered HTTP 503 Service Unavailable" + retried},
      {"404 with a text", Reply::text("error code: 404", 404), kTryLater,
       "failed: the service answered HTTP 404 Not Found" + retried},
      {"403 with a page", Reply::html("<html>forbidden</html>", 403), kTryLater,
       "failed: the service answered HTTP 403 Forbidden" + retried},
  };
  for (const Case& c : held) {
    SCOPED_TRACE("held: " + c.name);
    service.serve(kBoardPath, c.reply);
    const Exit run = once();
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_THAT(run.err, AllOf(HasSubstr(c.says), Not(HasSubstr("no longer valid"))));
    EXPECT_THAT(hook.posts(), IsEmpty());
  }
  // Only a session refused after the board was had is the end of a watcher that worked.
  service.serve(kBoardPath, Reply::html("<html>log in</html>"));
  const Exit expired = once();
  EXPECT_EQ(expired.status, 1);
  EXPECT_THAT(texts(), ElementsAre("kestry watch stopped: the session for board 123 is no "
                                   "longer valid"));
}

// A running watcher asks again no sooner than the service's Retry-After, when it is longer than
// the polls' interval.
TEST_F(WatchTest, RetryAfterOfTheServicePutsOffTheNextPoll) {
  serve({kAda});
  ASSERT_EQ(once().status, 0);
  Reply limited = Reply::text("slow down", 429);
  limited.headers.emplace_back("Retry-After", "3000");
  service.serve(kBoardPath, limited);
  std::unique_ptr<Watcher> watcher = start({}, {"KESTRY_TEST_INSTANT_WAITS=1"});
  ASSERT_TRUE(watcher->waitForLog("failed: the service answered HTTP 429 Too Many Requests"));
  serve({kAda, kNewGrace});
  ASSERT_TRUE(hook.waitForPosts(1, kLimit));
  std::int64_t waited = 0;
  for (const std::int64_t ms : waits()) waited += ms;
  watcher->signal(SIGTERM);
  const Exit run = watcher->wait();
  EXPECT_EQ(run.status, 0) << run.err;
  // One poll after the failure, 50 minutes on by the command's clock, not 15; none in between,
  // not even one the disk cache would hold back.
  EXPECT_THAT(run.err, HasSubstr(", as the service asked"));
  EXPECT_EQ(run.err.find(" failed: "), run.err.rfind(" failed: "));
  EXPECT_GE(waited, std::int64_t{2999} * 1000);
}

// --test posts one message in the format asked for and says what the webhook answered; it needs
// no session and asks the service nothing.
TEST_F(WatchTest, TestPostsOneMessageAndSaysWhatTheWebhookAnswered) {
  std::vector<std::string> env = environment();
  std::erase_if(env, [](const std::string& e) { return e.starts_with("KESTRY_SESSION="); });
  const auto run = [&](const std::string& format) {
    return ::kestry::testing::ChildProcess(KESTRY_LOOPBACK_PATH,
                                           args({"--test", "--notify-format", format}), env)
        .wait();
  };
  const std::string text = "kestry can post here: board 123 (2021)";
  for (const auto& [format, field] : {std::pair<std::string, std::string>{"slack", "text"},
                                      {"discord", "content"},
                                      {"json", "text"}}) {
    SCOPED_TRACE(format);
    const std::size_t before = hook.posts().size();
    const ::kestry::testing::ChildOutput took = run(format);
    EXPECT_EQ(took.status, 0) << took.err;
    EXPECT_EQ(took.out,
              "the webhook at https://hooks.test took the test message: it answered HTTP 204 No "
              "Content\n");
    ASSERT_EQ(hook.posts().size(), before + 1);
    const json::object body = json::parse(hook.posts().back().body).as_object();
    EXPECT_EQ(body.at(field).as_string(), text);
    expectNoSecrets(took.err + took.out);
  }
  hook.failNext(1, 404);
  const ::kestry::testing::ChildOutput refused = run("slack");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "kestry: the webhook at https://hooks.test did not take the test message: answered "
            "HTTP 404\n");
  EXPECT_THAT(service.requests(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(state));
}

// --dry-run prints each message instead of posting it, needs no webhook, and keeps a state of its
// own: the real one is neither read nor written.
TEST_F(WatchTest, DryRunPrintsTheMessagesAndLeavesTheRealStateAlone) {
  serve({kAda});
  ASSERT_EQ(once().status, 0);
  const auto bytesOf = [](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string real = bytesOf(state);
  const auto realTime = std::filesystem::last_write_time(state);
  const std::vector<std::string> dry{"--board", kBoard,      "--year",  "2021",        "watch",
                                     "--once",  "--dry-run", "--state", state.string()};
  const auto run = [&] {
    ::kestry::testing::ChildOutput output =
        ::kestry::testing::ChildProcess(KESTRY_LOOPBACK_PATH, dry, environment()).wait();
    expectNoSecrets(output.err);
    clock += 16min;
    return output;
  };
  // Its first poll stores the board, as any first poll does; the next prints what changed.
  const ::kestry::testing::ChildOutput first = run();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "");
  serve({kAda, kNewGrace, kLinus});
  const ::kestry::testing::ChildOutput second = run();
  EXPECT_EQ(second.status, 0) << second.err;
  // One message for the poll, as the chat would show it, and an empty line after it.
  EXPECT_EQ(second.out, "*Grace* joined the board\n*Linus* joined the board\n\n");
  EXPECT_THAT(second.err, HasSubstr("delivered #1 (announcement) to standard output"));
  EXPECT_THAT(hook.posts(), IsEmpty());
  EXPECT_TRUE(std::filesystem::exists(state.string() + ".dry-run"));
  EXPECT_EQ(bytesOf(state), real);
  EXPECT_EQ(std::filesystem::last_write_time(state), realTime);
  // The real watcher still has both changes to announce.
  const Exit watched = once();
  EXPECT_EQ(watched.status, 0) << watched.err;
  EXPECT_THAT(texts(), ElementsAre("*Grace* joined the board", "*Linus* joined the board"));
}

// --demo watches the built-in board with no session and asks the service nothing; its messages
// are printed, never posted to a webhook the environment holds for the real board.
TEST_F(WatchTest, DemoPrintsTheDemoBoardsNewStarsWithoutSessionOrWebhook) {
  // 2026-12-06T12:00:00Z, inside the event, whatever the date of the run.
  constexpr std::int64_t kDec6AtNoon = 1796558400;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto run = [&](std::int64_t instant) {
    std::vector<std::string> env;
    for (std::string& variable : environment()) {
      if (!variable.starts_with("KESTRY_SESSION=") &&
          !variable.starts_with("KESTRY_TEST_CLOCK_OFFSET=")) {
        env.push_back(std::move(variable));
      }
    }
    env.push_back("KESTRY_TEST_CLOCK_OFFSET=" +
                  std::to_string(instant - now.time_since_epoch().count()));
    env.push_back("KESTRY_NOTIFY_URL=" + hook.url(kHookPath));
    ::kestry::testing::ChildOutput output =
        ::kestry::testing::ChildProcess(
            KESTRY_LOOPBACK_PATH,
            {"watch", "--demo", "--year", "2026", "--once", "--state", state.string()}, env)
            .wait();
    expectNoSecrets(output.err);
    return output;
  };
  const ::kestry::testing::ChildOutput first = run(kDec6AtNoon);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "");
  // A day later, day 7 has opened and its stars have come in.
  const ::kestry::testing::ChildOutput second = run(kDec6AtNoon + std::int64_t{24} * 3600);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.out, HasSubstr(": day 7 part 1, 1st, "));
  EXPECT_THAT(second.err, HasSubstr("to standard output"));
  EXPECT_THAT(hook.posts(), IsEmpty());
  EXPECT_THAT(service.requests(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(state));
  EXPECT_TRUE(std::filesystem::exists(state.string() + ".dry-run"));
}

// No answer is a passing failure: the next run asks again.
TEST_F(WatchTest, UnreachableServiceLeavesTheOnceRunToTryLater) {
  // Nothing listens on 127.0.0.2: the connection is refused.
  const Exit run =
      start({"--once"},
            {"KESTRY_TEST_RESOLVE=board.test:" + std::to_string(service.port()) + ":127.0.0.2"})
          ->wait();
  EXPECT_EQ(run.status, kTryLater) << run.err;
  EXPECT_THAT(run.err, AllOf(HasSubstr("poll of board 123 (2021) failed: "),
                             HasSubstr("; trying again at the next poll"), Not(HasSubstr("HTTP"))));
}

class WatchSignalTest : public WatchTest, public ::testing::WithParamInterface<int> {};

TEST_P(WatchSignalTest, StopsCleanlyBetweenSteps) {
  serve({kAda});
  std::unique_ptr<Watcher> watcher = start();
  ASSERT_TRUE(watcher->waitForLog("polled board 123"));
  watcher->signal(GetParam());
  const Exit run = watcher->wait();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr(GetParam() == SIGINT ? "received SIGINT" : "received SIGTERM"));
}

INSTANTIATE_TEST_SUITE_P(Signals, WatchSignalTest, ::testing::Values(SIGTERM, SIGINT));

struct UsageCase {
  std::string name;
  std::vector<std::string> args;
  std::string message;

  friend void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }
};

class WatchUsageTest : public WatchTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(WatchUsageTest, IsRefusedWithStatus2) {
  std::vector<std::string> all{"--board", kBoard, "watch", "--state", state.string()};
  all.insert(all.end(), GetParam().args.begin(), GetParam().args.end());
  const Exit run = Watcher(all, environment()).wait();
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr(GetParam().message));
  expectNoSecrets(run.err);
  EXPECT_THAT(service.requests(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Usage, WatchUsageTest,
    ::testing::Values(UsageCase{"plainHttp",
                                {"--notify", "http://hooks.test/services/T0/B0/hook-secret-token"},
                                "must be https"},
                      UsageCase{"notAUrl", {"--notify", "hook-secret-token"}, "not a valid URL"},
                      UsageCase{"tooOften",
                                {"--notify", "https://hooks.test/services/T0/B0/hook-secret-token",
                                 "--every", "10m"},
                                "at most every 15 minutes"},
                      UsageCase{"unknownFormat",
                                {"--notify", "https://hooks.test/services/T0/B0/hook-secret-token",
                                 "--notify-format", "irc"},
                                "irc"}),
    [](const auto& info) { return info.param.name; });

TEST_F(WatchTest, StateFileOthersCanReadIsRefused) {
  std::filesystem::create_directories(state.parent_path());
  write(state, "");
  std::filesystem::permissions(state, std::filesystem::perms(0644));
  const Exit run = once();
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("is accessible by group or others (mode 0644)"));
  EXPECT_THAT(service.requests(), IsEmpty());
}

// A state file of schema 4, made as that kestry made it, with a board stored and a message queued:
// the migration keeps both and adds the record of polls, which the next run fills.
TEST_F(WatchTest, StateOfSchema4IsMigratedWithItsBoardAndOutbox) {
  makeOldState({
      "CREATE TABLE boards (board TEXT NOT NULL, year INTEGER NOT NULL, data TEXT NOT NULL,"
      " PRIMARY KEY (board, year))",
      "CREATE TABLE outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, board TEXT NOT NULL,"
      " year INTEGER NOT NULL, kind TEXT NOT NULL, format TEXT NOT NULL,"
      " payload TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0,"
      " next_attempt_at INTEGER NOT NULL DEFAULT 0)",
      "CREATE INDEX outbox_by_board ON outbox (board, year, seq)",
      "CREATE TABLE stopped (board TEXT NOT NULL, year INTEGER NOT NULL,"
      " since_ms INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (board, year))",
      "CREATE TABLE summaries (board TEXT NOT NULL PRIMARY KEY, last_date TEXT NOT NULL)",
      R"(INSERT INTO boards VALUES ('123', 2021, '{"owner_id":1,"event":"2021",)"
      R"("fetched_at":0,"members":{"202":{"id":202,"name":"Grace","stars":0,)"
      R"("local_score":0,"global_score":0,"last_star_ts":"0","last_star_at":0,"days":[]}}}'))",
      R"(INSERT INTO outbox (board, year, kind, format, payload) VALUES ('123', 2021,)"
      R"( 'joined', 'slack', '{"text":"*Old* joined the board"}'))",
      "PRAGMA user_version = 4",
  });

  serve({kNewGrace, kLinus});
  const Exit run = once();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(texts(), ElementsAre("*Old* joined the board", "*Linus* joined the board"));

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(state.c_str(), &db), SQLITE_OK);
  const auto integer = [db](const char* sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK) << sql;
    const std::int64_t value =
        sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    return value;
  };
  EXPECT_EQ(integer("PRAGMA user_version"), 5);
  EXPECT_EQ(integer("SELECT count(*) FROM polls WHERE board = '123'"), 1);
  EXPECT_EQ(integer("SELECT count(*) FROM outbox"), 0);
  sqlite3_close(db);
}

}  // namespace
