#pragma once

// The request rules of `kestry serve`, in one place: the bytes of a request head in, the request
// or the refusal out, and then what the server answers it with. Pure functions over bytes, with
// no socket in sight, so that the rules can be read, tested and fuzzed as a table. Every header
// the server honours is read here (Host, Connection, Content-Length, Transfer-Encoding,
// If-None-Match, Accept-Encoding); any other header, Range and If-Range among them, is ignored.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestry::app {

// The request line and the header fields together, CRLFs included.
inline constexpr std::size_t kMaxHeadBytes = 8192;
inline constexpr std::size_t kMaxHeaderFields = 100;

enum class Method { Get, Head, Other };

struct HeaderField {
  std::string_view name;   // as sent; compared without regard to case
  std::string_view value;  // without the white space around it
};

// A request head that follows the rules, as views into the bytes it was read from.
struct Request {
  std::string_view method;
  Method kind = Method::Other;
  std::string_view target;                    // as sent
  std::string_view path;                      // the target's path, without the query
  std::optional<std::string_view> authority;  // of a target in absolute form ("http://host/")
  int minorVersion = 1;                       // HTTP/1.0 or HTTP/1.1
  std::array<HeaderField, kMaxHeaderFields> fields{};
  std::size_t fieldCount = 0;

  std::optional<std::string_view> host;  // the Host field, none when not sent
  bool hostRepeated = false;
  bool announcesBody = false;  // a Content-Length other than 0, or a Transfer-Encoding
  bool keepAlive = true;       // from the version and the Connection field
};

struct HeadParse {
  enum class Kind { Incomplete, Complete, Refused };
  Kind kind = Kind::Incomplete;
  std::size_t length = 0;  // Complete: the bytes of the head, its final empty line included
  int status = 0;          // Refused: 400, 431 or 505; the connection is then closed
};

// Reads the head at the start of `bytes` into `request`. Incomplete while the head may still
// end within kMaxHeadBytes; the same bytes and any that follow them give the same answer, so
// that it does not matter how a head arrives. Bytes after the head are the next request's: no
// request body is ever read.
HeadParse parseHead(std::string_view bytes, Request& request);

// What the server does with a request that parsed: the status of a refusal (0 when the route
// answers it) and whether the connection stays open after the answer.
struct Verdict {
  int status = 0;
  bool keepOpen = true;
};

// The rules after the syntax, in order: the Host field (400 when HTTP/1.1 has none or it is
// repeated, 421 when it or the absolute target's host is not one of `acceptedHosts`), the
// method (405), a body (413). A request that announces a body never keeps its connection.
Verdict checkRequest(const Request& request, const std::vector<std::string>& acceptedHosts);

// The documents there are, by path. Days are those of the board shown: `dayCount` of them,
// from 1; an asset is any name under /assets/, and a member any key under /member/ (decoded by
// memberKeyOf), both looked up by the caller.
struct Route {
  enum class Kind {
    Page,
    Day,
    DayJson,
    Member,
    MemberJson,
    Board,
    Timeline,
    Ranks,
    Recent,
    Status,
    Asset,
    NotFound
  };
  Kind kind = Kind::NotFound;
  std::int64_t day = 0;        // Day, DayJson
  std::string_view assetName;  // Asset
  std::string memberKey;       // Member, MemberJson
};
Route routeOf(std::string_view path, std::int64_t dayCount);

// Whether the If-None-Match fields of `request` name `etag` (weakly, as for GET) or are "*".
// A field that is not a list of entity tags names nothing.
bool noneMatchNames(const Request& request, std::string_view etag);

// Whether the Accept-Encoding fields let gzip be sent: named, or covered by "*", with a
// non-zero weight.
bool acceptsGzip(const Request& request);

}  // namespace kestry::app
