/*
 * Answers requests from within httplib's pre-routing handler. installRoutes() registers one that
 * refuses a wrong host, a method other than GET or HEAD, or an announced body, and otherwise calls
 * route(). Static files come from a table built once; everything else comes from a single snapshot
 * taken from the holder for that request. Answers with an entity tag pass through answerBytes(),
 * which chooses between 304 and 200 and hands httplib a view of the bytes together with a share in
 * whatever owns them.
 */
#include "serve_routes.h"

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <kestry/text.h>

#include "common.h"
#include "output.h"
#include "serve_assets.h"
#include "serve_headers.h"
#include "serve_listen.h"
#include "serve_render.h"

namespace kestry::app {
namespace {

using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

void answerText(Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text) + "\n", std::string(kTextType));
}

// Judges by the headers alone, without reading from the connection. Any Transfer-Encoding counts
// as a body, and so does a Content-Length other than an absent, empty or plain "0" one.
bool announcesBody(const Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string length = req.get_header_value("Content-Length");
  return !length.empty() && length != "0";
}

// Whether `header` (an If-None-Match value) names `etag`, or is "*".
bool tagMatches(std::string_view header, std::string_view etag) {
  // Takes one list entry per pass. With the header "a", W/"b" and the tag "b", the first pass
  // compares "a" and fails; the second trims the space, drops W/ and matches.
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view tag = header.substr(0, comma);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);  // weak comparison, as for GET
    if (tag == "*" || tag == etag) return true;
    // Needed before the step below: npos + 1 wraps to 0, so the last entry would be compared
    // forever.
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

// `owner` keeps `body` alive until the answer has gone out: the bytes are written from where
// they lie, never copied per request.
void answerBytes(const Request& req, Response& res, std::string_view body, std::string_view type,
                 const std::string& etag, std::shared_ptr<const void> owner = nullptr) {
  // Both headers are set ahead of the tag check so that a 304 carries them too. "no-cache" lets a
  // browser keep its copy but makes it ask again before each use, which is what brings
  // If-None-Match here.
  res.set_header("ETag", etag);
  res.set_header("Cache-Control", "no-cache");
  if (req.has_header("If-None-Match") && tagMatches(req.get_header_value("If-None-Match"), etag)) {
    res.status = 304;
    res.set_header("Content-Type", std::string(type));
    return;
  }
  res.status = 200;
  // httplib calls the provider after the handler has returned, possibly several times with a
  // growing offset. The lambda holds only a view of the bytes, so `owner` has to be captured with
  // it; it stays null for assets, whose bytes outlive the request anyway.
  res.set_content_provider(body.size(), std::string(type),
                           [body, owner = std::move(owner)](std::size_t offset, std::size_t length,
                                                            httplib::DataSink& sink) {
                             return sink.write(body.data() + offset, length);
                           });
}

void answerRendered(const Request& req, Response& res, const Rendered& rendered,
                    std::string_view type, const std::shared_ptr<const Snapshot>& snapshot) {
  // `rendered` must be a part of `snapshot`, since the snapshot is what gets held as owner of the
  // body.
  answerBytes(req, res, rendered.body, type, rendered.etag, snapshot);
}

// 1 to `days` from "1" on, without signs or leading zeros.
std::optional<std::size_t> dayNumber(std::string_view text, std::size_t days) {
  // Each day has a single spelling: "7" is accepted, "07" and "0" are not. Two characters at most
  // keep the value below 100.
  if (text.empty() || text.front() == '0' || text.size() > 2) return std::nullopt;
  std::size_t day = 0;
  const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), day);
  // The check of `end` refuses trailing characters: "1x" parses as 1 but stops before the x.
  if (problem != std::errc{} || end != text.data() + text.size() || day < 1 || day > days) {
    return std::nullopt;
  }
  return day;
}

// The suffix also decides what may be served: a file for which this returns nothing never enters
// the table in findAsset().
std::optional<std::string_view> assetType(std::string_view name) {
  if (name.ends_with(".css")) return kCssType;
  if (name.ends_with(".js")) return kScriptType;
  if (name.ends_with(".svg")) return std::string_view("image/svg+xml; charset=utf-8");
  return std::nullopt;
}

struct Asset {
  std::string_view bytes;
  std::string_view type;
  std::string etag;
};

// The servable files under their names, with their tags worked out once: they never change
// while the program runs. Templates are not among them.
const Asset* findAsset(std::string_view name) {
  // Initialised once, even if several workers get here together, and not changed afterwards, so
  // the pointers handed out stay valid.
  static const std::vector<std::pair<std::string_view, Asset>> kAssets = [] {
    std::vector<std::pair<std::string_view, Asset>> assets;
    for (const EmbeddedFile& file : embeddedFiles()) {
      if (const auto type = assetType(file.name)) {
        assets.emplace_back(file.name, Asset{file.bytes, *type, entityTag(file.bytes)});
      }
    }
    return assets;
  }();
  for (const auto& [file, asset] : kAssets) {
    if (file == name) return &asset;
  }
  return nullptr;
}

void route(const Request& req, Response& res, BoardHolder& holder) {
  constexpr std::string_view kAssets = "/assets/";
  const std::string_view path = req.path;
  if (path.starts_with(kAssets)) {
    const Asset* asset = findAsset(path.substr(kAssets.size()));
    if (asset == nullptr) return answerText(res, 404, "not found");
    return answerBytes(req, res, asset->bytes, asset->type, asset->etag);
  }

  // Taken once per request, so that the body, its tag and the number of days all belong to the
  // same rendering.
  const auto snapshot = holder.snapshot();
  if (path == "/") return answerRendered(req, res, snapshot->page, kHtmlType, snapshot);
  if (path == "/status.json") {
    return answerRendered(req, res, snapshot->statusJson, kJsonType, snapshot);
  }
  if (path == "/board.json" || path == "/timeline.json") {
    const auto& json = path == "/board.json" ? snapshot->boardJson : snapshot->timelineJson;
    if (!json) return answerText(res, 503, snapshot->noBoard);
    return answerRendered(req, res, *json, kJsonType, snapshot);
  }
  constexpr std::string_view kDay = "/day/";
  if (path.starts_with(kDay)) {
    // "/day/7.json" leaves "7.json", then "7" with `json` set, and is served from index 6. A
    // number beyond the calendar falls through to the 404 at the end.
    std::string_view rest = path.substr(kDay.size());
    const bool json = rest.ends_with(".json");
    if (json) rest.remove_suffix(5);
    // The days there are: the calendar's, as rendered.
    if (const auto day = dayNumber(rest, snapshot->dayPages.size())) {
      if (!json)
        return answerRendered(req, res, snapshot->dayPages.at(*day - 1), kHtmlType, snapshot);
      // Pages can exist while there is no JSON for the days; this check comes first because at()
      // would throw on the empty list.
      if (snapshot->dayJson.empty()) return answerText(res, 503, snapshot->noBoard);
      return answerRendered(req, res, snapshot->dayJson.at(*day - 1), kJsonType, snapshot);
    }
  }
  answerText(res, 404, "not found");
}

}  // namespace

void installRoutes(BoundedServer& server, BoardHolder& holder, RouteSettings settings) {
  httplib::Headers common;
  for (const auto& [name, value] : securityHeaders()) common.emplace(name, value);
  server.set_default_headers(std::move(common));

  server.set_pre_routing_handler(
      [&holder, hosts = std::move(settings.acceptedHosts)](const Request& req, Response& res) {
        // Done before any of the refusals, because whichever answer follows, the unread body would
        // otherwise be taken for the next request on the connection.
        if (announcesBody(req)) BoundedServer::closeAfterThisAnswer();
        if (!hostAccepted(req.get_header_value("Host"), hosts)) {
          answerText(res, 421, "this server does not answer for that host");
        } else if (req.method != "GET" && req.method != "HEAD") {
          res.set_header("Allow", "GET, HEAD");
          answerText(res, 405, "only GET and HEAD");
        } else if (announcesBody(req)) {
          answerText(res, 413, "no request body is accepted");
        } else {
          route(req, res, holder);
        }
        // Returned in every case, refusals included, so httplib does not go on to look for a
        // handler of its own.
        return HandlerResponse::Handled;
      });

  if (settings.accessLog) {
    server.set_logger([](const Request& req, const Response& res) {
      logLine(PrintableName(req.method + " " + req.path) + " " + std::to_string(res.status) + " " +
              std::to_string(res.body.size()) + " " + req.remote_addr);
    });
  }
}

}  // namespace kestry::app
