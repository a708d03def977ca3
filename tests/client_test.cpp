// The client against a real TLS server on loopback: making it, the request it sends, the years
// it accepts, its 15-minute cache, and how it reports answers that are not a board.

#include <kestry/kestry.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http.h"
#include "support/test_route.h"
#include "support/test_server.h"

namespace kestry {
namespace {

using ::kestry::testing::Reply;
using ::kestry::testing::ScopedTestRoute;
using ::kestry::testing::SeenRequest;
using ::kestry::testing::TestServer;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kSession = "53cr3t-5e55i0n-c0ffee";
constexpr std::string_view kBoardId = "123456";
constexpr std::string_view kPageMessage = "invalid character '<' looking for beginning of value";

std::string BoardOf(std::string_view name) {
  return R"({"owner_id":1,"event":"2021","members":{"7":{"id":7,"name":")" + std::string(name) +
         R"(","stars":12,"local_score":40,"global_score":0,"last_star_ts":1638316800}}})";
}
const std::string kBoard = BoardOf("Ada");
const std::string kPage = "<!DOCTYPE html>\n<html><body>Please log in</body></html>\n";

std::string BoardPath(std::int64_t year, std::string_view escapedId = kBoardId) {
  std::string path = "/";
  path += std::to_string(year);
  path += "/leaderboard/private/view/";
  path += escapedId;
  return path + ".json";
}

std::int64_t ThisYear() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return std::int64_t{local.tm_year} + 1900;
}

std::string NameIn(const Leaderboard& board) {
  auto member = board.Members.find("7");
  return member == board.Members.end() ? "<none>" : member->second.Name;
}

// A failure never carries the session, and is one line.
void ExpectClean(const Error& error) {
  EXPECT_THAT(error.message, Not(HasSubstr(std::string(kSession))));
  EXPECT_THAT(error.message, Not(HasSubstr("\n")));
}

// What the library writes to standard output while this lives.
class CapturedStdout {
 public:
  CapturedStdout() : previous_(std::cout.rdbuf(captured_.rdbuf())) {}
  ~CapturedStdout() { std::cout.rdbuf(previous_); }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;
  [[nodiscard]] std::string str() const { return captured_.str(); }

 private:
  std::ostringstream captured_;
  std::streambuf* previous_;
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
    ExpectClean(client.error());
  }
}

class Client : public ::testing::Test {
 protected:
  TestServer server;
  ScopedTestRoute route{server};
  Kestry client = NewKestry(kBoardId, kSession).value();

  void SetUp() override {
    for (std::int64_t year = 2015; year <= ThisYear(); ++year) {
      server.Serve(BoardPath(year), Reply::Json(kBoard));
    }
  }
  [[nodiscard]] std::size_t Sent() const { return server.Requests().size(); }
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

  std::vector<SeenRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].host, "board.test:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].target, "/2021/leaderboard/private/view/123456.json");
  EXPECT_EQ(seen[0].cookie, "session=" + std::string(kSession));
  EXPECT_EQ(seen[0].acceptEncoding, "gzip");
}

TEST_F(Client, SendsASessionHoldingATabAsItIs) {
  Kestry tabbed = NewKestry(kBoardId, "left\tright").value();

  ASSERT_TRUE(tabbed.GetLeaderboard(2021).has_value());
  EXPECT_EQ(server.Requests().at(0).cookie, "session=left\tright");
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.boardId);
    server.Serve(BoardPath(2021, c.segment), Reply::Json(kBoard));
    Kestry odd = NewKestry(c.boardId, kSession).value();

    Result<std::shared_ptr<Leaderboard>> board = odd.GetLeaderboard(2021);

    EXPECT_TRUE(board.has_value()) << board.error().message;
    EXPECT_EQ(server.Requests().back().target, BoardPath(2021, c.segment));
  }
}

TEST_F(Client, RefusesYearsOutsideTheEventsWithoutARequest) {
  const std::int64_t refused[] = {2014,
                                  ThisYear() + 1,
                                  0,
                                  -2021,
                                  std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max()};
  for (std::int64_t year : refused) {
    SCOPED_TRACE(year);
    Result<std::shared_ptr<Leaderboard>> board = client.GetLeaderboard(year);

    ASSERT_FALSE(board.has_value());
    EXPECT_EQ(board.error().message, "Invalid Year");
  }
  EXPECT_EQ(Sent(), 0U);
}

TEST_F(Client, FetchesTheFirstAndTheCurrentYear) {
  for (std::int64_t year : {std::int64_t{2015}, ThisYear()}) {
    SCOPED_TRACE(year);
    Result<std::shared_ptr<Leaderboard>> board = client.GetLeaderboard(year);

    ASSERT_TRUE(board.has_value()) << board.error().message;
    EXPECT_EQ(server.Requests().back().target, BoardPath(year));
  }
  EXPECT_EQ(Sent(), 2U);
}

TEST_F(Client, AnswersFromTheCacheForLessThan900Seconds) {
  std::shared_ptr<Leaderboard> first = client.GetLeaderboard(2021).value();
  std::shared_ptr<Leaderboard> again = client.GetLeaderboard(2021).value();
  EXPECT_EQ(again, first);

  first->LastFetch.Monotonic -= seconds(899);
  std::shared_ptr<Leaderboard> later = client.GetLeaderboard(2021).value();

  EXPECT_EQ(later, first);
  EXPECT_EQ(Sent(), 1U);
}

// The age is taken from the board the cache holds, which is the caller's own: moving its reading
// back ages it without waiting.
TEST_F(Client, RefetchesFrom900SecondsOnAndReplacesTheBoard) {
  for (seconds age : {seconds(900), seconds(3600), seconds(86400 * 365)}) {
    SCOPED_TRACE(age.count());
    server.Serve(BoardPath(2021), Reply::Json(kBoard));
    std::shared_ptr<Leaderboard> old = client.GetLeaderboard(2021).value();
    const std::size_t before = Sent();
    old->LastFetch.Monotonic -= age;
    server.Serve(BoardPath(2021), Reply::Json(BoardOf("Grace")));

    std::shared_ptr<Leaderboard> fresh = client.GetLeaderboard(2021).value();

    EXPECT_EQ(Sent(), before + 1);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(NameIn(*fresh), "Grace");
    EXPECT_EQ(NameIn(*old), "Ada");
    EXPECT_EQ(client.GetLeaderboard(2021).value(), fresh);
    EXPECT_EQ(Sent(), before + 1);
    fresh->LastFetch.Monotonic -= seconds(900);  // so that the next round fetches again
  }
}

TEST_F(Client, KeepsYearsApart) {
  server.Serve(BoardPath(2020), Reply::Json(BoardOf("Grace")));
  std::shared_ptr<Leaderboard> y2020 = client.GetLeaderboard(2020).value();
  std::shared_ptr<Leaderboard> y2021 = client.GetLeaderboard(2021).value();
  EXPECT_NE(y2020, y2021);
  EXPECT_EQ(NameIn(*y2020), "Grace");
  EXPECT_EQ(NameIn(*y2021), "Ada");
  EXPECT_EQ(Sent(), 2U);

  y2021->LastFetch.Monotonic -= seconds(900);
  EXPECT_NE(client.GetLeaderboard(2021).value(), y2021);
  EXPECT_EQ(client.GetLeaderboard(2020).value(), y2020);
  EXPECT_EQ(Sent(), 3U);
}

// A failed fetch leaves no board for its year behind, whatever went wrong, and touches no other
// year.
TEST_F(Client, DropsTheYearOfAFailedFetch) {
  const Reply failures[] = {
      Reply::Html(kPage),
      Reply::Json(""),
      Reply::Json(kBoard).DeliveredAs(Reply::Delivery::kCutShort),
  };
  for (const Reply& failure : failures) {
    SCOPED_TRACE(failure.body.substr(0, 20));
    server.Serve(BoardPath(2021), Reply::Json(kBoard));
    std::shared_ptr<Leaderboard> y2020 = client.GetLeaderboard(2020).value();
    std::shared_ptr<Leaderboard> old = client.GetLeaderboard(2021).value();
    old->LastFetch.Monotonic -= seconds(900);
    server.Serve(BoardPath(2021), failure);
    const std::size_t before = Sent();
    CapturedStdout out;

    EXPECT_FALSE(client.GetLeaderboard(2021).has_value());
    // Were the old board still in the cache, looking fresh again would bring it back.
    old->LastFetch.Monotonic = std::chrono::steady_clock::now();
    server.Serve(BoardPath(2021), Reply::Json(BoardOf("Grace")));
    Result<std::shared_ptr<Leaderboard>> next = client.GetLeaderboard(2021);

    ASSERT_TRUE(next.has_value()) << next.error().message;
    EXPECT_NE(*next, old);
    EXPECT_EQ(NameIn(**next), "Grace");
    EXPECT_EQ(Sent(), before + 2);
    EXPECT_EQ(client.GetLeaderboard(2020).value(), y2020);
    EXPECT_EQ(Sent(), before + 2);
    (*next)->LastFetch.Monotonic -= seconds(900);
  }
}

// How each kind of answer comes out: as a board, as "Invalid Session Cookie", as the decoder's
// own failure, or as the exchange's failure. Only decoding failures print anything.
TEST_F(Client, ReportsEachKindOfAnswer) {
  enum class Outcome { kBoard, kPage, kUndecodable, kExchangeFails };
  struct Case {
    std::string name;
    Reply reply;
    Outcome outcome;
  };
  const Case cases[] = {
      {"board with status 404", Reply::Json(kBoard, 404), Outcome::kBoard},
      {"board with status 500", Reply::Json(kBoard, 500), Outcome::kBoard},
      {"gzip-compressed board", Reply::Json(kBoard).Gzipped(), Outcome::kBoard},
      {"board in slow pieces", Reply::Json(kBoard).DeliveredAs(Reply::Delivery::kTrickle),
       Outcome::kBoard},
      {"HTML page", Reply::Html(kPage), Outcome::kPage},
      {"HTML page after white space", Reply::Html(" \r\n\t" + kPage), Outcome::kPage},
      {"HTML page with status 400", Reply::Html(kPage, 400), Outcome::kPage},
      {"HTML page, gzip-compressed", Reply::Html(kPage).Gzipped(), Outcome::kPage},
      {"empty body", Reply::Json(""), Outcome::kUndecodable},
      {"board cut off in the JSON", Reply::Json(kBoard.substr(0, 30)), Outcome::kUndecodable},
      {"'<' where a key belongs", Reply::Json("{<"), Outcome::kUndecodable},
      {"connection closed halfway", Reply::Json(kBoard).DeliveredAs(Reply::Delivery::kCutShort),
       Outcome::kExchangeFails},
      {"corrupt gzip stream", Reply::CorruptGzip(), Outcome::kExchangeFails},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Serve(BoardPath(2021), c.reply);
    Kestry fresh = NewKestry(kBoardId, kSession).value();
    Result<std::shared_ptr<Leaderboard>> board;
    std::string printed;
    {
      CapturedStdout out;
      board = fresh.GetLeaderboard(2021);
      printed = out.str();
    }

    if (c.outcome == Outcome::kBoard) {
      ASSERT_TRUE(board.has_value()) << board.error().message;
      EXPECT_EQ(NameIn(**board), "Ada");
      EXPECT_EQ(printed, "");
      continue;
    }
    ASSERT_FALSE(board.has_value());
    ExpectClean(board.error());
    switch (c.outcome) {
      case Outcome::kPage:
        EXPECT_EQ(board.error().message, "Invalid Session Cookie");
        EXPECT_EQ(printed, "Error parsing board\n" + std::string(kPageMessage) + "\n");
        break;
      case Outcome::kUndecodable: {
        Leaderboard scratch;
        Result<void> decoded = DecodeLeaderboard(c.reply.body, scratch);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_NE(decoded.error().message, kPageMessage);
        EXPECT_EQ(board.error(), decoded.error());
        EXPECT_EQ(printed, "Error parsing board\n" + decoded.error().message + "\n");
        break;
      }
      case Outcome::kExchangeFails: {
        Result<std::string> direct =
            http::Get(std::string(http::ServiceOrigin()) + BoardPath(2021), kSession);
        ASSERT_FALSE(direct.has_value());
        EXPECT_EQ(board.error(), direct.error());
        EXPECT_EQ(printed, "");
        break;
      }
      case Outcome::kBoard:
        break;
    }
  }
}

}  // namespace
}  // namespace kestry
