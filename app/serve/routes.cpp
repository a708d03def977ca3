/*
 * Picks the reply to a request whose head has parsed. A request first passes the host, method and
 * body rules; one that passes has its path turned into a route, the route into a document of the
 * snapshot or an embedded asset, and the document into a 200 or a 304. Failures are answered from
 * a table of fixed replies, or from the snapshot's own 503 while there is no board. Each document
 * reply carries a shared owner, so a snapshot replaced in the meantime stays alive until the reply
 * is gone.
 */
#include "serve/routes.h"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "serve/assets.h"
#include "serve/headers.h"

namespace kestry::app {
namespace {

const FixedAnswer& fixed(int status) {
  // Built on the first call and kept until the program ends, so replies made from it need no
  // owner.
  static const std::vector<FixedAnswer> kAnswers = {
      fixedAnswer(400, "bad request"),
      fixedAnswer(404, "not found"),
      fixedAnswer(405, "only GET and HEAD", "Allow: GET, HEAD\r\n"),
      fixedAnswer(413, "no request body is accepted"),
      fixedAnswer(421, "this server does not answer for that host; --allow-host NAME adds one"),
      fixedAnswer(431, "request head larger than 8 KiB or with more than 100 fields"),
      fixedAnswer(503, "too many connections from this address; try again shortly"),
      fixedAnswer(505, "only HTTP/1.0 and HTTP/1.1"),
  };
  for (const FixedAnswer& answer : kAnswers) {
    if (answer.status == status) return answer;
  }
  // A status without an entry gets the first one, so 400 has to stay at the front.
  return kAnswers.front();
}

// Goes by the ending alone, case included; a name with no type here is left out of the asset table
// and so answers 404.
std::optional<std::string_view> assetType(std::string_view name) {
  if (name.ends_with(".css")) return kCssType;
  if (name.ends_with(".js")) return kScriptType;
  if (name.ends_with(".svg")) return kSvgType;
  return std::nullopt;
}

// The servable files under their names, made once: they never change while the program runs.
// Templates are not among them.
const Document* findAsset(std::string_view name) {
  static const std::vector<std::pair<std::string_view, Document>> kAssets = [] {
    std::vector<std::pair<std::string_view, Document>> assets;
    for (const EmbeddedFile& file : embeddedFiles()) {
      if (const auto type = assetType(file.name)) {
        assets.emplace_back(file.name, makeDocument(std::string(file.bytes), *type));
      }
    }
    return assets;
  }();
  // The table is never changed once built, so the address handed out stays valid.
  for (const auto& [file, asset] : kAssets) {
    if (file == name) return &asset;
  }
  return nullptr;
}

// The document of `route` in `snapshot`, with what keeps its bytes alive when the snapshot
// itself does not; none when there is none yet, or no such document.
struct Found {
  const Document* document = nullptr;
  // Null when the document lives in the snapshot itself or in the asset table.
  std::shared_ptr<const void> owner;
};

// A null document means 404, unless `noBoard` was set, which makes it the snapshot's 503.
Found documentOf(const Route& route, const Snapshot& snapshot, bool& noBoard) {
  // "/day/1" is index 0. Other routes have day 0, which wraps to a huge index that they never use.
  const auto day = static_cast<std::size_t>(route.day - 1);
  const auto optional = [&noBoard](const std::optional<Document>& document) {
    noBoard = !document;
    return Found{document ? &*document : nullptr, nullptr};
  };
  switch (route.kind) {
    case Route::Kind::Page:
      return {&snapshot.page, nullptr};
    case Route::Kind::Status:
      return {&snapshot.statusJson, nullptr};
    case Route::Kind::Day:
      // In range because routeOf was given the size of dayPages as its day count.
      return {&snapshot.dayPages.at(day), nullptr};
    case Route::Kind::DayJson:
      // A day the calendar has may still lack JSON before the first board: that is a 503, not a
      // 404.
      noBoard = day >= snapshot.dayJson.size();
      return {noBoard ? nullptr : &snapshot.dayJson.at(day), nullptr};
    case Route::Kind::Member:
    case Route::Kind::MemberJson: {
      noBoard = !snapshot.members;
      if (noBoard) return {};
      auto documents = snapshot.members->find(route.memberKey);
      if (!documents) return {};
      const Document* document =
          route.kind == Route::Kind::Member ? &documents->page : &documents->json;
      // Moving the shared pointer leaves the object where it is, so `document` still points into
      // it.
      return {document, std::move(documents)};
    }
    case Route::Kind::Board:
      return optional(snapshot.boardJson);
    case Route::Kind::Timeline:
      return optional(snapshot.timelineJson);
    case Route::Kind::Ranks:
      return optional(snapshot.ranksJson);
    case Route::Kind::Recent:
      return optional(snapshot.recentJson);
    case Route::Kind::Asset:
      return {findAsset(route.assetName), nullptr};
    case Route::Kind::NotFound:
      break;
  }
  return {};
}

}  // namespace

// `keepOpen` is set in both outcomes; with no refusal, the caller uses it for the real answer.
std::optional<Reply> refused(const Request& request, const std::vector<std::string>& acceptedHosts,
                             bool mayKeepOpen, bool& keepOpen) {
  const Verdict verdict = checkRequest(request, acceptedHosts);
  keepOpen = verdict.keepOpen && mayKeepOpen;
  if (verdict.status == 0) return std::nullopt;
  return replyWith(fixed(verdict.status), keepOpen, request.minorVersion,
                   request.kind != Method::Head);
}

Reply answerWith(const Request& request, const Document& document,
                 std::shared_ptr<const void> owner, bool keepOpen) {
  // The encoding is chosen first, because the tag compared and the heads sent are those of that
  // representation.
  const Representation& sent = document.encoded(acceptsGzip(request));
  Reply reply;
  reply.keepOpen = keepOpen;
  reply.connection = connectionLine(keepOpen, request.minorVersion);
  // `sent` is still read below; from here the reply's owner is what holds it.
  reply.owner = std::move(owner);
  if (noneMatchNames(request, sent.etag)) {
    reply.status = 304;
    reply.head = sent.notModified;
    return reply;
  }
  reply.status = 200;
  reply.head = sent.ok;
  // HEAD gets the same head as GET, without the body.
  if (request.kind != Method::Head) reply.body = sent.body;
  return reply;
}

Reply notFound(const Request& request, bool keepOpen) {
  return replyWith(fixed(404), keepOpen, request.minorVersion, request.kind != Method::Head);
}

Reply answerFrom(const Request& request, std::string_view path,
                 const std::shared_ptr<const Snapshot>& snapshot, bool keepOpen) {
  // The days there are: the calendar's, as rendered.
  const Route route = routeOf(path, static_cast<std::int64_t>(snapshot->dayPages.size()));
  bool noBoard = false;
  Found found = documentOf(route, *snapshot, noBoard);
  if (found.document == nullptr) {
    if (!noBoard) return notFound(request, keepOpen);
    Reply reply =
        replyWith(snapshot->noBoard, keepOpen, request.minorVersion, request.kind != Method::Head);
    // This answer belongs to the snapshot, unlike the fixed ones, so the reply has to hold it.
    reply.owner = snapshot;
    return reply;
  }
  // Member documents bring their own owner; everything else is held through the snapshot.
  return answerWith(request, *found.document, found.owner ? std::move(found.owner) : snapshot,
                    keepOpen);
}

Reply respond(const Request& request, const std::shared_ptr<const Snapshot>& snapshot,
              const std::vector<std::string>& acceptedHosts, bool mayKeepOpen) {
  bool keepOpen = false;
  if (auto refusal = refused(request, acceptedHosts, mayKeepOpen, keepOpen)) return *refusal;
  return answerFrom(request, request.path, snapshot, keepOpen);
}

// Takes no request, so it answers as HTTP/1.1, with a body, and closes the connection.
Reply refusal(int status) { return replyWith(fixed(status), false, 1, true); }

Reply tooManyConnections() { return replyWith(fixed(503), false, 1, true); }

}  // namespace kestry::app
