#include "serve/request.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "serve/listen.h"
#include "serve/member_path.h"

namespace kestry::app {
namespace {

// tchar of HTTP: what a method or a header name is made of.
bool isTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

// A field value's bytes: visible characters, space, tab and bytes past ASCII; no control
// character, NUL, CR or LF among them.
bool isValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

bool isWhite(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isWhite(text.front())) text.remove_prefix(1);
  while (!text.empty() && isWhite(text.back())) text.remove_suffix(1);
  return text;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameWord(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// Calls `each` with every element of a comma-separated list, trimmed; empty ones left out.
template <typename Each>
void forEachElement(std::string_view list, Each each) {
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view element = trimmed(list.substr(0, comma));
    if (!element.empty()) each(element);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

HeadParse refused(int status) { return {HeadParse::Kind::Refused, 0, status}; }

// "GET /path HTTP/1.1": exactly one space between the three parts, a token for the method, a
// target of visible ASCII, the version in its one spelling.
int readRequestLine(std::string_view line, Request& request) {
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return 400;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    return 400;
  }
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!isToken(request.method) || request.target.empty()) return 400;
  if (!std::all_of(request.target.begin(), request.target.end(),
                   [](char c) { return c > 0x20 && c < 0x7f; })) {
    return 400;
  }
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return 400;
  }
  if (version[5] != '1' || version[7] > '1') return 505;
  request.minorVersion = version[7] - '0';
  request.kind = request.method == "GET"    ? Method::Get
                 : request.method == "HEAD" ? Method::Head
                                            : Method::Other;

  std::string_view target = request.target;
  if (target.front() != '/') {
    // Absolute form: "http://authority/path"; any other form names nothing served here.
    constexpr std::string_view kScheme = "http://";
    if (target.size() < kScheme.size() || !sameWord(target.substr(0, kScheme.size()), kScheme)) {
      return 400;
    }
    target.remove_prefix(kScheme.size());
    const std::size_t end = target.find_first_of("/?");
    const std::string_view authority = target.substr(0, end);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return 400;
    request.authority = authority;
    target = end == std::string_view::npos ? std::string_view("/") : target.substr(end);
    if (target.front() == '?') target = "/";
  }
  request.path = target.substr(0, target.find('?'));
  return 0;
}

// One header field line; the status of its refusal, or 0.
int readField(std::string_view line, Request& request, bool& lengthSeen, bool& chunked) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return 400;
  const std::string_view name = line.substr(0, colon);
  // A space before the colon, or any byte a name may not have: refused, never guessed at.
  if (!isToken(name)) return 400;
  const std::string_view value = trimmed(line.substr(colon + 1));
  if (request.fieldCount == kMaxHeaderFields) return 431;
  request.fields.at(request.fieldCount++) = {name, value};

  if (sameWord(name, "Host")) {
    if (request.host) request.hostRepeated = true;
    request.host = value;
  } else if (sameWord(name, "Content-Length")) {
    // One length, digits only: a second one, even the same, or a list, is how a body gets
    // read as the next request.
    if (lengthSeen || value.empty() ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return 400;
    }
    lengthSeen = true;
    if (value.find_first_not_of('0') != std::string_view::npos) request.announcesBody = true;
  } else if (sameWord(name, "Transfer-Encoding")) {
    chunked = true;
    request.announcesBody = true;
  } else if (sameWord(name, "Connection")) {
    forEachElement(value, [&request](std::string_view option) {
      if (sameWord(option, "close")) request.keepAlive = false;
    });
  }
  return 0;
}

bool connectionAsksKeepAlive(const Request& request) {
  bool asked = false;
  for (std::size_t i = 0; i < request.fieldCount; ++i) {
    const HeaderField& field = request.fields.at(i);
    if (!sameWord(field.name, "Connection")) continue;
    forEachElement(field.value, [&asked](std::string_view option) {
      if (sameWord(option, "keep-alive")) asked = true;
    });
  }
  return asked;
}

// The quoted part of an entity tag, [W/]"opaque", without the W/ of a weak one; none for what
// is not a tag.
std::optional<std::string_view> quotedPart(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return std::nullopt;
  const std::string_view inner = tag.substr(1, tag.size() - 2);
  const bool valid = std::all_of(inner.begin(), inner.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == 0x21 || (byte >= 0x23 && byte != 0x7f);
  });
  if (!valid) return std::nullopt;
  return tag;
}

// A weight of Accept-Encoding: "q=0" to "q=1" with up to three decimals; whether it is above 0,
// or none for a weight that is not one.
std::optional<bool> positiveWeight(std::string_view parameter) {
  parameter = trimmed(parameter);
  if (parameter.size() < 3 || lower(parameter[0]) != 'q' || parameter[1] != '=') {
    return std::nullopt;
  }
  const std::string_view number = parameter.substr(2);
  if (number == "1" || number == "0") return number == "1";
  if (number.size() < 2 || number.size() > 5 || number[1] != '.' ||
      (number[0] != '0' && number[0] != '1')) {
    return std::nullopt;
  }
  const std::string_view decimals = number.substr(2);
  if (!std::all_of(decimals.begin(), decimals.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (number[0] == '1') {
    if (decimals.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
    return true;
  }
  return decimals.find_first_not_of('0') != std::string_view::npos;
}

}  // namespace

HeadParse parseHead(std::string_view bytes, Request& request) {
  // Fields past fieldCount are never read, so they are left as they are.
  request.method = request.target = request.path = {};
  request.kind = Method::Other;
  request.authority.reset();
  request.minorVersion = 1;
  request.fieldCount = 0;
  request.host.reset();
  request.hostRepeated = request.announcesBody = false;
  request.keepAlive = true;
  // Only the first kMaxHeadBytes can hold a head; a line ending past them cannot count.
  const std::string_view window = bytes.substr(0, kMaxHeadBytes);
  std::size_t at = 0;
  bool lineRead = false;
  bool lengthSeen = false;
  bool chunked = false;
  while (true) {
    const std::size_t lf = window.find('\n', at);
    if (lf == std::string_view::npos) {
      // A CR only ever comes before the LF of its line; anything else is refused at once.
      const std::string_view partial = window.substr(at);
      const std::size_t cr = partial.find('\r');
      if (cr != std::string_view::npos && cr + 1 < partial.size()) return refused(400);
      if (partial.find('\0') != std::string_view::npos) return refused(400);
      if (bytes.size() > kMaxHeadBytes) return refused(431);
      return {};
    }
    if (lf == at || window[lf - 1] != '\r') return refused(400);  // a bare LF
    const std::string_view line = window.substr(at, lf - 1 - at);
    if (line.find('\r') != std::string_view::npos) return refused(400);  // a bare CR
    at = lf + 1;
    if (!lineRead) {
      if (line.empty()) continue;  // empty lines before a request are ignored
      if (const int status = readRequestLine(line, request); status != 0) return refused(status);
      lineRead = true;
      continue;
    }
    if (line.empty()) break;
    // A line folded onto the one before it is refused, not unfolded.
    if (isWhite(line.front())) return refused(400);
    if (!std::all_of(line.begin(), line.end(),
                     [](char c) { return isValueChar(static_cast<unsigned char>(c)); })) {
      return refused(400);
    }
    if (const int status = readField(line, request, lengthSeen, chunked); status != 0) {
      return refused(status);
    }
  }
  if (lengthSeen && chunked) return refused(400);
  if (request.minorVersion == 0)
    request.keepAlive = request.keepAlive && connectionAsksKeepAlive(request);
  return {HeadParse::Kind::Complete, at, 0};
}

Verdict checkRequest(const Request& request, const std::vector<std::string>& acceptedHosts) {
  const bool keep = request.keepAlive && !request.announcesBody;
  if (request.hostRepeated || (request.minorVersion == 1 && !request.host)) return {400, false};
  if (!hostAccepted(request.host.value_or(""), acceptedHosts) ||
      (request.authority && !hostAccepted(*request.authority, acceptedHosts))) {
    return {421, keep};
  }
  if (request.kind == Method::Other) return {405, keep};
  if (request.announcesBody) return {413, false};
  return {0, keep};
}

Route routeOf(std::string_view path, std::int64_t dayCount) {
  constexpr std::string_view kAssets = "/assets/";
  constexpr std::string_view kDay = "/day/";
  constexpr std::string_view kMember = "/member/";
  Route route;
  if (path == "/") {
    route.kind = Route::Kind::Page;
  } else if (path == "/board.json") {
    route.kind = Route::Kind::Board;
  } else if (path == "/timeline.json") {
    route.kind = Route::Kind::Timeline;
  } else if (path == "/ranks.json") {
    route.kind = Route::Kind::Ranks;
  } else if (path == "/recent.json") {
    route.kind = Route::Kind::Recent;
  } else if (path == "/status.json") {
    route.kind = Route::Kind::Status;
  } else if (path.starts_with(kAssets)) {
    route.kind = Route::Kind::Asset;
    route.assetName = path.substr(kAssets.size());
  } else if (path.starts_with(kMember)) {
    // The suffix is read before the escapes: the JSON of "x.json" is /member/x%2Ejson.json.
    std::string_view segment = path.substr(kMember.size());
    const bool json = segment.ends_with(".json");
    if (json) segment.remove_suffix(5);
    auto key = memberKeyOf(segment);
    if (!key) return route;
    route.kind = json ? Route::Kind::MemberJson : Route::Kind::Member;
    route.memberKey = std::move(*key);
  } else if (path.starts_with(kDay)) {
    std::string_view number = path.substr(kDay.size());
    const bool json = number.ends_with(".json");
    if (json) number.remove_suffix(5);
    // Digits without a sign or a leading zero.
    if (number.empty() || number.front() == '0' || number.size() > 4) return route;
    std::int64_t day = 0;
    const auto [end, problem] = std::from_chars(number.data(), number.data() + number.size(), day);
    if (problem != std::errc{} || end != number.data() + number.size() || day < 1 ||
        day > dayCount) {
      return route;
    }
    route.kind = json ? Route::Kind::DayJson : Route::Kind::Day;
    route.day = day;
  }
  return route;
}

bool noneMatchNames(const Request& request, std::string_view etag) {
  const auto wanted = quotedPart(etag);
  for (std::size_t i = 0; i < request.fieldCount; ++i) {
    const HeaderField& field = request.fields.at(i);
    if (!sameWord(field.name, "If-None-Match")) continue;
    if (field.value == "*") return true;
    bool valid = true;
    bool named = false;
    forEachElement(field.value, [&](std::string_view element) {
      const auto tag = quotedPart(element);
      if (!tag) {
        valid = false;
      } else if (tag == wanted) {
        named = true;
      }
    });
    if (valid && named) return true;
  }
  return false;
}

bool acceptsGzip(const Request& request) {
  std::optional<bool> gzip;
  std::optional<bool> any;
  for (std::size_t i = 0; i < request.fieldCount; ++i) {
    const HeaderField& field = request.fields.at(i);
    if (!sameWord(field.name, "Accept-Encoding")) continue;
    forEachElement(field.value, [&](std::string_view element) {
      const std::size_t semicolon = element.find(';');
      const std::string_view coding = trimmed(element.substr(0, semicolon));
      std::optional<bool> weight = true;
      if (semicolon != std::string_view::npos)
        weight = positiveWeight(element.substr(semicolon + 1));
      if (!weight) return;  // a weight that is not one: the element is left out
      if (sameWord(coding, "gzip") || sameWord(coding, "x-gzip")) {
        gzip = *weight;
      } else if (coding == "*") {
        any = *weight;
      }
    });
  }
  if (gzip) return *gzip;
  return any.value_or(false);
}

}  // namespace kestry::app
