// The client against a real TLS server on loopback: making it, the request it sends, the years
// it accepts, its 15-minute cache, and how it reports answers that are not a board.

#include <kestry/kestry.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/messages.h"
#include "support/moved_clock.h"
#include "support/test_route.h"
#include "support/test_server.h"

namespace kestry {
namespace {

using ::kestry::testing::kPageMessage;
using ::kestry::testing::kTooLargeMessage;
using ::kestry::testing::MovedClock;
using ::kestry::testing::Reply;
using ::kestry::testing::ScopedTestRoute;
using ::kestry::testing::SeenRequest;
using ::kestry::testing::TestServer;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kSession = "53cr3t-5e55i0n-c0ffee";
constexpr std::string_view kBoardId = "123456";

std::string boardOf(std::string_view name) {
  return R"({"owner_id":1,"event":"2021","members":{"7":{"id":7,"name":")" + std::string(name) +
         R"(","stars":12,"local_score":40,"global_score":0,"last_star_ts":1638316800}}})";
}
const std::string kBoard = boardOf("Ada");
const std::string kPage = "<!DOCTYPE html>\n<html><body>Please log in</body></html>\n";
constexpr const char* kElsewhere = "/elsewhere.json";

std::string boardPath(std::int64_t year, std::string_view escapedId = kBoardId) {
  std::string path = "/";
  path += std::to_string(year);
  path += "/leaderboard/private/view/";
  path += escapedId;
  return path + ".json";
}

// The year in UTC. The library goes by the local year, which differs from it at most for the
// hours around New Year.
std::int64_t utcYear() {
  const std::chrono::year_month_day today{
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  return static_cast<int>(today.year());
}

std::string nameIn(const Leaderboard& board) {
  auto member = board.Members.find("7");
  return member == board.Members.end() ? "<none>" : member->second.Name;
}

// A failure never carries the session, and is one line.
void expectClean(const Error& error) {
  EXPECT_THAT(error.message, Not(HasSubstr(std::string(kSession))));
  EXPECT_THAT(error.message, Not(HasSubstr("\n")));
}

// What the library writes to standard output while this lives.
class CapturedStdout {
 public:
  CapturedStdout() : previous(std::cout.rdbuf(captured.rdbuf())) {}
  ~CapturedStdout() { std::cout.rdbuf(previous); }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;
  [[nodiscard]] std::string str() const { return captured.str(); }

 private:
  std::ostringstream captured;
  std::streambuf* previous;
};

TEST(NewKestry, RefusesMissingOrUnsafeArguments) {
  struct Case {
    std::string boardId;
    std::string session;
    std::string message;
  };
  const std::string control = "Session key contains control characters";
  const Case cases[] = {
      {"", "", "Board ID is required"},
      {"", std::string(kSession), "Board ID is required"},
      {"123456", "", "Session key is required"},
      {"123456", std::string(kSession) + "\r\nX-Injected: 1", control},
      {"123456", std::string(kSession) + "\n", control},
      {"123456", std::string(kSession) + std::string(1, '\0') + "tail", control},
      {"123456", std::string(kSession) + "\x7f", control},
      {"123456", std::string("\x01").append(kSession), control},
      {"123456", std::string(kSession) + "\x1f", control},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.session));
    Result<Kestry> client = NewKestry(c.boardId, c.session);

    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().message, c.message);
    EXPECT_EQ(client.error().Kind, ErrorKind::Usage);
    expectClean(client.error());
  }
}

// The last year the library takes, found from its answers alone: the latest year within one of
// UTC's that it does not refuse. Needs boards served for the years it tries.
std::int64_t lastYearTaken() {
  Kestry probe = NewKestry(kBoardId, kSession).value();
  for (std::int64_t year = utcYear() + 1; year >= utcYear() - 1; --year) {
    Result<std::shared_ptr<Leaderboard>> board = probe.GetLeaderboard(year);
    if (board || board.error().Kind != ErrorKind::Usage) {
      return year;
    }
  }
  ADD_FAILURE() << "no year within one of " << utcYear() << " is taken";
  return utcYear();
}

class Client : public ::testing::Test {
 protected:
  TestServer server;
  ScopedTestRoute route{server};
  Kestry client = NewKestry(kBoardId, kSession).value();
  std::int64_t thisYear = 0;  // the last year the library takes
  std::size_t probes = 0;

  void SetUp() override {
    for (std::int64_t year = 2015; year <= utcYear() + 1; ++year) {
      server.serve(boardPath(year), Reply::json(kBoard));
    }
    thisYear = lastYearTaken();
    probes = server.requests().size();
  }
  [[nodiscard]] std::size_t sent() const { return server.requests().size() - probes; }
};

TEST_F(Client, FetchesTheBoardWithOneGetCarryingTheSession) {
  const auto before = std::chrono::system_clock::now();
  const auto beforeMonotonic = std::chrono::steady_clock::now();

  Result<std::shared_ptr<Leaderboard>> board = client.GetLeaderboard(2021);

  ASSERT_TRUE(board.has_value()) << board.error().message;
  EXPECT_EQ((*board)->OwnerID, 1);
  EXPECT_EQ((*board)->Event, "2021");
  ASSERT_EQ((*board)->Members.size(), 1U);
  const Member& ada = (*board)->Members.at("7");
  EXPECT_EQ(ada.Name, "Ada");
  EXPECT_EQ(ada.Stars, 12);
  EXPECT_EQ(ada.LocalScore, 40);
  EXPECT_GE((*board)->LastFetch.Wall, before);
  EXPECT_LE((*board)->LastFetch.Wall, std::chrono::system_clock::now());
  EXPECT_GE((*board)->LastFetch.Monotonic, beforeMonotonic);
  EXPECT_LE((*board)->LastFetch.Monotonic, std::chrono::steady_clock::now());

  ASSERT_EQ(sent(), 1U);
  const SeenRequest seen = server.requests().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.host, "board.test:" + std::to_string(server.port()));
  EXPECT_EQ(seen.target, "/2021/leaderboard/private/view/123456.json");
  EXPECT_EQ(seen.cookie, "session=" + std::string(kSession));
  EXPECT_EQ(seen.acceptEncoding, "gzip");
}

TEST_F(Client, SendsASessionHoldingATabAsItIs) {
  Kestry tabbed = NewKestry(kBoardId, "left\tright").value();

  ASSERT_TRUE(tabbed.GetLeaderboard(2021).has_value());
  EXPECT_EQ(server.requests().back().cookie, "session=left\tright");
}

// The session is overwritten wherever a move leaves it behind: a client moved into another, or
// assigned over another, still sends its own. Sessions short enough for a string's inline buffer
// and long ones take different paths through a move.
TEST_F(Client, KeepsItsSessionThroughMoves) {
  for (const std::string& session : {std::string("short"), std::string(128, 'f')}) {
    SCOPED_TRACE(session.size());
    Kestry first = NewKestry(kBoardId, session).value();
    Kestry moved(std::move(first));
    ASSERT_TRUE(moved.GetLeaderboard(2020).has_value());
    EXPECT_EQ(server.requests().back().cookie, "session=" + session);

    Kestry assigned = NewKestry(kBoardId, std::string(200, 'x')).value();
    assigned = std::move(moved);
    Kestry shorter = NewKestry(kBoardId, "x").value();
    shorter = std::move(assigned);
    ASSERT_TRUE(shorter.GetLeaderboard(2021).has_value());
    EXPECT_EQ(server.requests().back().cookie, "session=" + session);
  }
}

// Whatever the board id holds, it stays one path segment ending in ".json".
TEST_F(Client, PutsTheBoardIdIntoThePathAsOneSegment) {
  struct Case {
    std::string boardId;
    std::string segment;
  };
  const Case cases[] = {
      {"42", "42"},
      {"a-b_c.d~e", "a-b_c.d~e"},
      {"12/34", "12%2F34"},
      {"12?x=1", "12%3Fx%3D1"},
      {"12#top", "12%23top"},
      {"../../x", "..%2F..%2Fx"},
      {"..", ".."},
      {"my board", "my%20board"},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
      {"\xff\xfe", "%FF%FE"},
      {"AZaz09", "AZaz09"},
      {"100%", "100%25"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.boardId);
    server.serve(boardPath(2021, c.segment), Reply::json(kBoard));
    Kestry odd = NewKestry(c.boardId, kSession).value();

    Result<std::shared_ptr<Leaderboard>> board = odd.GetLeaderboard(2021);

    EXPECT_TRUE(board.has_value()) << board.error().message;
    EXPECT_EQ(server.requests().back().target, boardPath(2021, c.segment));
  }
}

TEST_F(Client, RefusesYearsOutsideTheEventsWithoutARequest) {
  const std::int64_t refused[] = {2014,
                                  thisYear + 1,
                                  0,
                                  -2021,
                                  std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max()};
  for (std::int64_t year : refused) {
    SCOPED_TRACE(year);
    Result<std::shared_ptr<Leaderboard>> board = client.GetLeaderboard(year);

    ASSERT_FALSE(board.has_value());
    EXPECT_EQ(board.error().message, "Invalid Year");
    EXPECT_EQ(board.error().Kind, ErrorKind::Usage);
  }
  EXPECT_EQ(sent(), 0U);
}

// The library's year is the local one: the UTC year, or around New Year one next to it.
TEST_F(Client, TakesTheCurrentYearAsTheLast) {
  EXPECT_GE(thisYear, utcYear() - 1);
  EXPECT_LE(thisYear, utcYear() + 1);
}

TEST_F(Client, FetchesTheFirstAndTheCurrentYear) {
  for (std::int64_t year : {std::int64_t{2015}, thisYear}) {
    SCOPED_TRACE(year);
    Result<std::shared_ptr<Leaderboard>> board = client.GetLeaderboard(year);

    ASSERT_TRUE(board.has_value()) << board.error().message;
    EXPECT_EQ(server.requests().back().target, boardPath(year));
  }
  EXPECT_EQ(sent(), 2U);
}

TEST_F(Client, AnswersFromTheCacheForLessThan900Seconds) {
  std::shared_ptr<Leaderboard> first = client.GetLeaderboard(2021).value();
  std::shared_ptr<Leaderboard> again = client.GetLeaderboard(2021).value();
  EXPECT_EQ(again, first);

  first->LastFetch.Monotonic -= seconds(899);
  std::shared_ptr<Leaderboard> later = client.GetLeaderboard(2021).value();

  EXPECT_EQ(later, first);
  EXPECT_EQ(sent(), 1U);
}

// The age is taken from the board the cache holds, which is the caller's own: moving its reading
// back ages it without waiting.
TEST_F(Client, RefetchesFrom900SecondsOnAndReplacesTheBoard) {
  for (seconds age : {seconds(900), seconds(3600), seconds(86400 * 365)}) {
    SCOPED_TRACE(age.count());
    server.serve(boardPath(2021), Reply::json(kBoard));
    std::shared_ptr<Leaderboard> old = client.GetLeaderboard(2021).value();
    const std::size_t before = sent();
    old->LastFetch.Monotonic -= age;
    server.serve(boardPath(2021), Reply::json(boardOf("Grace")));

    std::shared_ptr<Leaderboard> fresh = client.GetLeaderboard(2021).value();

    EXPECT_EQ(sent(), before + 1);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(nameIn(*fresh), "Grace");
    EXPECT_EQ(nameIn(*old), "Ada");
    EXPECT_EQ(client.GetLeaderboard(2021).value(), fresh);
    EXPECT_EQ(sent(), before + 1);
    fresh->LastFetch.Monotonic -= seconds(900);  // so that the next round fetches again
  }
}

TEST_F(Client, KeepsYearsApart) {
  server.serve(boardPath(2020), Reply::json(boardOf("Grace")));
  std::shared_ptr<Leaderboard> y2020 = client.GetLeaderboard(2020).value();
  std::shared_ptr<Leaderboard> y2021 = client.GetLeaderboard(2021).value();
  EXPECT_NE(y2020, y2021);
  EXPECT_EQ(nameIn(*y2020), "Grace");
  EXPECT_EQ(nameIn(*y2021), "Ada");
  EXPECT_EQ(sent(), 2U);

  y2021->LastFetch.Monotonic -= seconds(900);
  EXPECT_NE(client.GetLeaderboard(2021).value(), y2021);
  EXPECT_EQ(client.GetLeaderboard(2020).value(), y2020);
  EXPECT_EQ(sent(), 3U);
}

// A failed fetch leaves no board for its year behind, whatever went wrong, and touches no other
// year.
TEST_F(Client, DropsTheYearOfAFailedFetch) {
  const Reply failures[] = {
      Reply::html(kPage),
      Reply::json(""),
      Reply::json(kBoard).deliveredAs(Reply::Delivery::CutShort),
      Reply::announcing(std::uint64_t{1} << 40),
  };
  for (const Reply& failure : failures) {
    SCOPED_TRACE(&failure - failures);
    server.serve(boardPath(2021), Reply::json(kBoard));
    std::shared_ptr<Leaderboard> y2020 = client.GetLeaderboard(2020).value();
    std::shared_ptr<Leaderboard> old = client.GetLeaderboard(2021).value();
    old->LastFetch.Monotonic -= seconds(900);
    server.serve(boardPath(2021), failure);
    const std::size_t before = sent();
    CapturedStdout out;

    EXPECT_FALSE(client.GetLeaderboard(2021).has_value());
    // Were the old board still in the cache, looking fresh again would bring it back.
    old->LastFetch.Monotonic = std::chrono::steady_clock::now();
    server.serve(boardPath(2021), Reply::json(boardOf("Grace")));
    Result<std::shared_ptr<Leaderboard>> next = client.GetLeaderboard(2021);

    ASSERT_TRUE(next.has_value()) << next.error().message;
    EXPECT_NE(*next, old);
    EXPECT_EQ(nameIn(**next), "Grace");
    EXPECT_EQ(sent(), before + 2);
    EXPECT_EQ(client.GetLeaderboard(2020).value(), y2020);
    EXPECT_EQ(sent(), before + 2);
    (*next)->LastFetch.Monotonic -= seconds(900);
  }
}

// How each final answer comes out, by its status and its body, directly or after a redirect: as
// a board (whatever the status), as a refused session (a page in a 2xx answer only), as the
// service's answer with its status (any other status whose body is no board, a page or not), as
// the decoder's failure (anything else in a 2xx answer), or as the exchange's failure, each of its
// kind. The message is what cmd prints, "Invalid Session Cookie" for a page whatever the status;
// only decoding failures give lines to the diagnostics.
TEST_F(Client, ReportsEachKindOfAnswer) {
  enum class Outcome { Board, Page, Undecodable, ExchangeFails };
  struct Case {
    std::string name;
    Reply reply;
    Outcome outcome;
    ErrorKind kind = ErrorKind::Internal;  // of a failure
    int status = 0;                        // of the final answer, for a failure
    std::string message = {};              // of an exchange that fails
    std::optional<seconds> retryAfter = {};
  };
  const std::string cutShort = "transfer closed with " +
                               std::to_string(kBoard.size() - kBoard.size() / 2) +
                               " bytes remaining to read";
  const auto with = [](Reply reply, std::vector<std::pair<std::string, std::string>> headers) {
    reply.headers.insert(reply.headers.end(), headers.begin(), headers.end());
    return reply;
  };
  // Served at the board's address, leading to whatever is served at kElsewhere.
  const Reply moved = Reply::redirect(302, kElsewhere);
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  const Case cases[] = {
      {"board with status 404", Reply::json(kBoard, 404), Outcome::Board},
      {"board with status 500", Reply::json(kBoard, 500), Outcome::Board},
      {"gzip-compressed board", Reply::json(kBoard).gzipped(), Outcome::Board},
      {"board in slow pieces", Reply::json(kBoard).deliveredAs(Reply::Delivery::Trickle),
       Outcome::Board},
      {"redirect to a board", moved, Outcome::Board},
      {"HTML page", Reply::html(kPage), Outcome::Page, ErrorKind::SessionRefused, 200},
      {"HTML page after white space", Reply::html(" \r\n\t" + kPage), Outcome::Page,
       ErrorKind::SessionRefused, 200},
      {"HTML page, gzip-compressed", Reply::html(kPage).gzipped(), Outcome::Page,
       ErrorKind::SessionRefused, 200},
      {"HTML page with status 203", Reply::html(kPage, 203), Outcome::Page,
       ErrorKind::SessionRefused, 203},
      {"redirect to an HTML login page", moved, Outcome::Page, ErrorKind::SessionRefused, 200},
      {"HTML page with status 503", Reply::html(kPage, 503), Outcome::Page, ErrorKind::HttpAnswer,
       503},
      {"HTML page with status 400", Reply::html(kPage, 400), Outcome::Page, ErrorKind::HttpAnswer,
       400},
      {"HTML page with status 300", Reply::html(kPage, 300), Outcome::Page, ErrorKind::HttpAnswer,
       300},
      {"redirect to an HTML page with status 403", moved, Outcome::Page, ErrorKind::HttpAnswer,
       403},
      {"empty body", Reply::json(""), Outcome::Undecodable, ErrorKind::NotABoard, 200},
      {"board cut off in the JSON", Reply::json(kBoard.substr(0, 30)), Outcome::Undecodable,
       ErrorKind::NotABoard, 200},
      {"'<' where a key belongs", Reply::json("{<"), Outcome::Undecodable, ErrorKind::NotABoard,
       200},
      {"a text page with status 404", Reply::text("Not Found\n", 404), Outcome::Undecodable,
       ErrorKind::HttpAnswer, 404},
      {"a text page with status 500", Reply::text("oops", 500), Outcome::Undecodable,
       ErrorKind::HttpAnswer, 500},
      {"redirect to a text page with status 404", moved, Outcome::Undecodable,
       ErrorKind::HttpAnswer, 404},
      {"a redirect status without a Location", Reply::text("", 302), Outcome::Undecodable,
       ErrorKind::HttpAnswer, 302},
      // Retry-After, for an answer other than 2xx: delta seconds, or a date counted from the
      // answer's own Date; a value of another form, or two values, are none.
      {"429 asking for 120 s",
       with(Reply::text("slow down", 429), {{"Retry-After", "120"}}),
       Outcome::Undecodable,
       ErrorKind::HttpAnswer,
       429,
       {},
       seconds(120)},
      {"503 asking for a date 2 minutes after its own",
       with(Reply::html(kPage, 503),
            {{"Date", date}, {"Retry-After", "Sun, 06 Nov 1994 08:51:37 GMT"}}),
       Outcome::Page,
       ErrorKind::HttpAnswer,
       503,
       {},
       seconds(120)},
      {"503 asking for a day",
       with(Reply::text("down", 503), {{"Retry-After", "86400"}}),
       Outcome::Undecodable,
       ErrorKind::HttpAnswer,
       503,
       {},
       seconds(3600)},
      {"503 asking for 'soon'", with(Reply::text("down", 503), {{"Retry-After", "soon"}}),
       Outcome::Undecodable, ErrorKind::HttpAnswer, 503},
      {"503 asking twice",
       with(Reply::text("down", 503), {{"Retry-After", "5"}, {"Retry-After", "9"}}),
       Outcome::Undecodable, ErrorKind::HttpAnswer, 503},
      {"page with status 200 and a Retry-After", with(Reply::html(kPage), {{"Retry-After", "5"}}),
       Outcome::Page, ErrorKind::SessionRefused, 200},
      {"connection closed halfway", Reply::json(kBoard).deliveredAs(Reply::Delivery::CutShort),
       Outcome::ExchangeFails, ErrorKind::Network, 0, cutShort},
      {"corrupt gzip stream", Reply::corruptGzip(), Outcome::ExchangeFails, ErrorKind::HttpAnswer,
       0, "Error while processing content unencoding: invalid block type"},
      {"answer past the limit", Reply::announcing(std::uint64_t{1} << 40), Outcome::ExchangeFails,
       ErrorKind::TooLarge, 0, kTooLargeMessage},
  };
  // What each redirecting case finds at kElsewhere.
  const std::map<std::string, Reply> elsewhere = {
      {"redirect to a board", Reply::json(kBoard)},
      {"redirect to an HTML login page", Reply::html(kPage)},
      {"redirect to an HTML page with status 403", Reply::html(kPage, 403)},
      {"redirect to a text page with status 404", Reply::text("Not Found\n", 404)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.serve(boardPath(2021), c.reply);
    const auto redirected = elsewhere.find(c.name);
    ASSERT_EQ(redirected != elsewhere.end(), c.reply.status == 302 && !c.reply.body.empty());
    if (redirected != elsewhere.end()) {
      server.serve(kElsewhere, redirected->second);
    }
    const Reply& final = redirected != elsewhere.end() ? redirected->second : c.reply;
    std::vector<std::string> lines;
    ClientOptions options;
    options.Diagnostics = [&lines](std::string_view line) { lines.emplace_back(line); };
    Kestry fresh = NewKestry(kBoardId, kSession, options).value();
    Result<std::shared_ptr<Leaderboard>> board = fresh.GetLeaderboard(2021);

    if (c.outcome == Outcome::Board) {
      ASSERT_TRUE(board.has_value()) << board.error().message;
      EXPECT_EQ(nameIn(**board), "Ada");
      EXPECT_EQ((*board)->LastFetch.Source, BoardSource::Service);
      EXPECT_THAT(lines, ::testing::IsEmpty());
      continue;
    }
    ASSERT_FALSE(board.has_value());
    const Error& error = board.error();
    expectClean(error);
    EXPECT_EQ(error.Kind, c.kind);
    EXPECT_EQ(error.HttpStatus, c.status);
    EXPECT_EQ(error.RetryAfter, c.retryAfter);
    EXPECT_EQ(error.LastAnswer, std::nullopt);
    switch (c.outcome) {
      case Outcome::Page:
        EXPECT_EQ(error.message, "Invalid Session Cookie");
        EXPECT_EQ(error.Detail, kPageMessage);
        EXPECT_THAT(lines, ::testing::ElementsAre("Error parsing board", kPageMessage));
        break;
      case Outcome::Undecodable: {
        Leaderboard scratch;
        Result<void> decoded = DecodeLeaderboard(final.body, scratch);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_NE(decoded.error().message, kPageMessage);
        EXPECT_EQ(decoded.error().Kind, ErrorKind::NotABoard);
        EXPECT_EQ(error.message, decoded.error().message);
        EXPECT_EQ(error.Detail, decoded.error().message);
        EXPECT_THAT(lines, ::testing::ElementsAre("Error parsing board", decoded.error().message));
        break;
      }
      case Outcome::ExchangeFails:
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.Detail, "");
        EXPECT_THAT(lines, ::testing::IsEmpty());
        break;
      case Outcome::Board:
        break;
    }
  }
}

// The exchange is bounded as the options say, on the client's clock: the redirect below takes 61 s
// of it, past a limit of 60 s but within none; and asked to stop, the client sends nothing.
TEST_F(Client, EndsAnExchangeAsItsOptionsSay) {
  const auto clock = std::make_shared<MovedClock>();
  server.serve(boardPath(2021), Reply::redirect(302, "/moved.json").heldWhile([clock] {
    clock->moveBy(seconds(61));
  }));
  server.serve("/moved.json", Reply::json(kBoard));
  ClientOptions options;
  options.Time = clock;

  options.ExchangeTimeout = seconds(60);
  Result<std::shared_ptr<Leaderboard>> late =
      NewKestry(kBoardId, kSession, options).value().GetLeaderboard(2021);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "no complete answer within 60 s");
  EXPECT_EQ(late.error().Kind, ErrorKind::Network);
  expectClean(late.error());

  options.ExchangeTimeout = seconds(0);
  Result<std::shared_ptr<Leaderboard>> unbounded =
      NewKestry(kBoardId, kSession, options).value().GetLeaderboard(2021);
  ASSERT_TRUE(unbounded.has_value()) << unbounded.error().message;
  EXPECT_EQ(nameIn(**unbounded), "Ada");
  const std::size_t before = sent();

  options.Interrupted = [] { return true; };
  Result<std::shared_ptr<Leaderboard>> stopped =
      NewKestry(kBoardId, kSession, options).value().GetLeaderboard(2021);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message, "interrupted");
  EXPECT_EQ(stopped.error().Kind, ErrorKind::Interrupted);
  EXPECT_EQ(sent(), before);
}

// By default the two lines go to standard output, exactly as cmd shows them; with no sink they
// go nowhere.
TEST_F(Client, WritesTheLinesOfABoardThatDoesNotDecodeToStandardOutputByDefault) {
  server.serve(boardPath(2021), Reply::html(kPage));
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent);
    ClientOptions options;
    if (silent) {
      options.Diagnostics = nullptr;
    }
    Kestry fresh = NewKestry(kBoardId, kSession, options).value();
    std::string printed;
    {
      CapturedStdout out;
      EXPECT_FALSE(fresh.GetLeaderboard(2021).has_value());
      printed = out.str();
    }
    EXPECT_EQ(printed, silent ? "" : "Error parsing board\n" + std::string(kPageMessage) + "\n");
  }
}

}  // namespace
}  // namespace kestry
