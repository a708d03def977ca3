// libFuzzer target for the request rules of kestry serve: the bytes of a head in, the status of
// the answer and whether the connection stays open out. Besides crashes and undefined
// behaviour it checks that the answer does not depend on how the bytes arrive (a prefix that
// decides gives what the whole gives), and the rules that keep a body from being read as a
// request.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <kestry/calendar.h>

#include "serve/member_path.h"
#include "serve/request.h"

namespace {

using kestry::app::HeadParse;

void require(bool condition) {
  if (!condition) std::abort();
}

struct Outcome {
  HeadParse::Kind kind;
  int status;
  bool keepOpen;
  std::size_t length;
};

// `days`: the days of the board's calendar, which the day routes must keep to.
Outcome decide(std::string_view bytes, std::int64_t days, kestry::app::Request& request) {
  static const std::vector<std::string> kHosts = {"127.0.0.1:8080", "[::1]:8080", "board.example",
                                                  "localhost:8080"};
  const HeadParse head = kestry::app::parseHead(bytes, request);
  if (head.kind != HeadParse::Kind::Complete) return {head.kind, head.status, false, 0};
  const kestry::app::Verdict verdict = kestry::app::checkRequest(request, kHosts);
  int status = verdict.status;
  if (status == 0) {
    const auto route = kestry::app::routeOf(request.path, days);
    status = route.kind == kestry::app::Route::Kind::NotFound ? 404 : 200;
    if (route.kind == kestry::app::Route::Kind::Day ||
        route.kind == kestry::app::Route::Kind::DayJson) {
      require(route.day >= 1 && route.day <= days);
    }
    // A key read from a path is written back as a path that names it.
    if (route.kind == kestry::app::Route::Kind::Member ||
        route.kind == kestry::app::Route::Kind::MemberJson) {
      require(kestry::app::memberKeyOf(kestry::app::memberSegment(route.memberKey)) ==
              route.memberKey);
    }
    static_cast<void>(kestry::app::acceptsGzip(request));
    static_cast<void>(kestry::app::noneMatchNames(request, "\"0123456789abcdef\""));
  }
  return {head.kind, status, verdict.keepOpen, head.length};
}

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): bytes as text
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static kestry::app::Request request;
  // A calendar of 1 to 31 days, as a board may have.
  const auto days = 1 + static_cast<std::int64_t>(size % kestry::Calendar::kMostDays);
  const Outcome whole = decide(bytes, days, request);

  switch (whole.kind) {
    case HeadParse::Kind::Incomplete:
      require(size <= kestry::app::kMaxHeadBytes);
      break;
    case HeadParse::Kind::Refused:
      require(whole.status == 400 || whole.status == 431 || whole.status == 505);
      break;
    case HeadParse::Kind::Complete: {
      require(whole.length <= size && whole.length <= kestry::app::kMaxHeadBytes);
      const std::string_view head = bytes.substr(0, whole.length);
      require(head.ends_with("\r\n\r\n"));
      require(head.find('\0') == std::string_view::npos);
      require(request.fieldCount <= kestry::app::kMaxHeaderFields);
      // A body is never read: a request that announces one closes its connection, and only
      // GET and HEAD without one reach a route.
      if (request.announcesBody) require(!whole.keepOpen);
      if (whole.status == 200 || whole.status == 404) {
        require(request.kind != kestry::app::Method::Other && !request.announcesBody);
        require(request.host.has_value());
      }
      break;
    }
  }

  // The bytes as a member key: its link is a request target that parses, and names that very
  // key, for the page and for the JSON.
  {
    const std::string_view key = bytes.substr(0, 2000);
    const std::string segment = kestry::app::memberSegment(key);
    require(segment.find_first_of("./") == std::string::npos);
    for (const bool json : {false, true}) {
      const std::string target = "/member/" + segment + (json ? ".json" : "");
      const std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
      kestry::app::Request asked;
      require(kestry::app::parseHead(head, asked).kind == HeadParse::Kind::Complete);
      const auto route = kestry::app::routeOf(asked.path, days);
      require(route.kind ==
              (json ? kestry::app::Route::Kind::MemberJson : kestry::app::Route::Kind::Member));
      require(route.memberKey == key);
    }
    require(kestry::app::memberHref(key).empty() == (key == "." || key == ".."));
  }

  // Any prefix that decides decides as the whole does.
  if (size > 1) {
    const std::size_t cut = (static_cast<std::size_t>(data[0]) * 131 + data[size - 1]) % size;
    kestry::app::Request partial;
    const Outcome first = decide(bytes.substr(0, cut), days, partial);
    if (first.kind != HeadParse::Kind::Incomplete) {
      require(first.kind == whole.kind && first.status == whole.status &&
              first.keepOpen == whole.keepOpen && first.length == whole.length);
    }
  }
  return 0;
}
