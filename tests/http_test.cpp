// The HTTP layer against a real TLS server on loopback: what goes on the wire, redirects and the
// cookie, certificates, and bodies that arrive compressed, slowly, broken or not at all.

#include "http.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_config.h"
#include "support/certs.h"
#include "support/connect_proxy.h"
#include "support/messages.h"
#include "support/moved_clock.h"
#include "support/refusing_port.h"
#include "support/test_route.h"
#include "support/test_server.h"
#include "support/wait_for.h"

namespace kestry::http {
namespace {

using ::kestry::testing::CertificateAuthority;
using ::kestry::testing::ConnectProxy;
using ::kestry::testing::kServerNames;
using ::kestry::testing::kTooLargeMessage;
using ::kestry::testing::kUnknownIssuerMessage;
using ::kestry::testing::MovedClock;
using ::kestry::testing::RefusingPort;
using ::kestry::testing::Reply;
using ::kestry::testing::ScopedTestRoute;
using ::kestry::testing::SeenRequest;
using ::kestry::testing::TestServer;
using ::kestry::testing::waitFor;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kSession = "53cr3t-5e55i0n-c0ffee";

std::string sessionCookie() { return "session=" + std::string(kSession); }

// A failure says something, in one line, and never carries the session.
void expectCleanFailure(const Result<Answer>& result) {
  ASSERT_FALSE(result.has_value()) << "unexpected body: " << result->body;
  const std::string& message = result.error().message;
  EXPECT_FALSE(message.empty());
  EXPECT_THAT(message, Not(HasSubstr("\n")));
  EXPECT_THAT(message, Not(HasSubstr("\r")));
  EXPECT_THAT(message, Not(HasSubstr(std::string(kSession))));
}

// A body of some size, so that it arrives in many pieces.
std::string largeBody() {
  std::string body = R"({"members":{)";
  for (int i = 0; i < 5000; ++i) {
    body += (i ? R"(,")" : R"(")") + std::to_string(i) + R"(":{"id":)" + std::to_string(i * 7919) +
            R"(,"name":"member )" + std::to_string(i) + R"("})";
  }
  return body + "}}";
}

// A TLS server for board.test and its kin, a second one for the same names under the same root
// on another port, and a plain http one.
class HttpGet : public ::testing::Test {
 protected:
  CertificateAuthority root;
  TestServer server{root.issue(kServerNames), root.pem()};
  TestServer second{root.issue(kServerNames), root.pem()};
  TestServer plain{TestServer::Scheme::Http};
  RefusingPort refusing;
  ScopedTestRoute route{server, {second.port(), plain.port(), refusing.port()}};

  [[nodiscard]] std::string url(std::string_view target,
                                std::string_view host = "board.test") const {
    return server.origin(host) + std::string(target);
  }
  // The request the two servers saw for `target`; fails the test unless there is exactly one.
  [[nodiscard]] SeenRequest seenFor(const std::string& target) const {
    std::vector<SeenRequest> found;
    for (const TestServer* s : {&server, &second, &plain}) {
      for (SeenRequest& seen : s->requests()) {
        if (seen.target == target) {
          found.push_back(std::move(seen));
        }
      }
    }
    EXPECT_EQ(found.size(), 1U) << "requests for " << target;
    return found.empty() ? SeenRequest{} : found.front();
  }
};

TEST_F(HttpGet, SendsOneGetWithTheCookieTheGzipOfferAndItsAgent) {
  server.serve("/2021/board.json", Reply::json("{}"));

  Result<Answer> body = get(url("/2021/board.json"), kSession);

  ASSERT_TRUE(body.has_value()) << body.error().message;
  EXPECT_EQ(body->body, "{}");
  std::vector<SeenRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].host, "board.test:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].target, "/2021/board.json");
  EXPECT_EQ(seen[0].cookie, sessionCookie());
  EXPECT_EQ(seen[0].acceptEncoding, "gzip");
  EXPECT_EQ(seen[0].userAgent, std::string("kestry/") + build::kVersion);
}

TEST_F(HttpGet, KeepsNoCookieTheServerSets) {
  Reply first = Reply::redirect(302, "/second");
  first.headers.emplace_back("Set-Cookie", "tracker=1; Path=/");
  server.serve("/first", first);
  server.serve("/second", Reply::json("{}"));

  ASSERT_TRUE(get(url("/first"), kSession).has_value());

  EXPECT_EQ(seenFor("/second").cookie, sessionCookie());
}

// The status of the final answer does not fail the exchange: its body and status are what the
// caller gets. Only the five redirect statuses, with a Location, lead elsewhere.
TEST_F(HttpGet, UsesTheBodyOfAnyFinalAnswer) {
  struct Case {
    int status;
    bool withLocation;
  };
  const Case cases[] = {{200, false}, {404, false}, {500, false},
                        {302, false}, {300, true},  {201, true}};
  server.serve("/elsewhere", Reply::json("{\"wrong\":true}"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string target = "/final/" + std::to_string(c.status);
    Reply reply = Reply::json("{\"status\":" + std::to_string(c.status) + "}", c.status);
    if (c.withLocation) {
      reply.headers.emplace_back("Location", "/elsewhere");
    }
    server.serve(target, reply);

    Result<Answer> body = get(url(target), kSession);

    ASSERT_TRUE(body.has_value()) << body.error().message;
    EXPECT_EQ(body->body, reply.body);
    EXPECT_EQ(body->status, c.status);
  }
  for (const SeenRequest& seen : server.requests()) {
    EXPECT_NE(seen.target, "/elsewhere");
  }
}

TEST_F(HttpGet, FollowsEachRedirectStatus) {
  server.serve("/board.json", Reply::json("{\"board\":1}"));
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    const std::string target = "/moved/" + std::to_string(status);
    server.serve(target, Reply::redirect(status, "/board.json"));

    Result<Answer> body = get(url(target), kSession);

    ASSERT_TRUE(body.has_value()) << body.error().message;
    EXPECT_EQ(body->body, "{\"board\":1}");
    EXPECT_EQ(body->status, 200);
    EXPECT_EQ(server.requests().back().target, "/board.json");
    EXPECT_EQ(server.requests().back().method, "GET");
  }
}

// Nine redirects are followed; the tenth redirect answer ends the exchange, with nothing more
// sent.
TEST_F(HttpGet, StopsAtTheTenthRedirect) {
  struct Case {
    int redirects;
    bool succeeds;
  };
  for (const Case& c : {Case{1, true}, Case{9, true}, Case{10, false}, Case{11, false}}) {
    SCOPED_TRACE(c.redirects);
    const std::string prefix = "/chain" + std::to_string(c.redirects) + "/";
    for (int hop = 0; hop < c.redirects; ++hop) {
      // Absolute and relative locations alternate.
      const std::string next = prefix + std::to_string(hop + 1);
      server.serve(prefix + std::to_string(hop),
                   Reply::redirect(302 + (hop % 2) * 5, hop % 2 ? next : url(next)));
    }
    server.serve(prefix + std::to_string(c.redirects), Reply::json("{\"end\":true}"));
    const std::size_t before = server.requests().size();

    Result<Answer> body = get(url(prefix + "0"), kSession);

    const std::size_t sent = server.requests().size() - before;
    if (c.succeeds) {
      ASSERT_TRUE(body.has_value()) << body.error().message;
      EXPECT_EQ(body->body, "{\"end\":true}");
      EXPECT_EQ(sent, static_cast<std::size_t>(c.redirects) + 1);
    } else {
      expectCleanFailure(body);
      EXPECT_EQ(body.error().message, "stopped after 10 redirects");
      EXPECT_EQ(body.error().Kind, ErrorKind::HttpAnswer);
      EXPECT_EQ(sent, 10U);
    }
  }
}

TEST_F(HttpGet, EndsARedirectLoop) {
  server.serve("/loop", Reply::redirect(302, "/loop"));

  Result<Answer> body = get(url("/loop"), kSession);

  expectCleanFailure(body);
  EXPECT_EQ(body.error().message, "stopped after 10 redirects");
  EXPECT_EQ(body.error().Kind, ErrorKind::HttpAnswer);
  EXPECT_EQ(server.requests().size(), 10U);
}

// Each hop decides for itself: the session goes only over https, and only to the host first
// asked or one of its subdomains, whatever the port. A name is compared as written: with a
// trailing dot it is another name, and a user name before "@" is no part of the host.
TEST_F(HttpGet, SendsTheCookieOnlyToTheHostAndItsSubdomainsOverHttps) {
  enum class Via { SamePort, OtherPort, PlainHttp };
  struct Hop {
    Via via;
    std::string host;
    bool getsCookie;
  };
  struct Case {
    std::string name;
    std::vector<Hop> hops;  // after the first request, to board.test, which always has it
  };
  const std::vector<Case> cases = {
      {"same host", {{Via::SamePort, "board.test", true}}},
      {"same host, another port", {{Via::OtherPort, "board.test", true}}},
      {"subdomain", {{Via::SamePort, "sub.board.test", true}}},
      {"subdomain written in capitals", {{Via::SamePort, "SUB.Board.TEST", true}}},
      {"other host", {{Via::SamePort, "other.test", false}}},
      {"other host, another port", {{Via::OtherPort, "other.test", false}}},
      {"name that merely ends alike", {{Via::SamePort, "evilboard.test", false}}},
      {"same host with a trailing dot", {{Via::SamePort, "board.test.", false}}},
      {"user name before the same host", {{Via::SamePort, "other.test@board.test", true}}},
      {"same host as a user name before another",
       {{Via::SamePort, "board.test@other.test", false}}},
      {"back after another host",
       {{Via::SamePort, "other.test", false}, {Via::SamePort, "board.test", true}}},
      {"plain http to the same host", {{Via::PlainHttp, "board.test", false}}},
      {"plain http to a subdomain", {{Via::PlainHttp, "sub.board.test", false}}},
  };
  auto serverFor = [&](Via via) -> TestServer& {
    return via == Via::PlainHttp ? plain : via == Via::OtherPort ? second : server;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = "/cookie/" + std::to_string(&c - cases.data()) + "/";
    for (std::size_t i = 0; i <= c.hops.size(); ++i) {
      const std::string target = prefix + std::to_string(i);
      TestServer& at = i > 0 ? serverFor(c.hops[i - 1].via) : server;
      if (i == c.hops.size()) {
        at.serve(target, Reply::json("{}"));
        continue;
      }
      const Hop& next = c.hops[i];
      at.serve(target, Reply::redirect(302, serverFor(next.via).origin(next.host) + prefix +
                                                std::to_string(i + 1)));
    }

    Result<Answer> body = get(url(prefix + "0"), kSession);

    ASSERT_TRUE(body.has_value()) << body.error().message;
    EXPECT_EQ(seenFor(prefix + "0").cookie, sessionCookie());
    for (std::size_t i = 0; i < c.hops.size(); ++i) {
      SCOPED_TRACE("hop to " + c.hops[i].host);
      SeenRequest seen = seenFor(prefix + std::to_string(i + 1));
      if (c.hops[i].getsCookie) {
        EXPECT_EQ(seen.cookie, sessionCookie());
      } else {
        EXPECT_EQ(seen.cookie, std::nullopt);
      }
    }
  }
}

// A redirect to a local file would hand out whatever the file holds.
TEST_F(HttpGet, RefusesRedirectsToOtherSchemes) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("kestry-http-test-" + std::to_string(getpid()));
  std::ofstream(file) << R"({"from":"file"})";
  const std::string port = std::to_string(server.port());
  const std::pair<std::string, std::string> cases[] = {
      {"file://" + file.string(), "file"},
      {"ftp://board.test:" + port + "/board.json", "ftp"},
      {"dict://board.test:" + port + "/d:board", "dict"},
  };
  for (const auto& [location, scheme] : cases) {
    SCOPED_TRACE(location);
    server.serve("/away", Reply::redirect(302, location));

    Result<Answer> body = get(url("/away"), kSession);

    expectCleanFailure(body);
    EXPECT_EQ(body.error().message,
              "Protocol \"" + scheme + "\" not supported or disabled in libcurl");
    EXPECT_EQ(body.error().Kind, ErrorKind::HttpAnswer);
  }
  std::filesystem::remove(file);
}

TEST_F(HttpGet, ReturnsBodiesWhateverWayTheyArrive) {
  const std::string body = largeBody();
  struct Case {
    std::string name;
    Reply reply;
  };
  const Case cases[] = {
      {"at once", Reply::json(body)},
      {"gzip-compressed", Reply::json(body).gzipped()},
      {"in slow pieces", Reply::json(body).deliveredAs(Reply::Delivery::Trickle)},
      {"compressed, in slow pieces",
       Reply::json(body).gzipped().deliveredAs(Reply::Delivery::Trickle)},
      {"empty", Reply::json("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.serve("/board.json", c.reply);

    Result<Answer> got = get(url("/board.json"), kSession);

    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->body, c.name == "empty" ? "" : body);
  }
}

// A connection that breaks off is the network's failure; a stream that does not inflate is the
// answer's.
TEST_F(HttpGet, FailsOnBodiesThatBreakOff) {
  struct Case {
    std::string name;
    Reply reply;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"connection closed halfway", Reply::json(largeBody()).deliveredAs(Reply::Delivery::CutShort),
       ErrorKind::Network},
      {"compressed, closed halfway",
       Reply::json(largeBody()).gzipped().deliveredAs(Reply::Delivery::CutShort),
       ErrorKind::Network},
      {"corrupt gzip stream", Reply::corruptGzip(), ErrorKind::HttpAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.serve("/board.json", c.reply);

    Result<Answer> body = get(url("/board.json"), kSession);

    expectCleanFailure(body);
    EXPECT_EQ(body.error().Kind, c.kind);
  }
}

// Where nothing listens, the exchange fails as the network's fault.
// Neither a port where nothing listens nor a name the test resolver does not know gets an
// answer; the name goes to no real resolver either.
TEST_F(HttpGet, FailsWhereNothingListensOrTheNameIsUnknown) {
  struct Case {
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {"https://board.test:" + std::to_string(refusing.port()) + "/board.json",
       "Failed to connect to board.test port " + std::to_string(refusing.port())},
      {"https://nowhere.test/board.json", "Could not resolve host: nowhere.test"},
      {"https://127.0.0.1:1/board.json", "Could not resolve host: 127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<Answer> body = get(c.url, kSession);

    expectCleanFailure(body);
    EXPECT_THAT(body.error().message, ::testing::StartsWith(c.message));
    EXPECT_EQ(body.error().Kind, ErrorKind::Network);
  }
}

// However the server sends it, no more than the limit is taken in: past it the exchange stops
// at once. An announced length past it is refused before the body is read: the answers below
// that announce one send no body at all, so waiting for it would end otherwise.
TEST_F(HttpGet, StopsAtTheBodyLimit) {
  constexpr std::uint64_t kLimit = kMaxBodyBytes;
  auto redirectAnnouncing = [](std::uint64_t bytes) {
    Reply reply = Reply::announcing(bytes);
    reply.status = 302;
    reply.headers.emplace_back("Location", "/elsewhere");
    return reply;
  };
  struct Case {
    std::string name;
    Reply reply;
    std::string message;
  };
  const Case cases[] = {
      {"chunked without end", Reply::endless(), kTooLargeMessage},
      {"gzip inflating to 16 GiB", Reply::inflatingTo(std::uint64_t{16} << 30), kTooLargeMessage},
      {"gzip inflating to one byte past", Reply::inflatingTo(kLimit + 1), kTooLargeMessage},
      {"length announced one byte past", Reply::announcing(kLimit + 1), kTooLargeMessage},
      {"length of 1 TiB announced", Reply::announcing(std::uint64_t{1} << 40), kTooLargeMessage},
      {"length announced at the limit, then nothing", Reply::announcing(kLimit),
       "transfer closed with " + std::to_string(kLimit) + " bytes remaining to read"},
      {"redirect announcing a length past it", redirectAnnouncing(kLimit + 1), kTooLargeMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.serve("/board.json", c.reply);

    Result<Answer> body = get(url("/board.json"), kSession);

    expectCleanFailure(body);
    EXPECT_EQ(body.error().message, c.message);
    EXPECT_EQ(body.error().Kind,
              c.message == kTooLargeMessage ? ErrorKind::TooLarge : ErrorKind::Network);
  }
}

// Whatever sizes the pieces come in, the buffer grows to the limit and not past it.
TEST_F(HttpGet, TakesABodyOfExactlyTheLimit) {
  for (const Reply& reply :
       {Reply::inflatingTo(kMaxBodyBytes), Reply::chunkedBlanks(kMaxBodyBytes)}) {
    SCOPED_TRACE(reply.headers.empty() ? "chunked" : "gzip");
    server.serve("/board.json", reply);

    Result<Answer> body = get(url("/board.json"), kSession);

    ASSERT_TRUE(body.has_value()) << body.error().message;
    EXPECT_EQ(body->body.size(), kMaxBodyBytes);
    EXPECT_EQ(body->body.find_first_not_of(' '), std::string::npos);
    EXPECT_LE(body->body.capacity(), kMaxBodyBytes);
  }
}

// Asked to stop while the server holds its answer back, the exchange ends at once instead of
// waiting for it; asked before it starts, it sends nothing.
TEST_F(HttpGet, EndsAtOnceWhenInterrupted) {
  // Shared with the server's thread, which may look at them once more after the test is over.
  const auto answering = std::make_shared<std::atomic<bool>>(false);
  const auto gaveUp = std::make_shared<std::atomic<bool>>(false);
  server.serve("/held.json", Reply::json("{}").heldWhile([answering, gaveUp] {
    *answering = true;
    waitFor(*gaveUp);
  }));
  std::atomic<int> polls{0};
  Limits limits;
  limits.interrupted = [&] {
    ++polls;
    return answering->load();
  };

  Result<Answer> held = get(url("/held.json"), kSession, limits);
  *gaveUp = true;

  expectCleanFailure(held);
  EXPECT_EQ(held.error().message, "interrupted");
  EXPECT_EQ(held.error().Kind, ErrorKind::Interrupted);
  EXPECT_GT(polls.load(), 0);
  EXPECT_EQ(server.requests().size(), 1U);

  limits.interrupted = [] { return true; };
  server.serve("/board.json", Reply::json("{}"));
  Result<Answer> before = get(url("/board.json"), kSession, limits);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().Kind, ErrorKind::Interrupted);
  EXPECT_EQ(server.requests().size(), 1U);
}

// Whether a server began to answer, whatever came of the exchange: the disk cache counts only
// the requests that were answered. An answer cut short, or too large, was begun; a refused
// connection, an unknown name, a refused certificate (through a proxy too, whose own answer to
// CONNECT is none of the service's) or an interruption before the answer was not.
TEST_F(HttpGet, SaysWhetherAServerBeganToAnswer) {
  const auto answering = std::make_shared<std::atomic<bool>>(false);
  const auto gaveUp = std::make_shared<std::atomic<bool>>(false);
  server.serve("/held.json", Reply::json("{}").heldWhile([answering, gaveUp] {
    *answering = true;
    waitFor(*gaveUp);
  }));
  server.serve("/missing.json", Reply::json("no", 404));
  server.serve("/cut.json", Reply::json("{\"members\":{}}").deliveredAs(Reply::Delivery::CutShort));
  server.serve("/large.json", Reply::announcing(kMaxBodyBytes + 1));
  const std::string nowhere = "https://board.test:" + std::to_string(refusing.port()) + "/x.json";
  server.serve("/away.json", Reply::redirect(302, nowhere));
  struct Case {
    std::string url;
    bool succeeds;
    long heard;
  };
  const Case cases[] = {
      {url("/missing.json"), true, 404},
      {url("/cut.json"), false, 200},
      {url("/large.json"), false, 200},
      {url("/away.json"), false, 302},
      {nowhere, false, 0},
      {"https://nowhere.test/x.json", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    long heard = -1;
    Result<Answer> got = get(c.url, kSession, {}, &heard);
    EXPECT_EQ(got.has_value(), c.succeeds);
    EXPECT_EQ(heard, c.heard);
  }

  Limits limits;
  limits.interrupted = [answering] { return answering->load(); };
  long heard = -1;
  EXPECT_FALSE(get(url("/held.json"), kSession, limits, &heard).has_value());
  *gaveUp = true;
  EXPECT_EQ(heard, 0);

  CertificateAuthority trusted;
  TestServer refused(::kestry::testing::refusedUnder(trusted).front().presented, trusted.pem());
  ConnectProxy proxy;
  for (const bool proxied : {false, true}) {
    SCOPED_TRACE(proxied);
    ScopedTestRoute through(refused, {}, proxied ? proxy.url() : std::string());
    heard = -1;
    Result<Answer> got = get(refused.origin() + "/board.json", kSession, {}, &heard);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Kind, ErrorKind::Tls);
    EXPECT_EQ(heard, 0);
  }
  EXPECT_EQ(proxy.requests().size(), 1U);
}

// The time limit holds for the whole exchange, redirects included, on the clock it is given:
// three hops of 2 s each pass a limit of 5 s, though none of them alone does.
TEST_F(HttpGet, EndsAnExchangePastItsTimeLimitAcrossRedirects) {
  const auto clock = std::make_shared<MovedClock>();
  const auto twoSeconds = [clock] { clock->moveBy(std::chrono::seconds(2)); };
  for (int hop = 0; hop < 3; ++hop) {
    server.serve("/slow/" + std::to_string(hop),
                 Reply::redirect(302, "/slow/" + std::to_string(hop + 1)).heldWhile(twoSeconds));
  }
  server.serve("/slow/3", Reply::json("{\"end\":true}"));
  struct Case {
    std::chrono::seconds timeout;
    bool succeeds;
  };
  for (const Case c : {Case{std::chrono::seconds(0), true}, Case{std::chrono::seconds(7), true},
                       Case{std::chrono::seconds(5), false}}) {
    SCOPED_TRACE(c.timeout.count());
    Limits limits;
    limits.timeout = c.timeout;
    limits.clock = clock.get();
    const std::size_t before = server.requests().size();

    Result<Answer> body = get(url("/slow/0"), kSession, limits);

    if (c.succeeds) {
      ASSERT_TRUE(body.has_value()) << body.error().message;
      EXPECT_EQ(body->body, "{\"end\":true}");
      EXPECT_EQ(server.requests().size() - before, 4U);
    } else {
      expectCleanFailure(body);
      EXPECT_EQ(body.error().message, "no complete answer within 5 s");
      EXPECT_EQ(body.error().Kind, ErrorKind::Network);
      EXPECT_EQ(server.requests().size() - before, 3U);
    }
  }
}

// An answer that keeps coming never trips the stall guard; the time limit ends it. The clock
// moves a second each time the exchange looks at it once the answer has begun.
TEST_F(HttpGet, EndsAnAnswerThatKeepsComingAtTheTimeLimit) {
  const auto clock = std::make_shared<MovedClock>();
  std::atomic<bool> answering{false};
  server.serve("/endless.json", Reply::endless().heldWhile([&] { answering = true; }));
  Limits limits;
  limits.timeout = std::chrono::seconds(3);
  limits.clock = clock.get();
  limits.interrupted = [&] {
    if (answering) {
      clock->moveBy(std::chrono::seconds(1));
    }
    return false;
  };

  Result<Answer> body = get(url("/endless.json"), kSession, limits);

  expectCleanFailure(body);
  EXPECT_EQ(body.error().message, "no complete answer within 3 s");
  EXPECT_EQ(body.error().Kind, ErrorKind::Network);
}

// Through an HTTP proxy the session travels inside the tunnel only: the CONNECT request that
// sets the tunnel up carries no cookie.
TEST(HttpProxy, SendsNoCookieInTheConnectRequest) {
  TestServer server;
  server.serve("/board.json", Reply::json("{}"));
  ConnectProxy proxy;
  ScopedTestRoute route(server, {}, proxy.url());

  Result<Answer> body = get(server.origin() + "/board.json", kSession);

  ASSERT_TRUE(body.has_value()) << body.error().message;
  std::vector<std::string> heads = proxy.requests();
  ASSERT_EQ(heads.size(), 1U);
  EXPECT_THAT(heads[0], ::testing::StartsWith("CONNECT board.test:" +
                                              std::to_string(server.port()) + " HTTP/1.1\r\n"));
  EXPECT_THAT(heads[0], Not(::testing::ContainsRegex("[Cc][Oo][Oo][Kk][Ii][Ee]")));
  EXPECT_THAT(heads[0], Not(HasSubstr(std::string(kSession))));
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests()[0].cookie, sessionCookie());
}

// Verification stays on under a test route: only a certificate for the name, issued by the
// route's root, is accepted.
TEST(HttpCertificates, RefusesServersTheRootDoesNotVouchFor) {
  const std::map<std::string, std::string> messages = {
      {"issued by another root", kUnknownIssuerMessage},
      {"self-signed", "SSL certificate problem: self-signed certificate"},
      {"for another name",
       "SSL: no alternative certificate subject name matches target host name 'board.test'"},
  };
  CertificateAuthority trusted;
  for (const auto& c : ::kestry::testing::refusedUnder(trusted)) {
    SCOPED_TRACE(c.name);
    TestServer server(c.presented, trusted.pem());
    server.serve("/board.json", Reply::json("{}"));
    ScopedTestRoute route(server);

    Result<Answer> body = get(server.origin() + "/board.json", kSession);

    expectCleanFailure(body);
    EXPECT_EQ(body.error().message, messages.at(c.name));
    EXPECT_EQ(body.error().Kind, ErrorKind::Tls);
    EXPECT_TRUE(server.requests().empty());
  }
  TestServer good(trusted.issue(kServerNames), trusted.pem());
  good.serve("/board.json", Reply::json("{}"));
  ScopedTestRoute route(good);
  Result<Answer> body = get(good.origin() + "/board.json", kSession);
  EXPECT_TRUE(body.has_value()) << body.error().message;
}

}  // namespace
}  // namespace kestry::http
