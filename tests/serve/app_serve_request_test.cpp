// The request rules of kestry serve, row by row, against kestry_loopback serve over real sockets.
// The bytes that come back are compared with the expected answer exactly: the whole document
// and nothing after it, whatever the request asks for, and the session never among them.

#include <zlib.h>

#include <csignal>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "fnv1a.h"
#include "serve/serve_fixture.h"
#include "support/raw_connection.h"
#include "support/test_server.h"

namespace {

using ::kestry::testing::boardWithMembers;
using ::kestry::testing::ChildOutput;
using ::kestry::testing::kServeBoardPath;
using ::kestry::testing::kServeSession;
using ::kestry::testing::RawConnection;
using ::kestry::testing::Reply;
using ::kestry::testing::ServeProcess;
using ::kestry::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;

// Starts a server child against a local service, sends it raw request bytes and compares the raw
// bytes that come back. The fixture's start() must run first, since it launches the server and
// builds the Host line from its port. fetch() then takes reference documents and checks each by
// itself, and the free functions below turn those documents into the full answers expected.
// Because whole answers are compared, the header order written here matters as much as the values,
// and this security block is part of every answer built.
constexpr std::string_view kSecurity =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
    "img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n";

// How an answer leaves the connection, told by its Connection field. HTTP/1.1 stays open by
// default, so Open writes nothing, while an HTTP/1.0 client that asked for keep-alive has to be
// told that it got it.
enum class Ending { Open, Close, OpenHttp10 };

std::string connectionLine(Ending ending) {
  switch (ending) {
    case Ending::Open:
      return "";
    case Ending::Close:
      return "Connection: close\r\n";
    case Ending::OpenHttp10:
      return "Connection: keep-alive\r\n";
  }
  // Reached only by a value that is none of the enumerators; without it such a value would run off
  // the end of a function that returns a string.
  return "";
}

// A short text answer, as every refusal and every 404 is.
std::string textAnswer(int status, std::string_view reason, std::string_view text, Ending ending,
                       std::string_view extra = {}, bool head = false) {
  // The newline belongs to the body and is counted in Content-Length: "not found" is 9 bytes and
  // gives a length of 10.
  const std::string body = std::string(text) + "\n";
  // With `head` the body is dropped but Content-Length still tells its size, as an answer to HEAD
  // does. `extra` holds whole header lines, each with its CRLF, and stands just before the
  // security block.
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n" + std::string(extra) +
         std::string(kSecurity) + connectionLine(ending) + "\r\n" + (head ? "" : body);
}

// One representation of a resource as the server sent it. For a gzip copy `body` holds the
// compressed bytes, and `etag` keeps its quotes so that it can be pasted into headers unchanged.
struct Document {
  std::string body;
  std::string etag;
  std::string type;
  bool gzip = false;
};

// Content-Length is the size of the bytes sent, so of the compressed ones for a gzip copy. Vary
// stands in the plain answer too, since the same path may give either copy.
std::string documentAnswer(const Document& document, Ending ending, bool head = false) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(document.body.size()) + "\r\n" +
         (document.gzip ? "Content-Encoding: gzip\r\n" : "") +
         "Vary: Accept-Encoding\r\nETag: " + document.etag +
         "\r\nCache-Control: no-cache\r\nContent-Type: " + document.type + "\r\n" +
         std::string(kSecurity) + connectionLine(ending) + "\r\n" + (head ? "" : document.body);
}

// A 304 has neither body nor Content-Length, and not even Content-Encoding for a gzip copy: only
// the tag tells which of the two copies the client may keep using.
std::string notModified(const Document& document, Ending ending) {
  return "HTTP/1.1 304 Not Modified\r\nVary: Accept-Encoding\r\nETag: " + document.etag +
         "\r\nCache-Control: no-cache\r\nContent-Type: " + document.type + "\r\n" +
         std::string(kSecurity) + connectionLine(ending) + "\r\n";
}

// Unpacks a complete gzip body in a single call. Failures come back as an empty string, which then
// differs from the non-empty document it is compared with.
std::string inflated(std::string_view gzip) {
  z_stream stream{};
  // In zlib's window bits, 31 is 15 for the largest window plus 16 for a gzip wrapper; a bare zlib
  // stream would be rejected.
  if (inflateInit2(&stream, 31) != Z_OK) return {};
  // The output buffer is fixed at 4 MiB and never grows, so a document that unpacks to more ends
  // without Z_STREAM_END and counts as a failure. Raise it if the boards in these tests ever get
  // that large.
  std::string out(1 << 22, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));  // NOLINT: zlib
  stream.avail_in = static_cast<uInt>(gzip.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());  // NOLINT: zlib
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&stream, Z_FINISH);
  // Cuts the buffer to the bytes really written; otherwise the zero filling behind them would
  // spoil the comparison.
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return result == Z_STREAM_END ? out : std::string();
}

// The value of the first field called `name`, or empty if there is none. The search key begins
// with the CRLF of the line before, so a name matches only at the start of a line and never inside
// a value. Case counts, and exactly one space must follow the colon.
std::string headerValue(std::string_view head, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ": ";
  const std::size_t at = head.find(key);
  if (at == std::string_view::npos) return {};
  const std::size_t start = at + key.size();
  return std::string(head.substr(start, head.find("\r\n", start) - start));
}

// Each test gets a service and a server of its own. A test either calls start() or, when it needs
// another board, sets `serve` and `hostLine` itself before it uses exchange() or fetch().
class ServeRequestRules : public ::testing::Test {
 protected:
  // Serves a board of three members, of whom the tests reach Grace, the second, under key 101.
  // `env` goes to the server process, for the variables that step its clock or shorten its
  // deadlines.
  void start(const std::vector<std::string>& env = {}) {
    service.serve(kServeBoardPath, Reply::json(boardWithMembers({"Ada", "Grace", "Edsger"})));
    serve = std::make_unique<ServeProcess>(KESTRY_LOOPBACK_PATH, service,
                                           std::vector<std::string>{}, env);
    // Before the first fetch there are no board documents to ask for. A failed ASSERT leaves only
    // start(), not the test that called it, and `hostLine` then stays empty.
    ASSERT_TRUE(serve->waitForLog("fetched board 4711 (2021)"));
    // The port is known only once the server runs. The line carries its own CRLF so that requests
    // can be put together by plain concatenation.
    hostLine = "Host: 127.0.0.1:" + std::to_string(serve->port()) + "\r\n";
  }

  void TearDown() override {
    // Nothing to stop if the test never got as far as launching the server.
    if (!serve) return;
    const ChildOutput ended = serve->stop(SIGTERM);
    EXPECT_EQ(ended.status, 0) << ended.err;
    // exchange() looks for the session in the answers; this looks for it in what the process
    // printed during its whole run.
    EXPECT_THAT(ended.out + ended.err, Not(HasSubstr(kServeSession)));
  }

  // The bytes `request` gets on a connection of its own, until the server closes it.
  [[nodiscard]] std::string exchange(std::string_view request) const {
    // readToEnd() returns when the server closes, so `request` has to bring that about: by a
    // Connection: close, by an error that ends the connection, or by reaching the limit of
    // answers.
    RawConnection connection(serve->port());
    EXPECT_TRUE(connection.ok());
    EXPECT_TRUE(connection.send(request));
    std::string answer = connection.readToEnd();
    EXPECT_THAT(answer, Not(HasSubstr(kServeSession)));
    return answer;
  }

  // `path` as the server sends it, checked on its own terms: the body is as long as its
  // Content-Length says and carries the tag of its own bytes.
  Document fetch(const std::string& path, std::string_view type, bool gzip = false) {
    const std::string answer =
        exchange("GET " + path + " HTTP/1.1\r\n" + hostLine +
                 (gzip ? "Accept-Encoding: gzip\r\n" : "") + "Connection: close\r\n\r\n");
    // The first blank line ends the head. Later ones belong to the body, which may contain the
    // same four bytes.
    const std::size_t end = answer.find("\r\n\r\n");
    Document document;
    if (end == std::string::npos) {
      // ADD_FAILURE with a return, because the ASSERT macros can only be used in functions that
      // return void. The caller goes on with an empty document.
      ADD_FAILURE() << path << ": no answer";
      return document;
    }
    // The head keeps the CRLF of its last field, which headerValue() needs to find where that
    // value ends; the body starts after all four bytes of the blank line.
    const std::string head = answer.substr(0, end + 2);
    document.body = answer.substr(end + 4);
    document.etag = headerValue(head, "ETag");
    // This is the type the caller expects, not the one received. It is verified only when a test
    // compares a whole answer built from this document.
    document.type = std::string(type);
    document.gzip = gzip;
    EXPECT_EQ(headerValue(head, "Content-Length"), std::to_string(document.body.size())) << path;
    // The tag is the quoted hash of the bytes sent, so a gzip copy is hashed in its compressed
    // form and gets a tag other than the plain copy's.
    EXPECT_EQ(document.etag, "\"" + kestry::hex(kestry::fnv1a(document.body)) + "\"") << path;
    return document;
  }

  // Declared before `serve`, hence destroyed after it: the server process object goes away while
  // the service it was given still exists.
  TestServer service;
  std::unique_ptr<ServeProcess> serve;
  std::string hostLine;
};

// `expected` and `closes` have to agree. A row that closes expects the bytes of `expected` alone,
// so the last request must stay unanswered.
struct Row {
  std::string name;
  std::string request;   // sent as it is, then a last request on the same connection
  std::string expected;  // the answer to `request`; to the last request too while open
  bool closes;           // whether the server closes the connection after it
};

// Takes one reference copy of each document, builds the table of requests from them, then sends
// each row on a new connection, followed by a fixed last request.
TEST_F(ServeRequestRules, EveryRowIsAnsweredWithExactlyItsBytes) {
  start();
  const std::string& h = hostLine;
  // The copies are compared with answers given much later in the test, so the pages must not be
  // made anew meanwhile. That is why start() gets no stepped clock here.
  const Document page = fetch("/", "text/html; charset=utf-8");
  const Document day = fetch("/day/3", "text/html; charset=utf-8");
  const Document board = fetch("/board.json", "application/json; charset=utf-8");
  const Document status = fetch("/status.json", "application/json; charset=utf-8");
  const Document icon = fetch("/assets/icon.svg", "image/svg+xml; charset=utf-8");
  const Document member = fetch("/member/101", "text/html; charset=utf-8");
  const Document memberJson = fetch("/member/101.json", "application/json; charset=utf-8");
  const Document gzipMember = fetch("/member/101.json", "application/json; charset=utf-8", true);
  const Document ranks = fetch("/ranks.json", "application/json; charset=utf-8");
  const Document recent = fetch("/recent.json", "application/json; charset=utf-8");
  // The gzip copy must unpack to the plain one byte for byte and still have a tag of its own, or a
  // cache could take one for the other.
  EXPECT_EQ(inflated(gzipMember.body), memberJson.body);
  EXPECT_NE(gzipMember.etag, memberJson.etag);
  EXPECT_THAT(member.body, HasSubstr("<h2 id=\"member-title\">Grace</h2>"));
  const Document gzipBoard = fetch("/board.json", "application/json; charset=utf-8", true);
  EXPECT_EQ(inflated(gzipBoard.body), board.body);
  EXPECT_NE(gzipBoard.etag, board.etag);
  EXPECT_LT(gzipBoard.body.size(), board.body.size());

  // `fields` holds complete header lines, each with its own CRLF; the closing "\r\n" is the blank
  // line. What a row appends after get() is therefore body, or the next request.
  const auto get = [&h](std::string_view target, std::string_view fields = {}) {
    return "GET " + std::string(target) + " HTTP/1.1\r\n" + h + std::string(fields) + "\r\n";
  };
  // For request lines that get() cannot write, such as another version or none. The Host line is
  // not added here, so rows pass it among the fields.
  const auto withFields = [](std::string_view line, std::string_view fields) {
    return std::string(line) + "\r\n" + std::string(fields) + "\r\n";
  };
  // The ending is part of each constant. A request that cannot be parsed closes the connection,
  // since where the next one starts is unknown; a wrong path, method or host is understood well
  // enough to carry on.
  const std::string k400 = textAnswer(400, "Bad Request", "bad request", Ending::Close);
  const std::string k404 = textAnswer(404, "Not Found", "not found", Ending::Open);
  const std::string k405 = textAnswer(405, "Method Not Allowed", "only GET and HEAD", Ending::Open,
                                      "Allow: GET, HEAD\r\n");
  // The refused body is not to be taken for the next request, so the connection closes after this
  // answer.
  const std::string k413 =
      textAnswer(413, "Content Too Large", "no request body is accepted", Ending::Close);
  const std::string k421 = textAnswer(421, "Misdirected Request",
                                      "this server does not answer for that host", Ending::Open);
  const std::string k431 =
      textAnswer(431, "Request Header Fields Too Large",
                 "request head larger than 8 KiB or with more than 100 fields", Ending::Close);
  const std::string k505 =
      textAnswer(505, "HTTP Version Not Supported", "only HTTP/1.0 and HTTP/1.1", Ending::Close);
  const std::string port = std::to_string(serve->port());

  // A request of exactly `total` bytes, blank line included; the 4 subtracted are its closing
  // "\r\n\r\n". With a five-digit port the text before the padding is 46 bytes, so padded(8192)
  // adds 8142 letters. `total` must exceed the fixed part, or the unsigned subtraction wraps.
  const auto padded = [&h](std::size_t total) {
    std::string request = "GET / HTTP/1.1\r\n" + h + "X-Pad: ";
    request.append(total - request.size() - 4, 'p');
    return request + "\r\n\r\n";
  };
  // Host is the first field, so the loop adds count - 1 more: fields(100) is Host and X-Field-1 to
  // X-Field-99, the most that is accepted.
  const auto fields = [&h](int count) {
    std::string request = "GET / HTTP/1.1\r\n" + h;
    for (int i = 1; i < count; ++i) request += "X-Field-" + std::to_string(i) + ": v\r\n";
    return request + "\r\n";
  };
  // A valid request used as the body of another one. If the server read it as a request, the
  // status document would turn up in the answer and the row would fail.
  const std::string smuggled = "GET /status.json HTTP/1.1\r\n" + h + "\r\n";

  // Each group pairs a refusal with its nearest accepted neighbour, such as 8192 and 8193 bytes.
  // The PUT row spells out its 405 because, unlike k405, that answer closes: a body is left
  // unread. "two Hosts" adds `h` to the one get() writes. The NUL row gives its length, 10, since
  // a plain literal would end at the NUL. The unquoted tag is cut by substr(1, size - 2), which
  // drops both quotes.
  const std::vector<Row> rows = {
      // Methods.
      {"GET", get("/"), documentAnswer(page, Ending::Open), false},
      {"HEAD", "HEAD /board.json HTTP/1.1\r\n" + h + "\r\n",
       documentAnswer(board, Ending::Open, true), false},
      {"HEAD of a 404", "HEAD /nope HTTP/1.1\r\n" + h + "\r\n",
       textAnswer(404, "Not Found", "not found", Ending::Open, {}, true), false},
      {"POST", "POST / HTTP/1.1\r\n" + h + "Content-Length: 0\r\n\r\n", k405, false},
      {"a method in lower case", "get / HTTP/1.1\r\n" + h + "\r\n", k405, false},
      {"an unknown method", "BREW / HTTP/1.1\r\n" + h + "\r\n", k405, false},
      {"PUT with a body that is a request",
       "PUT /board.json HTTP/1.1\r\n" + h + "Content-Length: " + std::to_string(smuggled.size()) +
           "\r\n\r\n" + smuggled,
       textAnswer(405, "Method Not Allowed", "only GET and HEAD", Ending::Close,
                  "Allow: GET, HEAD\r\n"),
       true},
      {"the asterisk form", "OPTIONS * HTTP/1.1\r\n" + h + "\r\n", k400, true},
      // Ranges are not honoured: the whole document, as without them.
      {"Range past the end", get("/board.json", "Range: bytes=0-2000000\r\n"),
       documentAnswer(board, Ending::Open), false},
      {"Range and If-Range",
       get("/status.json", "Range: bytes=10-20\r\nIf-Range: " + status.etag + "\r\n"),
       documentAnswer(status, Ending::Open), false},
      {"Range of several parts", get("/", "Range: bytes=0-0,-1\r\n"),
       documentAnswer(page, Ending::Open), false},
      // Versions.
      {"HTTP/1.0", withFields("GET / HTTP/1.0", h), documentAnswer(page, Ending::Close), true},
      {"HTTP/1.0 kept alive", withFields("GET / HTTP/1.0", h + "Connection: keep-alive\r\n"),
       documentAnswer(page, Ending::OpenHttp10), false},
      {"HTTP/1.0 without a Host", "GET / HTTP/1.0\r\n\r\n",
       textAnswer(421, "Misdirected Request", "this server does not answer for that host",
                  Ending::Close),
       true},
      {"HTTP/2.0", withFields("GET / HTTP/2.0", h), k505, true},
      {"HTTP/0.9", withFields("GET / HTTP/0.9", h), k505, true},
      {"HTTP/1.2", withFields("GET / HTTP/1.2", h), k505, true},
      {"HTTP/1", withFields("GET / HTTP/1", h), k400, true},
      {"the version in lower case", withFields("GET / http/1.1", h), k400, true},
      {"no version", withFields("GET /", h), k400, true},
      {"two spaces", withFields("GET  / HTTP/1.1", h), k400, true},
      // Lengths and bodies.
      {"two lengths that differ, the body a request",
       get("/",
           "Content-Length: 0\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n") +
           smuggled,
       k400, true},
      {"the same length twice", get("/", "Content-Length: 5\r\nContent-Length: 5\r\n") + "hello",
       k400, true},
      {"a list of lengths", get("/", "Content-Length: 5, 5\r\n") + "hello", k400, true},
      {"a negative length", get("/", "Content-Length: -1\r\n"), k400, true},
      {"a signed length", get("/", "Content-Length: +5\r\n") + "hello", k400, true},
      {"an empty length", get("/", "Content-Length: \r\n"), k400, true},
      {"a length and chunks",
       get("/", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n", k400, true},
      {"chunks", get("/", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n", k413,
       true},
      {"another transfer coding", get("/", "Transfer-Encoding: identity\r\n"), k413, true},
      {"a body", get("/", "Content-Length: 5\r\n") + "hello", k413, true},
      {"a length of 0", get("/", "Content-Length: 0\r\n"), documentAnswer(page, Ending::Open),
       false},
      {"a length of 000", get("/", "Content-Length: 000\r\n"), documentAnswer(page, Ending::Open),
       false},
      // Syntax.
      {"a NUL", get("/", std::string("X-A: a\0b\r\n", 10)), k400, true},
      {"a bare CR", get("/", "X-A: a\rb\r\n"), k400, true},
      {"a bare LF", get("/", "X-A: a\nX-B: b\r\n"), k400, true},
      {"a request line ending in LF", "GET / HTTP/1.1\n" + h + "\r\n", k400, true},
      {"a folded line", get("/", "X-A: a\r\n b\r\n"), k400, true},
      {"a space before the colon", "GET / HTTP/1.1\r\nHost : 127.0.0.1:" + port + "\r\n\r\n", k400,
       true},
      {"a parenthesis in a name", get("/", "X(A): 1\r\n"), k400, true},
      {"a space in a name", get("/", "X A: 1\r\n"), k400, true},
      {"no colon", get("/", "Nonsense\r\n"), k400, true},
      {"no name", get("/", ": value\r\n"), k400, true},
      {"a control character in a value", get("/", "X-A: \x01\r\n"), k400, true},
      {"DEL in the target", get("/\x7f"), k400, true},
      {"a byte past ASCII in a value", get("/", "X-A: caf\xc3\xa9\r\n"),
       documentAnswer(page, Ending::Open), false},
      {"an empty line before the request", "\r\n" + get("/"), documentAnswer(page, Ending::Open),
       false},
      // Limits.
      {"a head of 8 KiB", padded(8192), documentAnswer(page, Ending::Open), false},
      {"a head of 8 KiB and a byte", padded(8193), k431, true},
      {"100 fields", fields(100), documentAnswer(page, Ending::Open), false},
      {"101 fields", fields(101), k431, true},
      {"a long request line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", k431, true},
      // Hosts.
      {"no Host", "GET / HTTP/1.1\r\n\r\n", k400, true},
      {"two Hosts", get("/", h), k400, true},
      {"another host", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", k421, false},
      {"a host in capitals", "GET / HTTP/1.1\r\nHost: LOCALHOST:" + port + "\r\n\r\n",
       documentAnswer(page, Ending::Open), false},
      {"the absolute form", get("http://127.0.0.1:" + port + "/status.json"),
       documentAnswer(status, Ending::Open), false},
      {"the absolute form for another host", get("http://evil.example/"), k421, false},
      {"the absolute form with a user", get("http://x@127.0.0.1:" + port + "/"), k400, true},
      {"another scheme", get("https://127.0.0.1:" + port + "/"), k400, true},
      // Routes.
      {"a query", get("/?x=1"), documentAnswer(page, Ending::Open), false},
      {"a day", get("/day/3"), documentAnswer(day, Ending::Open), false},
      {"an unknown path", get("/nope"), k404, false},
      {"day 0", get("/day/0"), k404, false},
      {"day 26", get("/day/26"), k404, false},
      {"day 03", get("/day/03"), k404, false},
      {"the template", get("/assets/page.mustache"), k404, false},
      {"the ranks", get("/ranks.json"), documentAnswer(ranks, Ending::Open), false},
      {"the latest stars", get("/recent.json"), documentAnswer(recent, Ending::Open), false},
      // Members, by key.
      {"a member", get("/member/101"), documentAnswer(member, Ending::Open), false},
      {"a member's JSON", get("/member/101.json"), documentAnswer(memberJson, Ending::Open), false},
      {"HEAD of a member", "HEAD /member/101 HTTP/1.1\r\n" + h + "\r\n",
       documentAnswer(member, Ending::Open, true), false},
      {"a member in escapes", get("/member/%31%30%31"), documentAnswer(member, Ending::Open),
       false},
      {"a member's tag", get("/member/101.json", "If-None-Match: " + memberJson.etag + "\r\n"),
       notModified(memberJson, Ending::Open), false},
      {"a member's gzip copy", get("/member/101.json", "Accept-Encoding: gzip\r\n"),
       documentAnswer(gzipMember, Ending::Open), false},
      {"an unknown member", get("/member/999"), k404, false},
      {"an unknown member's JSON", get("/member/999.json"), k404, false},
      {"no key", get("/member/"), k404, false},
      {"below a member", get("/member/101/x"), k404, false},
      {"a member and a slash", get("/member/101/"), k404, false},
      {"the JSON of the JSON", get("/member/101.json.json"), k404, false},
      {"an escape of no hex", get("/member/%zz1"), k404, false},
      {"an escape cut short", get("/member/10%3"), k404, false},
      {"a key in another case", get("/member/101.JSON"), k404, false},
      {"a way up", get("/assets/../serve"), k404, false},
      // Entity tags.
      {"its tag", get("/board.json", "If-None-Match: " + board.etag + "\r\n"),
       notModified(board, Ending::Open), false},
      {"its tag, weak", get("/board.json", "If-None-Match: W/" + board.etag + "\r\n"),
       notModified(board, Ending::Open), false},
      {"a list with its tag", get("/board.json", "If-None-Match: \"x\", " + board.etag + "\r\n"),
       notModified(board, Ending::Open), false},
      {"any tag", get("/board.json", "If-None-Match: *\r\n"), notModified(board, Ending::Open),
       false},
      {"a second field with its tag",
       get("/board.json", "If-None-Match: \"x\"\r\nIf-None-Match: " + board.etag + "\r\n"),
       notModified(board, Ending::Open), false},
      {"another tag", get("/board.json", "If-None-Match: \"0000000000000000\"\r\n"),
       documentAnswer(board, Ending::Open), false},
      {"its tag unquoted",
       get("/board.json", "If-None-Match: " + board.etag.substr(1, board.etag.size() - 2) + "\r\n"),
       documentAnswer(board, Ending::Open), false},
      // Encodings.
      {"gzip", get("/board.json", "Accept-Encoding: gzip, deflate\r\n"),
       documentAnswer(gzipBoard, Ending::Open), false},
      {"gzip weighed", get("/board.json", "Accept-Encoding: br;q=1, gzip; q=0.5\r\n"),
       documentAnswer(gzipBoard, Ending::Open), false},
      {"any coding", get("/board.json", "Accept-Encoding: *\r\n"),
       documentAnswer(gzipBoard, Ending::Open), false},
      {"gzip refused", get("/board.json", "Accept-Encoding: gzip;q=0, *\r\n"),
       documentAnswer(board, Ending::Open), false},
      {"a weight that is none", get("/board.json", "Accept-Encoding: gzip;q=2\r\n"),
       documentAnswer(board, Ending::Open), false},
      {"another coding", get("/board.json", "Accept-Encoding: br\r\n"),
       documentAnswer(board, Ending::Open), false},
      {"the gzip copy's tag",
       get("/board.json", "Accept-Encoding: gzip\r\nIf-None-Match: " + gzipBoard.etag + "\r\n"),
       notModified(gzipBoard, Ending::Open), false},
      // Connections.
      {"Connection: close", get("/", "Connection: close\r\n"), documentAnswer(page, Ending::Close),
       true},
      {"close among others", get("/", "Connection: keep-alive, close\r\n"),
       documentAnswer(page, Ending::Close), true},
      {"three pipelined", get("/status.json") + "HEAD / HTTP/1.1\r\n" + h + "\r\n" + get("/nope"),
       documentAnswer(status, Ending::Open) + documentAnswer(page, Ending::Open, true) + k404,
       false},
  };
  // Asks for a close, so exchange() also ends for rows that leave the connection open. Its answer
  // shows that the row's request was consumed to its last byte: anything left over would spoil
  // this request line.
  const std::string last = "GET /assets/icon.svg HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n";
  const std::string lastAnswer = documentAnswer(icon, Ending::Close);
  for (const Row& row : rows) {
    const std::string answer = exchange(row.request + last);
    const std::string expected = row.expected + (row.closes ? "" : lastAnswer);
    EXPECT_EQ(answer.size(), expected.size()) << row.name;
    // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps a failure from printing two whole
    // documents; the sizes above and the first 600 bytes tell enough.
    EXPECT_TRUE(answer == expected) << row.name << ":\n" << answer.substr(0, 600);
  }
}

// Keys are whatever the service sent. Each has the page its links name and no other: escapes
// are read once, '+' is itself, the ".json" of a key is escaped, and a path below a key is no
// page. A key that a browser cannot ask for (a segment of dots) is shown unlinked.
TEST_F(ServeRequestRules, EveryKeyHasThePageItsLinksName) {
  // A member key and its spelling in a link. In the table letters, digits, '-', '_' and '~' stay
  // as they are, and every other byte becomes '%' and two upper-case hex digits.
  struct KeyCase {
    std::string key;
    std::string segment;  // what the links write
  };
  // Some keys are there to be mistaken for each other. Decoding "%2541" twice would give "A",
  // which is another member, and "x.json" would clash with the JSON of "x" if its dot were not
  // escaped. The key with a NUL passes its length, 3, to keep the last letter.
  const std::vector<KeyCase> keys = {
      {"x", "x"},
      {"x.json", "x%2Ejson"},
      {"a/b", "a%2Fb"},
      {"%41", "%2541"},
      {"A", "A"},
      {"a b", "a%20b"},
      {"a+b", "a%2Bb"},
      {"..", "%2E%2E"},
      {"\xc3\xa9", "%C3%A9"},
      {"<b>&\"", "%3Cb%3E%26%22"},
      {"?q#f", "%3Fq%23f"},
      {std::string("n\0l", 3), "n%00l"},
      {"-_~", "-_~"},
  };
  std::vector<std::string> names;
  std::vector<std::string> keyList;
  // Names and keys are matched by position, so `names[i]` is the member with key `keys[i].key`.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    names.push_back("member " + std::to_string(i));
    keyList.push_back(keys[i].key);
  }
  service.serve(kServeBoardPath,
                Reply::json(kestry::testing::withMemberKeys(boardWithMembers(names), keyList)));
  // start() would serve its own three-member board, so the launch, the wait for the first fetch
  // and the Host line are repeated here for this one.
  serve = std::make_unique<ServeProcess>(KESTRY_LOOPBACK_PATH, service, std::vector<std::string>{},
                                         std::vector<std::string>{});
  ASSERT_TRUE(serve->waitForLog("fetched board 4711 (2021)"));
  hostLine = "Host: 127.0.0.1:" + std::to_string(serve->port()) + "\r\n";

  // The key of the JSON at `path`, or what the answer began with instead.
  const auto keyAt = [this](const std::string& path) -> std::string {
    const std::string answer =
        exchange("GET " + path + " HTTP/1.1\r\n" + hostLine + "Connection: close\r\n\r\n");
    // rfind at position 0 tests for a prefix. Any answer but a 200 yields its status line, so the
    // same lambda serves the 404 checks, and a failure shows what came instead of a key.
    if (answer.rfind("HTTP/1.1 200 ", 0) != 0) return answer.substr(0, answer.find("\r\n"));
    // The parser undoes the JSON escapes, so quotes, the NUL and non-ASCII bytes compare as the
    // raw key.
    return std::string(
        boost::json::parse(answer.substr(answer.find("\r\n\r\n") + 4)).at("key").as_string());
  };
  const Document page = fetch("/", "text/html; charset=utf-8");
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const KeyCase& c = keys[i];
    EXPECT_EQ(keyAt("/member/" + c.segment + ".json"), c.key) << c.segment;
    const Document memberPage = fetch("/member/" + c.segment, "text/html; charset=utf-8");
    // The closing tag is part of the match because "member 1" is also the beginning of "member
    // 10", "member 11" and "member 12".
    EXPECT_THAT(memberPage.body, HasSubstr("<h2 id=\"member-title\">" + names[i] + "</h2>"))
        << c.segment;
    const std::string link = "<a href=\"/member/" + c.segment + "\">" + names[i] + "</a>";
    // Browsers resolve "%2E%2E" like "..", as a step up, so a link could never reach this page.
    // The name stands in a plain cell, while the requests above, sent as raw bytes, still get the
    // member.
    if (c.key == "..") {
      EXPECT_THAT(page.body, Not(HasSubstr(link)));
      EXPECT_THAT(page.body, HasSubstr("<td class=\"name\">" + names[i] + "</td>"));
    } else {
      EXPECT_THAT(page.body, HasSubstr(link)) << c.segment;
    }
  }
  // The same keys as other requests spell them.
  const std::vector<std::pair<std::string, std::string>> spelled = {
      {"/member/x.json", "x"},
      {"/member/%41.json", "A"},
      {"/member/%2541.json", "%41"},
      {"/member/a+b.json", "a+b"},
      {"/member/%c3%a9.json", "\xc3\xa9"},
      {"/member/..json", "."},
      {"/member/...json", ".."},
      {"/member/x%2ejson.json", "x.json"},
  };
  for (const auto& [path, key] : spelled) {
    // "." is no member's key and marks the path that must not be found: "/member/..json" without
    // its suffix leaves ".", whereas "/member/...json" leaves "..", which exists.
    if (key == ".") {
      EXPECT_EQ(keyAt(path), "HTTP/1.1 404 Not Found") << path;
    } else {
      EXPECT_EQ(keyAt(path), key) << path;
    }
  }
  // Keys "a/b" and "a b" exist, yet a raw slash, a trailing slash or an escape cut short must not
  // lead to them.
  for (const std::string path : {"/member/a/b", "/member/a/b.json", "/member/a%2fb/", "/member/%",
                                 "/member/%2", "/member/a%20b%"}) {
    EXPECT_EQ(keyAt(path), "HTTP/1.1 404 Not Found") << path;
  }
}

// Whatever a request asks, across fetches that render the board again: every answer is exactly
// as long as it says, and the session is in none.
TEST_F(ServeRequestRules, NoAnswerCarriesMoreThanItsDocumentAcrossFetches) {
  // The clock steps past the refresh interval with each fetch, so viewers' requests keep causing
  // new ones and answers are given while the board is being replaced.
  start({"KESTRY_TEST_SERVE_STEP=1"});
  const std::vector<std::string> asks = {
      "Range: bytes=0-2000000\r\n", "Range: bytes=-100000\r\nIf-Range: \"x\"\r\n",
      "Accept-Encoding: gzip\r\nRange: bytes=5-\r\n", "Content-Length: 0\r\n"};
  const std::vector<std::string> paths = {
      "/",           "/board.json",      "/timeline.json",  "/status.json",
      "/day/1",      "/day/1.json",      "/assets/page.js", "/nope",
      "/member/100", "/member/100.json", "/ranks.json",     "/recent.json"};
  // Each round sends 48 requests, 12 paths with 4 sets of fields, each on its own connection.
  for (int round = 0; round < 4; ++round) {
    for (const std::string& path : paths) {
      for (const std::string& ask : asks) {
        std::string request = "GET " + path + " HTTP/1.1\r\n";
        request += hostLine;
        request += ask;
        request += "Connection: close\r\n\r\n";
        const std::string answer = exchange(request);
        const std::size_t end = answer.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << path;
        // What follows the blank line must be as long as announced: a body cut short or bytes
        // trailing behind it would both show here.
        EXPECT_EQ(headerValue(answer.substr(0, end + 2), "Content-Length"),
                  std::to_string(answer.size() - end - 4))
            << path << " " << ask;
        // Ranges are ignored, so no answer may claim to be a part or offer parts.
        EXPECT_THAT(answer, Not(HasSubstr("Content-Range"))) << path;
        EXPECT_THAT(answer, Not(HasSubstr("Accept-Ranges"))) << path;
      }
    }
    // The stepped clock makes the requests above ask for the next fetch.
    ASSERT_TRUE(serve->waitForLog("fetched board 4711 (2021): 3 members",
                                  static_cast<std::size_t>(round) + 2));
  }
}

// With the deadlines shortened: a connection that sends nothing, one that sends half a head,
// and one kept alive after an answer are all closed, the last after exactly its one answer.
TEST_F(ServeRequestRules, SilentHalfSentAndIdleConnectionsAreClosed) {
  start({"KESTRY_TEST_SERVE_DEADLINES=300,200"});
  // All three connections are open at the same time, so the server has to time each of them by
  // itself.
  RawConnection silent(serve->port());
  RawConnection half(serve->port());
  // The Host line ends in CRLF but the blank line is missing, so the head stays incomplete and the
  // server keeps waiting for the rest.
  ASSERT_TRUE(half.send("GET / HTTP/1.1\r\n" + hostLine));
  RawConnection kept(serve->port());
  ASSERT_TRUE(kept.send("GET /nope HTTP/1.1\r\n" + hostLine + "\r\n"));
  // An incomplete or absent request is dropped without any answer, not even an error.
  EXPECT_EQ(silent.readToEnd(), "");
  EXPECT_EQ(half.readToEnd(), "");
  // The answer carries no Connection: close, as the server meant to keep going; the idle deadline
  // ends the connection later and adds no bytes.
  EXPECT_EQ(kept.readToEnd(), textAnswer(404, "Not Found", "not found", Ending::Open));
}

// The thousandth answer on a connection is its last.
TEST_F(ServeRequestRules, AConnectionServesAThousandRequests) {
  start();
  std::string requests;
  // One request more than the limit, all sent at once. None asks for a close, so it must be the
  // server that ends the exchange.
  for (int i = 0; i < 1001; ++i) requests += "GET /nope HTTP/1.1\r\n" + hostLine + "\r\n";
  std::string expected;
  // Answers 1 to 999 leave the connection open. The thousandth announces the close, and the
  // request after it gets nothing.
  for (int i = 0; i < 999; ++i) {
    expected += textAnswer(404, "Not Found", "not found", Ending::Open);
  }
  expected += textAnswer(404, "Not Found", "not found", Ending::Close);
  const std::string answer = exchange(requests);
  EXPECT_EQ(answer.size(), expected.size());
  EXPECT_TRUE(answer == expected);
}

}  // namespace
