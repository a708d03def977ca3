// kestry serve as a user runs it: kestry_loopback serve as a child process against the loopback
// service, asked by plain HTTP clients (httplib's, or raw sockets where the request must be
// malformed on purpose).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <boost/json.hpp>

#include "serve/serve_fixture.h"
#include "support/child_process.h"
#include "support/raw_connection.h"
#include "support/temporary_directory.h"
#include "support/test_server.h"

namespace {

using ::kestry::testing::boardWithMembers;
using ::kestry::testing::ChildOutput;
using ::kestry::testing::ChildProcess;
using ::kestry::testing::kServeBoardPath;
using ::kestry::testing::kServeSession;
using ::kestry::testing::RawConnection;
using ::kestry::testing::Reply;
using ::kestry::testing::ServeProcess;
using ::kestry::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const std::vector<std::string> kNames = {"Ada", "<img src=x onerror=alert(1)>",
                                         "</script><script>window.pwned=1</script>", "{{name}}",
                                         "Grace & \"Co\" 'x'"};

class KestryServe : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {},
             const std::string& board = boardWithMembers(kNames)) {
    service.serve(kServeBoardPath, Reply::json(board));
    serve = std::make_unique<ServeProcess>(KESTRY_LOOPBACK_PATH, service, args, env);
    ASSERT_TRUE(serve->waitForLog("fetched board 4711 (2021)")) << "no fetch logged";
  }

  // kestry serve for the board of 2026, whose members have days 1 to 5, its clock moved to `at`
  // (seconds since the epoch).
  void startIn2026(std::int64_t at) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    service.serve(kestry::testing::serveBoardPath(2026),
                  Reply::json(kestry::testing::boardWithMembers(kNames, 2026, 5)));
    serve = std::make_unique<ServeProcess>(
        KESTRY_LOOPBACK_PATH, service, std::vector<std::string>{},
        std::vector<std::string>{"KESTRY_TEST_CLOCK_OFFSET=" +
                                 std::to_string(at - now.time_since_epoch().count())},
        2026);
    ASSERT_TRUE(serve->waitForLog("fetched board 4711 (2026)"));
  }

  [[nodiscard]] std::string host() const { return "127.0.0.1:" + std::to_string(serve->port()); }

  [[nodiscard]] std::unique_ptr<httplib::Client> client() const {
    auto made = std::make_unique<httplib::Client>("127.0.0.1", serve->port());
    made->set_read_timeout(std::chrono::seconds(10));
    return made;
  }

  // Ends the server, checks it stopped well and that the session never showed anywhere.
  void TearDown() override {
    if (!serve) return;
    const ChildOutput ended = serve->stop(SIGTERM);
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_THAT(ended.out + ended.err, Not(HasSubstr(kServeSession)));
    serve.reset();
  }

  TestServer service;
  std::unique_ptr<ServeProcess> serve;
};

void expectCommonHeaders(const httplib::Result& answer, const std::string& what) {
  ASSERT_TRUE(answer) << what;
  EXPECT_EQ(answer->get_header_value("Content-Security-Policy"), kPolicy) << what;
  EXPECT_EQ(answer->get_header_value("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(answer->get_header_value("Referrer-Policy"), "no-referrer") << what;
  EXPECT_THAT(answer->get_header_value("Content-Type"), HasSubstr("; charset=utf-8")) << what;
  EXPECT_THAT(answer->body, Not(HasSubstr(kServeSession))) << what;
  for (const auto& [name, value] : answer->headers) {
    EXPECT_THAT(value, Not(HasSubstr(kServeSession))) << what << " " << name;
  }
}

struct RouteCase {
  std::string method;
  std::string path;
  int status;
  std::string type;  // the Content-Type up to the charset
};

TEST_F(KestryServe, RoutesAnswerWithTheirTypeAndEveryHeader) {
  start();
  const std::vector<RouteCase> cases = {
      {"GET", "/", 200, "text/html"},
      {"GET", "/?x=1", 200, "text/html"},
      {"GET", "/board.json", 200, "application/json"},
      {"GET", "/timeline.json", 200, "application/json"},
      {"GET", "/status.json", 200, "application/json"},
      {"GET", "/day/1", 200, "text/html"},
      {"GET", "/day/25", 200, "text/html"},
      {"GET", "/day/3.json", 200, "application/json"},
      {"GET", "/assets/page.css", 200, "text/css"},
      {"GET", "/assets/page.js", 200, "text/javascript"},
      {"GET", "/assets/chart.min.js", 200, "text/javascript"},
      {"GET", "/assets/icon.svg", 200, "image/svg+xml"},
      {"GET", "/ranks.json", 200, "application/json"},
      {"GET", "/recent.json", 200, "application/json"},
      {"GET", "/member/100", 200, "text/html"},
      {"GET", "/member/104.json", 200, "application/json"},
      {"GET", "/member/%31%30%32", 200, "text/html"},
      {"HEAD", "/", 200, "text/html"},
      {"HEAD", "/board.json", 200, "application/json"},
      {"HEAD", "/status.json", 200, "application/json"},
      {"HEAD", "/member/101", 200, "text/html"},
      {"HEAD", "/member/101.json", 200, "application/json"},
      {"HEAD", "/recent.json", 200, "application/json"},
      {"GET", "/member/105", 404, "text/plain"},
      {"GET", "/member/105.json", 404, "text/plain"},
      {"GET", "/member/", 404, "text/plain"},
      {"GET", "/member/100/", 404, "text/plain"},
      {"GET", "/member/%zz", 404, "text/plain"},
      {"GET", "/member/nobody.json", 404, "text/plain"},
      {"GET", "/ranks", 404, "text/plain"},
      {"GET", "/day/0", 404, "text/plain"},
      {"GET", "/day/26", 404, "text/plain"},
      {"GET", "/day/03", 404, "text/plain"},
      {"GET", "/day/", 404, "text/plain"},
      {"GET", "/assets/page.mustache", 404, "text/plain"},
      {"GET", "/assets/../serve", 404, "text/plain"},
      {"GET", "/index.html", 404, "text/plain"},
      {"POST", "/", 405, "text/plain"},
      {"PUT", "/board.json", 405, "text/plain"},
      {"POST", "/status.json", 405, "text/plain"},
      {"DELETE", "/", 405, "text/plain"},
      {"OPTIONS", "/", 405, "text/plain"},
      {"PATCH", "/day/1", 405, "text/plain"},
      {"POST", "/member/100", 405, "text/plain"},
      {"DELETE", "/member/100.json", 405, "text/plain"},
  };
  auto http = client();
  for (const RouteCase& c : cases) {
    const std::string what = c.method + " " + c.path;
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    const httplib::Result answer = http->send(req);
    ASSERT_TRUE(answer) << what;
    EXPECT_EQ(answer->status, c.status) << what;
    EXPECT_THAT(answer->get_header_value("Content-Type"), StartsWith(c.type + ";")) << what;
    expectCommonHeaders(answer, what);
    if (c.status == 405) {
      EXPECT_EQ(answer->get_header_value("Allow"), "GET, HEAD") << what;
    }
    if (c.status == 404) {
      EXPECT_EQ(answer->body, "not found\n") << what;
    }
    if (c.method == "HEAD") {
      EXPECT_EQ(answer->body, "") << what;
      const httplib::Result full = http->Get(c.path);
      ASSERT_TRUE(full);
      EXPECT_EQ(answer->get_header_value("Content-Length"), std::to_string(full->body.size()));
      EXPECT_EQ(answer->get_header_value("ETag"), full->get_header_value("ETag"));
    }
  }
}

TEST_F(KestryServe, HostMustNameThisServer) {
  start({"--allow-host", "Board.Example.org"});
  const std::string port = std::to_string(serve->port());
  struct HostCase {
    std::string host;
    int status;
  };
  const std::vector<HostCase> cases = {
      {host(), 200},
      {"localhost:" + port, 200},
      {"LOCALHOST:" + port, 200},
      {"[::1]:" + port, 200},
      {"board.example.org", 200},
      {"board.example.org:" + port, 200},
      {"evil.example", 421},
      {"evil.example:" + port, 421},
      {"localhost", 421},
      {"127.0.0.1", 421},
      {"127.0.0.1:1", 421},
      {"localhost.evil.example:" + port, 421},
      {"board.example.org.evil.example", 421},
      {"", 421},
  };
  auto http = client();
  for (const HostCase& c : cases) {
    const httplib::Result answer = http->Get("/board.json", {{"Host", c.host}});
    ASSERT_TRUE(answer) << c.host;
    EXPECT_EQ(answer->status, c.status) << c.host;
    expectCommonHeaders(answer, c.host);
    if (c.status == 421) {
      EXPECT_THAT(answer->body, Not(HasSubstr("Ada"))) << c.host;
    }
  }
}

TEST_F(KestryServe, EntityTagsAnswerNotModified) {
  start();
  auto http = client();
  for (const std::string path :
       {"/", "/board.json", "/status.json", "/day/2", "/day/2.json", "/assets/page.js",
        "/member/101", "/member/101.json", "/ranks.json", "/recent.json"}) {
    const httplib::Result first = http->Get(path);
    ASSERT_TRUE(first) << path;
    const std::string etag = first->get_header_value("ETag");
    EXPECT_THAT(etag, testing::MatchesRegex("\"[0-9a-f]{16}\"")) << path;
    for (const std::string& condition :
         {etag, "W/" + etag, "\"other\", " + etag, std::string("*")}) {
      const httplib::Result again = http->Get(path, {{"If-None-Match", condition}});
      ASSERT_TRUE(again) << path;
      EXPECT_EQ(again->status, 304) << path << " " << condition;
      EXPECT_EQ(again->body, "") << path;
      EXPECT_EQ(again->get_header_value("ETag"), etag) << path;
      expectCommonHeaders(again, path + " 304");
    }
    const httplib::Result changed = http->Get(path, {{"If-None-Match", "\"0000000000000000\""}});
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200) << path;
    EXPECT_EQ(changed->body, first->body) << path;
  }
}

// The request line and headers together: up to 8 KiB is read, past that is 431, whether the
// excess is in one line or spread over many.
TEST_F(KestryServe, RequestHeadsPastEightKibibytesAre431) {
  start();
  const std::string head = "GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Pad: ";
  const auto padded = [&head](std::size_t total) {
    std::string request = head;
    request.append(total - head.size() - 4, 'p');
    request += "\r\n\r\n";
    return request;
  };
  {
    RawConnection at(serve->port());
    ASSERT_TRUE(at.ok());
    ASSERT_TRUE(at.send(padded(8192)));
    at.stopWriting();
    EXPECT_THAT(at.readToEnd(), StartsWith("HTTP/1.1 200 "));
  }
  {
    RawConnection past(serve->port());
    ASSERT_TRUE(past.send(padded(8193)));
    const std::string answer = past.readToEnd();
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 431 "));
    EXPECT_THAT(answer, HasSubstr(std::string("Content-Security-Policy: ") + std::string(kPolicy)));
    EXPECT_THAT(answer, HasSubstr("Content-Type: text/plain; charset=utf-8"));
  }
  {
    std::string many = "GET / HTTP/1.1\r\nHost: " + host() + "\r\n";
    for (int i = 0; i < 400; ++i) many += "X-Header-" + std::to_string(i) + ": value\r\n";
    many += "\r\n";
    RawConnection past(serve->port());
    ASSERT_TRUE(past.send(many));
    EXPECT_THAT(past.readToEnd(), StartsWith("HTTP/1.1 431 "));
  }
  {
    RawConnection longLine(serve->port());
    ASSERT_TRUE(longLine.send("GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n"));
    EXPECT_THAT(longLine.readToEnd(), StartsWith("HTTP/1.1 431 "));
  }
}

TEST_F(KestryServe, BodiesAreRefusedAndTheConnectionClosed) {
  start();
  const std::string hostLine = "Host: " + host() + "\r\n";
  RawConnection withBody(serve->port());
  ASSERT_TRUE(withBody.send("GET / HTTP/1.1\r\n" + hostLine + "Content-Length: 5\r\n\r\nhello"));
  const std::string answer = withBody.readToEnd();  // ends: the server closed the connection
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 413 "));
  EXPECT_THAT(answer, Not(HasSubstr("hello")));

  RawConnection post(serve->port());
  ASSERT_TRUE(post.send("POST /board.json HTTP/1.1\r\n" + hostLine +
                        "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
  const std::string refused = post.readToEnd();
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 405 "));
  EXPECT_THAT(refused, HasSubstr("Allow: GET, HEAD"));
  EXPECT_EQ(refused.find("HTTP/1.1", 1), std::string::npos) << "the body was read as a request";
}

// Idle clients, and one that stops reading in the middle of an answer, hold their own worker
// only: a normal request is still answered, within a second.
TEST_F(KestryServe, IdleAndStalledClientsDoNotHoldUpOthers) {
  start();
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<RawConnection>(serve->port()));
    ASSERT_TRUE(idle.back()->ok());
    if (i % 2 == 0) {
      ASSERT_TRUE(idle.back()->send("GET / HTTP/1.1\r\nHost: "));  // a head that never ends
    }
  }
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(serve->port()));
    std::string requests;
    for (int j = 0; j < 50; ++j) {
      requests += "GET /assets/chart.min.js HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    }
    ASSERT_TRUE(stalled.back()->send(requests));  // and never read
  }
  auto http = client();
  http->set_connection_timeout(std::chrono::seconds(1));
  http->set_read_timeout(std::chrono::seconds(1));
  const httplib::Result answer = http->Get("/board.json");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 200);
}

// As many connections as a test holds open, the test's own limit on files raised first.
void raiseOwnFileLimit(rlim_t needed) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_cur, needed) << "the hard limit on open files is too low for this test";
}

// Counts the connections of `held` the server has closed, waiting (within a bound, for a test
// that fails) until at least `wanted` of them are.
std::size_t closedOf(const std::vector<std::unique_ptr<RawConnection>>& held, std::size_t wanted) {
  std::size_t closed = 0;
  for (int round = 0; round < 3000; ++round) {
    closed = 0;
    for (const auto& connection : held) closed += connection->closedByPeer() ? 1 : 0;
    if (closed >= wanted) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return closed;
}

// One address holds 1,000 silent connections and 200 kept alive after an answer, far past its
// cap of 256: the server closes its idle ones to make room, and a new viewer from that very
// address is answered at once.
TEST_F(KestryServe, IdleConnectionsOfOneAddressMakeRoomForANewViewer) {
  raiseOwnFileLimit(1400);
  start();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 1000; ++i) {
    held.push_back(std::make_unique<RawConnection>(serve->port()));
    ASSERT_TRUE(held.back()->ok());
  }
  for (int i = 0; i < 200; ++i) {
    held.push_back(std::make_unique<RawConnection>(serve->port()));
    ASSERT_TRUE(held.back()->send("GET /status.json HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
    ASSERT_THAT(held.back()->readAnswer(), StartsWith("HTTP/1.1 200 ")) << i;
  }
  auto http = client();
  http->set_connection_timeout(std::chrono::seconds(1));
  http->set_read_timeout(std::chrono::seconds(1));
  const httplib::Result answer = http->Get("/");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 200);
  // The address keeps 256 at most, the viewer's among them.
  EXPECT_GE(closedOf(held, held.size() - 255), held.size() - 255);
}

// When connections reach the file limit less a reserve (200 - 64 here), room is made for each
// new one: connections kept alive go first, the oldest first; then those that have sent least
// of a head; one that has sent part of a head last.
TEST_F(KestryServe, RoomIsMadeFromTheIdleKeptAliveFirstThenTheSilent) {
  start({"--threads", "1"}, {"KESTRY_TEST_SERVE_FILES=200"});
  ASSERT_TRUE(serve->waitForLog("open files: 200, so up to 136 connections"));
  const auto open = [this](const char* source) {
    auto connection = std::make_unique<RawConnection>(serve->port(), source);
    EXPECT_TRUE(connection->ok());
    return connection;
  };
  const std::string request = "GET /status.json HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> silent;
  std::vector<std::unique_ptr<RawConnection>> halfSent;
  std::vector<std::unique_ptr<RawConnection>> keptAlive;
  for (int i = 0; i < 40; ++i) {
    silent.push_back(open("127.0.0.2"));
    halfSent.push_back(open("127.0.0.3"));
    ASSERT_TRUE(halfSent.back()->send("GET / HTTP/1.1\r\n"));
    keptAlive.push_back(open("127.0.0.4"));
    ASSERT_TRUE(keptAlive.back()->send(request));
    ASSERT_THAT(keptAlive.back()->readAnswer(), StartsWith("HTTP/1.1 200 "));
  }
  // New connections that send nothing yet: 16 fill the room, and each after them takes some.
  std::vector<std::unique_ptr<RawConnection>> newcomers;
  newcomers.reserve(16 + 20 + 30 + 1);
  for (int i = 0; i < 16 + 20; ++i) newcomers.push_back(open("127.0.0.5"));
  EXPECT_EQ(closedOf(keptAlive, 20), 20U);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(keptAlive[i]->closedByPeer()) << "the oldest first";
  EXPECT_EQ(closedOf(silent, 0), 0U);
  for (int i = 0; i < 30; ++i) newcomers.push_back(open("127.0.0.5"));
  EXPECT_EQ(closedOf(keptAlive, 40), 40U);
  EXPECT_EQ(closedOf(silent, 10), 10U);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(silent[i]->closedByPeer()) << "the oldest first";
  EXPECT_EQ(closedOf(halfSent, 0), 0U);
  // And a viewer among them all is answered.
  newcomers.push_back(open("127.0.0.6"));
  ASSERT_TRUE(newcomers.back()->send(request));
  EXPECT_THAT(newcomers.back()->readAnswer(), StartsWith("HTTP/1.1 200 "));
  EXPECT_EQ(closedOf(newcomers, 0), 0U);
}

// SIGTERM stops accepting, lets the request in flight finish, and exits 0.
TEST_F(KestryServe, SigtermLetsTheRequestInFlightFinish) {
  start();
  // A first answer on the connection: a worker has it.
  RawConnection inFlight(serve->port());
  ASSERT_TRUE(inFlight.send("GET /assets/icon.svg HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
  EXPECT_THAT(inFlight.readAnswer(), StartsWith("HTTP/1.1 200 "));
  RawConnection idle(serve->port());
  ASSERT_TRUE(idle.send("GET /assets/icon.svg HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
  EXPECT_THAT(idle.readAnswer(), StartsWith("HTTP/1.1 200 "));
  // The second request's head is half sent when the signal comes.
  ASSERT_TRUE(inFlight.send("GET /board.json HTTP/1.1\r\nHost: " + host() + "\r\n"));
  kill(serve->pid(), SIGTERM);
  ASSERT_TRUE(serve->waitForLog("received SIGTERM, stopping"));
  ASSERT_TRUE(inFlight.send("\r\n"));
  const std::string answer = inFlight.readToEnd();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(answer, HasSubstr("\"members\""));
  EXPECT_EQ(idle.readToEnd(), "");
  const ChildOutput ended = serve->stop(0);
  EXPECT_EQ(ended.status, 0) << ended.err;
  serve.reset();
}

// SIGTERM while the service holds back its answer to the one fetch: the fetch is given up, and
// the server exits 0 without waiting for the answer.
TEST_F(KestryServe, SigtermEndsAFetchUnderWay) {
  // Shared with the service's thread, which may still look at them once the test is over.
  const auto asked = std::make_shared<std::atomic<bool>>(false);
  const auto released = std::make_shared<std::atomic<bool>>(false);
  const auto answered = std::make_shared<std::atomic<bool>>(false);
  service.serve(kServeBoardPath,
                Reply::json(boardWithMembers(kNames)).heldWhile([asked, released, answered] {
                  *asked = true;
                  for (int i = 0; i < 3000 && !*released; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                  }
                  *answered = true;
                }));
  serve = std::make_unique<ServeProcess>(KESTRY_LOOPBACK_PATH, service, std::vector<std::string>{},
                                         std::vector<std::string>{});
  for (int i = 0; i < 3000 && !*asked; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(*asked) << "the service was never asked";
  const ChildOutput ended = serve->stop(SIGTERM);
  const bool answeredFirst = *answered;
  *released = true;
  serve.reset();
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_FALSE(answeredFirst);
  EXPECT_THAT(ended.err, HasSubstr("received SIGTERM, stopping"));
  // Given up, not abandoned: the fetch ends as interrupted before the process does.
  EXPECT_THAT(ended.err, HasSubstr("fetching board 4711 (2021) failed: interrupted"));
  EXPECT_THAT(ended.err, Not(HasSubstr(kServeSession)));
}

TEST_F(KestryServe, ManyViewersMakeOneRequestToTheService) {
  start();
  auto http = client();
  for (int i = 0; i < 300; ++i) {
    for (const char* path : {"/", "/board.json", "/day/1", "/day/1.json", "/timeline.json",
                             "/member/100", "/member/101.json", "/recent.json"}) {
      const httplib::Result answer = http->Get(path);
      ASSERT_TRUE(answer);
      ASSERT_EQ(answer->status, 200) << path;
    }
  }
  EXPECT_EQ(service.requests().size(), 1U);
  // A second process on the same cache sends nothing either.
  ChildProcess show(KESTRY_LOOPBACK_PATH,
                    {"--board", "4711", "--year", "2021", "show", "--format", "json"},
                    serve->environment());
  const ChildOutput shown = show.wait();
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(service.requests().size(), 1U);

  // /board.json is the document kestry show prints, and /day/D.json that of show --day D.
  const httplib::Result board = http->Get("/board.json");
  ASSERT_TRUE(board);
  EXPECT_EQ(boost::json::parse(board->body), boost::json::parse(shown.out));
  for (const char* day : {"1", "3", "25"}) {
    ChildProcess showDay(
        KESTRY_LOOPBACK_PATH,
        {"--board", "4711", "--year", "2021", "show", "--day", day, "--format", "json"},
        serve->environment());
    const ChildOutput dayShown = showDay.wait();
    EXPECT_EQ(dayShown.status, 0) << dayShown.err;
    const httplib::Result dayJson = http->Get(std::string("/day/") + day + ".json");
    ASSERT_TRUE(dayJson);
    EXPECT_EQ(boost::json::parse(dayJson->body), boost::json::parse(dayShown.out)) << day;
  }
  EXPECT_EQ(service.requests().size(), 1U);
}

TEST_F(KestryServe, NamesAreTextWhereverTheyLand) {
  start();
  auto http = client();
  const httplib::Result page = http->Get("/");
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, HasSubstr("&lt;img src=x onerror=alert(1)&gt;"));
  EXPECT_THAT(page->body, HasSubstr("&lt;/script&gt;&lt;script&gt;window.pwned=1&lt;/script&gt;"));
  EXPECT_THAT(page->body, HasSubstr("{{name}}"));
  EXPECT_THAT(page->body, HasSubstr("Grace &amp; &quot;Co&quot; &apos;x&apos;"));
  EXPECT_THAT(page->body, Not(HasSubstr("<img src=x")));
  EXPECT_THAT(page->body, Not(HasSubstr("<script>window")));
  EXPECT_THAT(page->body, Not(HasSubstr("<script>\n")));  // no inline script at all
  EXPECT_THAT(page->body, Not(HasSubstr("style=")));
  EXPECT_THAT(page->body, Not(HasSubstr("http://")));  // no outside host
  EXPECT_THAT(page->body, Not(HasSubstr("https://")));
  // On a member's page too, where the name is the title.
  for (const char* path : {"/member/101", "/member/102"}) {
    const httplib::Result member = http->Get(path);
    ASSERT_TRUE(member) << path;
    EXPECT_THAT(member->body, Not(HasSubstr("<img src=x")));
    EXPECT_THAT(member->body, Not(HasSubstr("<script>window")));
  }
  EXPECT_THAT(http->Get("/member/101")->body,
              HasSubstr("<h2 id=\"member-title\">&lt;img src=x onerror=alert(1)&gt;</h2>"));

  for (const char* path : {"/board.json", "/timeline.json", "/day/1.json", "/status.json",
                           "/ranks.json", "/recent.json", "/member/101.json", "/member/102.json"}) {
    const httplib::Result json = http->Get(path);
    ASSERT_TRUE(json) << path;
    EXPECT_THAT(json->body, Not(HasSubstr("<"))) << path;
    EXPECT_THAT(json->body, Not(HasSubstr(">"))) << path;
    EXPECT_THAT(json->body, Not(HasSubstr("&"))) << path;
  }
  const httplib::Result board = http->Get("/board.json");
  EXPECT_THAT(board->body, HasSubstr("\\u003cimg src=x onerror=alert(1)\\u003e"));
  EXPECT_EQ(boost::json::parse(board->body).at("members").at(1).at("name").as_string(),
            "<img src=x onerror=alert(1)>");
}

TEST_F(KestryServe, LineSeparatorsAreEscapedInJson) {
  start({}, {}, boardWithMembers({"line\xe2\x80\xa8sep\xe2\x80\xa9par"}));
  const httplib::Result board = client()->Get("/board.json");
  ASSERT_TRUE(board);
  EXPECT_THAT(board->body, HasSubstr("line\\u2028sep\\u2029par"));
  EXPECT_EQ(boost::json::parse(board->body).at("members").at(0).at("name").as_string(),
            "line\xe2\x80\xa8sep\xe2\x80\xa9par");
}

// A star claimed at an instant past what the chart can place (and past what milliseconds hold
// in 64 bits): left out of the timeline, the others kept.
TEST_F(KestryServe, TimelineLeavesOutWhatTheChartCannotDraw) {
  boost::json::value board = boost::json::parse(boardWithMembers({"Ada", "Grace"}));
  auto& days = board.at("members").at("100").at("completion_day_level").as_object();
  days["1"].as_object()["2"].as_object()["get_star_ts"] = 9'300'000'000'000'000;
  days["2"].as_object()["2"].as_object()["get_star_ts"] = 10'000'000'000'000;
  start({}, {}, boost::json::serialize(board));
  const httplib::Result timeline = client()->Get("/timeline.json");
  ASSERT_TRUE(timeline);
  ASSERT_EQ(timeline->status, 200);
  const boost::json::value parsed = boost::json::parse(timeline->body);
  for (const auto& member : parsed.at("members").as_array()) {
    const auto& points = member.at("points").as_array();
    // Ada has two days of two stars, two of them out of reach; Grace one day.
    EXPECT_EQ(points.size(), 2U) << member.at("id");
    for (const auto& point : points) {
      const std::int64_t x = point.at("x").as_int64();
      EXPECT_LE(x, 8'640'000'000'000'000);
      EXPECT_GE(x, -8'640'000'000'000'000);
    }
  }
}

// How many times `part` occurs in `text`.
std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The JSON document at `path`, or null when it is not answered 200.
boost::json::value jsonAt(httplib::Client& http, const std::string& path) {
  const httplib::Result answer = http.Get(path);
  if (!answer || answer->status != 200) return nullptr;
  return boost::json::parse(answer->body);
}

// What `kestry show` prints as JSON with `more` arguments, beside the server, on its cache.
boost::json::value shown(const ServeProcess& serve, std::vector<std::string> more) {
  std::vector<std::string> args = {"--board", "4711", "--year", "2021", "show", "--format", "json"};
  args.insert(args.end(), more.begin(), more.end());
  ChildProcess show(KESTRY_LOOPBACK_PATH, args, serve.environment());
  const ChildOutput out = show.wait();
  EXPECT_EQ(out.status, 0) << out.err;
  return out.status == 0 ? boost::json::parse(out.out) : boost::json::value(nullptr);
}

// Each member's page agrees with the day standings on every one of their days: each part's
// time, place and points, the delta and the day's points.
TEST_F(KestryServe, MemberPagesAgreeWithTheDays) {
  start();
  auto http = client();
  const boost::json::value board = jsonAt(*http, "/board.json");
  for (const auto& ranked : board.at("members").as_array()) {
    const std::string key(ranked.at("key").as_string());
    const boost::json::value member = jsonAt(*http, "/member/" + key + ".json");
    ASSERT_TRUE(member.is_object()) << key;
    EXPECT_EQ(member.at("rank"), ranked.at("rank")) << key;
    EXPECT_EQ(member.at("rank_change"), ranked.at("rank_change")) << key;
    EXPECT_EQ(member.at("local_score"), ranked.at("local_score")) << key;
    EXPECT_EQ(member.at("name"), ranked.at("name")) << key;
    EXPECT_EQ(member.at("days").as_array().size(), ranked.at("days").as_object().size()) << key;
    for (const auto& day : member.at("days").as_array()) {
      const boost::json::value standings =
          jsonAt(*http, "/day/" + std::to_string(day.at("day").as_int64()) + ".json");
      const boost::json::value* entry = nullptr;
      for (const auto& row : standings.at("members").as_array()) {
        if (row.at("key").as_string() == key) entry = &row;
      }
      ASSERT_NE(entry, nullptr) << key << " day " << day.at("day");
      for (const char* field : {"part1", "part2", "delta", "points"}) {
        EXPECT_EQ(day.at(field), entry->at(field)) << key << " day " << day.at("day") << field;
      }
      EXPECT_EQ(day.at("opens_at"), standings.at("opens_at"));
    }
  }
}

// A board whose ranks change from day to day: the rank after each day's first 24 hours is the
// board `kestry show --at` shows then; the latest stars come newest first; today's points are
// those of the stars since day 25 opened.
TEST_F(KestryServe, RanksTodayAndTheLatestStarsFollowTheStars) {
  constexpr std::int64_t kDay1 = 1638334800;  // 2021-12-01T05:00:00Z
  const auto at = [](std::int64_t day, std::int64_t after) {
    return kDay1 + (day - 1) * 86400 + after;
  };
  // Who, which day, how long after its opening for each part (0: not earned).
  struct Earned {
    std::string key;
    std::int64_t day;
    std::int64_t first;
    std::int64_t second;
  };
  const std::vector<Earned> stars = {
      {"100", 1, 100, 200}, {"101", 1, 300, 400}, {"101", 2, 100, 150}, {"102", 2, 200, 250},
      {"100", 2, 5000, 0},  {"102", 3, 100, 200}, {"101", 3, 300, 0},   {"102", 25, 60, 0}};
  boost::json::object members;
  const std::vector<std::pair<std::string, std::string>> who = {
      {"100", "Ada"}, {"101", "Grace"}, {"102", "Edsger"}};
  for (const auto& [key, name] : who) {
    members[key] = {{"id", std::stoll(key)},
                    {"name", name},
                    {"stars", 0},
                    {"local_score", 0},
                    {"global_score", 0},
                    {"last_star_ts", 0},
                    {"completion_day_level", boost::json::object()}};
  }
  std::int64_t index = 0;
  for (const Earned& star : stars) {
    auto& member = members.at(star.key).as_object();
    boost::json::object parts = {
        {"1", {{"get_star_ts", at(star.day, star.first)}, {"star_index", ++index}}}};
    if (star.second != 0) {
      parts["2"] = {{"get_star_ts", at(star.day, star.second)}, {"star_index", ++index}};
    }
    member["stars"] = member.at("stars").as_int64() + static_cast<std::int64_t>(parts.size());
    member["completion_day_level"].as_object()[std::to_string(star.day)] = std::move(parts);
  }
  start({}, {},
        boost::json::serialize(boost::json::object{
            {"owner_id", 100}, {"event", "2021"}, {"members", std::move(members)}}));
  auto http = client();

  const boost::json::value ranks = jsonAt(*http, "/ranks.json");
  const auto& checkpoints = ranks.at("checkpoints").as_array();
  ASSERT_EQ(checkpoints.size(), 25U);
  const auto rankOf = [&ranks](const std::string& key, std::size_t checkpoint) {
    for (const auto& member : ranks.at("members").as_array()) {
      if (member.at("key").as_string() == key) {
        return member.at("points").as_array().at(checkpoint).at("y").as_int64();
      }
    }
    return std::int64_t{0};
  };
  // After day 1 Ada leads; after day 3 Grace; after day 25 Edsger.
  const std::vector<std::pair<std::size_t, std::vector<std::int64_t>>> expected = {
      {0, {1, 2, 3}}, {1, {2, 1, 3}}, {2, {3, 1, 2}}, {24, {3, 2, 1}}};
  for (const auto& [checkpoint, order] : expected) {
    const std::string when(checkpoints.at(checkpoint).at("at").as_string());
    EXPECT_EQ(checkpoints.at(checkpoint).at("day"), checkpoint + 1);
    const boost::json::value then = shown(*serve, {"--at", when});
    for (const auto& member : then.at("members").as_array()) {
      const std::string key(member.at("key").as_string());
      EXPECT_EQ(rankOf(key, checkpoint), member.at("rank").as_int64()) << key << " at " << when;
    }
    for (std::size_t i = 0; i < who.size(); ++i) {
      EXPECT_EQ(rankOf(who[i].first, checkpoint), order[i]) << who[i].first << " at " << when;
    }
  }
  EXPECT_EQ(checkpoints.at(0).at("at"), "2021-12-02T05:00:00Z");

  const boost::json::value recent = jsonAt(*http, "/recent.json");
  EXPECT_EQ(recent.at("since"), "2021-12-25T05:00:00Z");
  EXPECT_EQ(recent.at("day"), 25);
  const auto& latest = recent.at("stars").as_array();
  ASSERT_EQ(latest.size(), 13U);  // every star, fewer than twenty
  const std::vector<std::string> order = {"102/25/1", "101/3/1", "102/3/2", "102/3/1", "100/2/1",
                                          "102/2/2",  "102/2/1", "101/2/2", "101/2/1", "101/1/2",
                                          "101/1/1",  "100/1/2", "100/1/1"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& star = latest.at(i);
    EXPECT_EQ(std::string(star.at("key").as_string()) + "/" +
                  std::to_string(star.at("day").as_int64()) + "/" +
                  std::to_string(star.at("part").as_int64()),
              order[i])
        << i;
  }
  EXPECT_EQ(latest.at(0).at("position"), 1);
  EXPECT_EQ(latest.at(0).at("points"), 3);
  EXPECT_EQ(latest.at(0).at("elapsed"), 60);
  EXPECT_EQ(latest.at(0).at("name"), "Edsger");
  EXPECT_EQ(latest.at(4).at("position"), 3);  // Ada, third on day 2, long after
  for (const auto& today : recent.at("today").as_array()) {
    EXPECT_EQ(today.at("points"), today.at("key") == "102" ? 3 : 0) << today.at("key");
  }
  // The page without its script says the same.
  const httplib::Result page = http->Get("/");
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, HasSubstr("<td class=\"num today gained\">3</td>"));
  EXPECT_EQ(occurrences(page->body, "<td class=\"num today\">0</td>"), 2U);
  EXPECT_THAT(page->body,
              HasSubstr("<tr data-key=\"102\" data-star=\"25/1\"><td class=\"when\">"
                        "<time class=\"ago\" datetime=\"2021-12-25T05:01:00Z\">Dec 25, "
                        "05:01 UTC</time></td><td class=\"name\"><a href=\"/member/102\">"
                        "Edsger</a></td><td class=\"num\">25</td><td class=\"num\">1</td>"
                        "<td class=\"num\">1st</td><td class=\"num\">0:01:00</td></tr>"));
  EXPECT_THAT(page->body, HasSubstr("Today: points since day 25 opened."));
}

// A board past the number of members whose documents are kept: every member's are made when
// asked for, those made first give way, and made again they are the same bytes with the same
// tag, so a viewer's copy stays good.
TEST_F(KestryServe, MemberDocumentsPastWhatIsKeptAreMadeAgainAlike) {
  std::vector<std::string> names;
  names.reserve(300);
  for (int i = 0; i < 300; ++i) names.push_back("Member " + std::to_string(i));
  start({}, {}, boardWithMembers(names));
  auto http = client();
  std::vector<std::pair<std::string, std::string>> first;  // body and tag of each
  for (int i = 0; i < 300; ++i) {
    const std::string key = std::to_string(100 + i);
    const httplib::Result answer = http->Get("/member/" + key + ".json");
    ASSERT_TRUE(answer) << key;
    ASSERT_EQ(answer->status, 200) << key;
    EXPECT_EQ(boost::json::parse(answer->body).at("key").as_string(), key);
    first.emplace_back(answer->body, answer->get_header_value("ETag"));
  }
  for (int i : {0, 1, 150, 299}) {
    const std::string path = "/member/" + std::to_string(100 + i) + ".json";
    const httplib::Result again = http->Get(path);
    ASSERT_TRUE(again) << path;
    EXPECT_TRUE(again->body == first.at(static_cast<std::size_t>(i)).first) << path;
    EXPECT_EQ(again->get_header_value("ETag"), first.at(static_cast<std::size_t>(i)).second);
    const httplib::Result unchanged =
        http->Get(path, {{"If-None-Match", first.at(static_cast<std::size_t>(i)).second}});
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->status, 304) << path;
    const httplib::Result page = http->Get("/member/" + std::to_string(100 + i));
    ASSERT_TRUE(page);
    EXPECT_THAT(page->body,
                HasSubstr("<h2 id=\"member-title\">Member " + std::to_string(i) + "</h2>"));
  }
  EXPECT_EQ(service.requests().size(), 1U);
}

boost::json::object statusOf(httplib::Client& http) {
  const httplib::Result answer = http.Get("/status.json");
  if (!answer || answer->status != 200) return {};
  return boost::json::parse(answer->body).as_object();
}

// What an open page polls besides the board: the times it shows, and no failure.
TEST_F(KestryServe, StatusTellsTheFetchTimes) {
  start();
  auto http = client();
  const boost::json::object status = statusOf(*http);
  ASSERT_EQ(status.size(), 6U);
  const std::string rfc3339 = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";
  EXPECT_THAT(std::string(status.at("fetched_at").as_string()), testing::MatchesRegex(rfc3339));
  EXPECT_THAT(std::string(status.at("next_fetch_at").as_string()), testing::MatchesRegex(rfc3339));
  EXPECT_LT(status.at("fetched_at").as_string(), status.at("next_fetch_at").as_string());
  EXPECT_TRUE(status.at("failure").is_null());
  // The event of 2021 is over: its 25 days have all opened.
  EXPECT_EQ(status.at("latest_day"), 25);
  EXPECT_EQ(status.at("days"), 25);
  EXPECT_TRUE(status.at("days_to_come").as_array().empty());
  const httplib::Result board = http->Get("/board.json");
  ASSERT_TRUE(board);
  EXPECT_EQ(status.at("fetched_at"), boost::json::parse(board->body).at("fetched_at"));
}

// A failed fetch keeps the board and says so, on the page and in /status.json, which an open
// page polls; before any board, the page says why.
// A refused session, with the step that mends it, in the banner and the status.
const std::string kRefused =
    "Invalid Session Cookie (copy the session cookie again from a logged-in browser into the "
    "session file)";

TEST_F(KestryServe, FailuresShowAsABanner) {
  start({}, {"KESTRY_TEST_SERVE_STEP=1"});
  service.serve(kServeBoardPath, Reply::html("<html>login</html>"));
  auto http = client();
  ASSERT_TRUE(http->Get("/"));  // due at once with the stepped clock: this asks for a fetch
  ASSERT_TRUE(serve->waitForLog("fetching board 4711 (2021) failed: Invalid Session Cookie"));
  const httplib::Result page = http->Get("/");
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, HasSubstr("could not refresh: " + kRefused));
  EXPECT_THAT(page->body, HasSubstr("Ada"));
  const httplib::Result board = http->Get("/board.json");
  ASSERT_TRUE(board);
  EXPECT_EQ(board->status, 200);

  const boost::json::object status = statusOf(*http);
  ASSERT_TRUE(status.contains("failure"));
  EXPECT_EQ(std::string(status.at("failure").as_string()), kRefused);
  // The board kept is the one fetched before.
  EXPECT_EQ(status.at("fetched_at"), boost::json::parse(board->body).at("fetched_at"));
}

TEST_F(KestryServe, BeforeAnyBoardThePageSaysWhy) {
  service.serve(kServeBoardPath, Reply::html("<html>log in</html>"));
  serve = std::make_unique<ServeProcess>(KESTRY_LOOPBACK_PATH, service, std::vector<std::string>{},
                                         std::vector<std::string>{});
  ASSERT_TRUE(serve->waitForLog("fetching board 4711 (2021) failed: Invalid Session Cookie"));
  auto http = client();
  const httplib::Result page = http->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("No board yet: " + kRefused));
  const httplib::Result board = http->Get("/board.json");
  ASSERT_TRUE(board);
  EXPECT_EQ(board->status, 503);
  EXPECT_THAT(board->body, StartsWith("no board yet: "));
  expectCommonHeaders(board, "503");
  const boost::json::object status = statusOf(*http);
  ASSERT_TRUE(status.contains("fetched_at"));
  EXPECT_TRUE(status.at("fetched_at").is_null());
  EXPECT_EQ(std::string(status.at("failure").as_string()), kRefused);
}

TEST_F(KestryServe, LogsNoRequestsUnlessAsked) {
  start({"--access-log"});
  ASSERT_TRUE(client()->Get("/day/4"));
  EXPECT_TRUE(serve->waitForLog("GET /day/4 200 "));
}

// The event of 2026 on December 5 at 10:00 UTC, the command's clock moved there: twelve days,
// five of them opened. Only those twelve have pages, links and documents; the seven to come
// say when they open, and none counts its members as having missed it.
TEST_F(KestryServe, TheEventOf2026HasTwelveDaysOfWhichFiveHaveOpened) {
  constexpr std::int64_t kDec5AtTen = 1796464800;
  startIn2026(kDec5AtTen);
  const auto http = client();

  const httplib::Result page = http->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(occurrences(page->body, "<li><a href=\"/day/"), 12U);
  EXPECT_EQ(occurrences(page->body, " class=\"not-opened\" title=\"opens Dec "), 7U);
  EXPECT_THAT(page->body,
              HasSubstr("<a href=\"/day/12\" class=\"not-opened\" title=\"opens Dec 12, "
                        "05:00 UTC\">12</a>"));
  EXPECT_THAT(page->body, HasSubstr("id=\"next-opening\">Day 6 opens <time "
                                    "datetime=\"2026-12-06T05:00:00Z\">Dec 6, 05:00 UTC</time>"));
  EXPECT_THAT(page->body, HasSubstr("<h2 id=\"day-title\">Day 5, opened"));

  for (const char* path : {"/day/13", "/day/13.json", "/day/25", "/day/25.json"}) {
    const httplib::Result missing = http->Get(path);
    ASSERT_TRUE(missing) << path;
    EXPECT_EQ(missing->status, 404) << path;
  }
  const httplib::Result notYet = http->Get("/day/12");
  ASSERT_TRUE(notYet);
  EXPECT_EQ(notYet->status, 200);
  EXPECT_THAT(notYet->body,
              HasSubstr("<h2 id=\"day-title\">Day 12, opens <time "
                        "datetime=\"2026-12-12T05:00:00Z\">Dec 12, 05:00 UTC</time>"));
  EXPECT_THAT(notYet->body, HasSubstr("This day has not opened yet."));
  EXPECT_THAT(notYet->body, Not(HasSubstr("no star this day")));
  EXPECT_THAT(notYet->body, Not(HasSubstr("id=\"day-12\"")));  // no table of nobody
  const httplib::Result opened = http->Get("/day/5");
  ASSERT_TRUE(opened);
  EXPECT_THAT(opened->body, HasSubstr("members have no star this day."));

  const httplib::Result dayJson = http->Get("/day/12.json");
  ASSERT_TRUE(dayJson);
  EXPECT_EQ(dayJson->status, 200);
  EXPECT_EQ(boost::json::parse(dayJson->body).at("opens_at"), "2026-12-12T05:00:00Z");
  const httplib::Result board = http->Get("/board.json");
  ASSERT_TRUE(board);
  EXPECT_EQ(boost::json::parse(board->body).at("days"), 12);

  // What an open page learns the days from: the server's calendar, not the browser's clock.
  const boost::json::object status = statusOf(*http);
  EXPECT_EQ(status.at("latest_day"), 5);
  EXPECT_EQ(status.at("days"), 12);
  const boost::json::array& toCome = status.at("days_to_come").as_array();
  ASSERT_EQ(toCome.size(), 7U);
  EXPECT_EQ(toCome.front().at("day"), 6);
  EXPECT_EQ(toCome.at(2), boost::json::parse(R"({"day": 8, "opens_at": "2026-12-08T05:00:00Z",
                                                 "opens_text": "Dec 8, 05:00 UTC"})"));
  EXPECT_EQ(toCome.back().at("day"), 12);
}

// The clock of a running kestry serve moved past day 6's opening, within the 15 minutes of its
// fetch: the next request waits for the pages of the day that opened, each page and status
// with new tags in both encodings, and the service is not asked again.
TEST_F(KestryServe, ADayThatOpensIsShownWithoutAFetch) {
  constexpr std::int64_t kDec6 = 1796533200;  // 2026-12-06T05:00:00Z
  startIn2026(kDec6 - 120);
  const auto http = client();
  http->set_decompress(false);
  const std::vector<std::string> changing = {"/", "/day/6", "/status.json"};
  const auto tags = [&http, &changing] {
    std::vector<std::string> seen;
    for (const std::string& path : changing) {
      for (const char* encoding : {"identity", "gzip"}) {
        const httplib::Result answer = http->Get(path, {{"Accept-Encoding", encoding}});
        seen.push_back(answer ? answer->get_header_value("ETag") : std::string("none"));
      }
    }
    return seen;
  };
  const std::vector<std::string> before = tags();
  const httplib::Result notYet = http->Get("/day/6");
  ASSERT_TRUE(notYet);
  EXPECT_THAT(notYet->body, HasSubstr("This day has not opened yet."));
  ASSERT_EQ(statusOf(*http).at("latest_day"), 5);

  serve->moveClock(std::chrono::minutes(3));
  // The move comes as a signal does: soon, not at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool moved = false;
  while (!moved && std::chrono::steady_clock::now() < deadline) {
    moved = statusOf(*http).at("latest_day") == 6;
  }
  ASSERT_TRUE(moved);
  EXPECT_EQ(statusOf(*http).at("days_to_come").as_array().front().at("day"), 7);

  const httplib::Result opened = http->Get("/day/6");
  ASSERT_TRUE(opened);
  EXPECT_THAT(opened->body, HasSubstr("<h2 id=\"day-title\">Day 6, opened <time"));
  EXPECT_THAT(opened->body, HasSubstr("5 members have no star this day."));
  const httplib::Result page = http->Get("/");
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, HasSubstr("id=\"next-opening\">Day 7 opens "));
  EXPECT_THAT(page->body, HasSubstr("<h2 id=\"day-title\">Day 6, opened"));
  const std::vector<std::string> after = tags();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    const std::string what = changing.at(i / 2) + (i % 2 == 0 ? "" : " gzip");
    EXPECT_NE(after.at(i), before.at(i)) << what;
    EXPECT_EQ(http->Get(changing.at(i / 2), {{"If-None-Match", before.at(i)},
                                             {"Accept-Encoding", i % 2 == 0 ? "identity" : "gzip"}})
                  ->status,
              200)
        << what;
  }
  EXPECT_EQ(service.requests().size(), 1U);
}

// --title and --screen hold for every page, a title as the text it is.
TEST_F(KestryServe, TitleAndScreenAreThoseOfEveryPage) {
  start({"--title", "<b>Team</b> & \"co\"", "--screen", "tv"});
  auto http = client();
  for (const char* path : {"/", "/day/3", "/member/100"}) {
    const httplib::Result page = http->Get(path);
    ASSERT_TRUE(page) << path;
    EXPECT_THAT(page->body,
                HasSubstr("<title>&lt;b&gt;Team&lt;/b&gt; &amp; &quot;co&quot;</title>"))
        << path;
    EXPECT_THAT(page->body, HasSubstr("<html lang=\"en\" data-screen=\"tv\">")) << path;
    EXPECT_THAT(page->body, Not(HasSubstr("<b>Team"))) << path;
  }
}

TEST_F(KestryServe, TheTitleIsTheBoardsAndTheScreenTheViewersUnlessSet) {
  start();
  const httplib::Result page = client()->Get("/");
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, HasSubstr("<title>Board 4711 · 2021</title>"));
  EXPECT_THAT(page->body, HasSubstr("<html lang=\"en\">"));
}

TEST(KestryServeUsage, HelpListsTheOptionsAndFitsAScreen) {
  ChildProcess child(KESTRY_LOOPBACK_PATH, {"serve", "--help"},
                     kestry::testing::cleanEnvironment(
                         {"KESTRY_TEST_ORIGIN=https://board.test:1", "KESTRY_TEST_RESOLVE="}));
  const ChildOutput result = child.wait();
  EXPECT_EQ(result.status, 0);
  for (const char* option :
       {"--listen", "--allow-host", "--access-log", "--screen", "--title", "--board"}) {
    EXPECT_THAT(result.out, HasSubstr(option));
  }
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 90U) << line;
}

struct ListenCase {
  const char* name;
  std::string listen;
  std::string error;
};

TEST(KestryServeUsage, BadAddressesAndBusyPortsExitTwo) {
  TestServer service;
  // A port that is taken: the test service's own.
  const std::string busy = "127.0.0.1:" + std::to_string(service.port());
  const std::vector<ListenCase> cases = {
      {"NoPort", "127.0.0.1", "kestry: --listen 127.0.0.1: expected ADDR:PORT or :PORT\n"},
      {"Name", "board.example.org:8080",
       "kestry: --listen board.example.org:8080: not a numeric address (IPv6 goes in "
       "brackets)\n"},
      {"BareIpv6", "::1:8080",
       "kestry: --listen ::1:8080: not a numeric address (IPv6 goes in brackets)\n"},
      {"PortTooLarge", "127.0.0.1:65536",
       "kestry: --listen 127.0.0.1:65536: the port must be a number from 0 to 65535\n"},
      {"PortNotANumber", "[::1]:http",
       "kestry: --listen [::1]:http: the port must be a number from 0 to 65535\n"},
      {"Busy", busy,
       "kestry: cannot listen on " + busy +
           ": Address already in use; --listen 127.0.0.1:0 takes any free port\n"},
      {"BusyByName", "localhost:" + std::to_string(service.port()),
       "kestry: cannot listen on localhost:" + std::to_string(service.port()) +
           ": Address already in use; --listen 127.0.0.1:0 takes any free port\n"},
  };
  // A home of its own: a run that gets as far as the cache makes its directory there.
  const kestry::testing::TemporaryDirectory home("serve-listen");
  for (const ListenCase& c : cases) {
    ChildProcess child(
        KESTRY_LOOPBACK_PATH, {"--board", "4711", "--year", "2021", "serve", "--listen", c.listen},
        kestry::testing::cleanEnvironment({std::string("KESTRY_SESSION=") + kServeSession,
                                           "KESTRY_TEST_ORIGIN=" + service.origin(),
                                           "KESTRY_TEST_RESOLVE=", "HOME=" + home.path().string(),
                                           "XDG_CACHE_HOME=" + home.path().string()}));
    const ChildOutput result = child.wait();
    EXPECT_EQ(result.status, 2) << c.name;
    EXPECT_EQ(result.err, c.error) << c.name;
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST(KestryServeUsage, AScreenOtherThanAutoOrTvExitsTwo) {
  ChildProcess child(KESTRY_LOOPBACK_PATH,
                     {"--board", "4711", "--year", "2021", "serve", "--screen", "wall"},
                     kestry::testing::cleanEnvironment(
                         {std::string("KESTRY_SESSION=") + kServeSession,
                          "KESTRY_TEST_ORIGIN=https://board.test:1", "KESTRY_TEST_RESOLVE="}));
  const ChildOutput result = child.wait();
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "kestry: --screen: wall not in {auto,tv}\n");
}

// localhost is loopback's own name: listened on as 127.0.0.1, without the warning for other
// networks.
TEST(KestryServeUsage, LocalhostIsLoopback) {
  TestServer service;
  service.serve(kServeBoardPath, Reply::json(boardWithMembers({"Ada"})));
  const kestry::testing::TemporaryDirectory home("serve-localhost");
  ChildProcess child(
      KESTRY_LOOPBACK_PATH,
      {"--board", "4711", "--year", "2021", "serve", "--listen", "localhost:0"},
      kestry::testing::cleanEnvironment({std::string("KESTRY_SESSION=") + kServeSession,
                                         "KESTRY_TEST_ORIGIN=" + service.origin(),
                                         "KESTRY_TEST_RESOLVE=", "HOME=" + home.path().string(),
                                         "XDG_CACHE_HOME=" + home.path().string()}));
  EXPECT_TRUE(child.waitForStderr("serving board 4711 (2021) on http://127.0.0.1:"));
  ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
  const ChildOutput ended = child.wait();
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_THAT(ended.err, Not(HasSubstr("warning")));
}

}  // namespace
