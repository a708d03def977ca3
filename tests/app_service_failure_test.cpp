// The line `kestry` prints when the board could not be had: the status first when there was one.

#include "service_failure.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kestry::Error;
using kestry::ErrorKind;
using kestry::app::fetchFailureMessage;
using kestry::app::reasonPhrase;

TEST(FetchFailureMessage, PutsAStatusOtherThan2xxBeforeTheMessage) {
  struct Case {
    std::string message;
    ErrorKind kind;
    int status;
    std::string expected;
  };
  const std::string decoder = "invalid character 'e' looking for beginning of value";
  const std::vector<Case> cases = {
      {decoder, ErrorKind::NotABoard, 404,
       "the service answered HTTP 404 Not Found for board 123456, year 2026 (" + decoder + ")"},
      {decoder, ErrorKind::NotABoard, 503,
       "the service answered HTTP 503 Service Unavailable for board 123456, year 2026 (" + decoder +
           ")"},
      {"Invalid Session Cookie", ErrorKind::SessionRefused, 302,
       "the service answered HTTP 302 Found for board 123456, year 2026 (Invalid Session "
       "Cookie)"},
      // A status without a registered phrase shows as a number alone.
      {decoder, ErrorKind::NotABoard, 599,
       "the service answered HTTP 599 for board 123456, year 2026 (" + decoder + ")"},
      // A 2xx whose body is no board, or no answer at all: the message as it is.
      {decoder, ErrorKind::NotABoard, 200, decoder},
      {"Invalid Year", ErrorKind::Usage, 0, "Invalid Year"},
      {"Could not resolve host: board.test", ErrorKind::Network, 0,
       "Could not resolve host: board.test"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fetchFailureMessage(Error{c.message, c.kind, c.status}, "123456", 2026), c.expected)
        << c.status;
  }
}

TEST(FetchFailureMessage, ShowsTheBoardIdAsATerminalMayPrintIt) {
  EXPECT_EQ(fetchFailureMessage({"x", ErrorKind::NotABoard, 404}, "12\n3", 2026),
            "the service answered HTTP 404 Not Found for board 12\xEF\xBF\xBD"
            "3, year 2026 (x)");
}

TEST(ReasonPhrase, NamesTheRegisteredStatuses) {
  EXPECT_EQ(reasonPhrase(404), "Not Found");
  EXPECT_EQ(reasonPhrase(429), "Too Many Requests");
  EXPECT_EQ(reasonPhrase(500), "Internal Server Error");
  EXPECT_EQ(reasonPhrase(308), "Permanent Redirect");
  EXPECT_EQ(reasonPhrase(299), "");
  EXPECT_EQ(reasonPhrase(-1), "");
}

}  // namespace
