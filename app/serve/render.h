#pragma once

// Turns what the board holder has into the bytes `kestry serve` answers with: the pages, from
// the embedded templates (every value escaped by the template engine), and the JSON documents,
// each with its entity tag.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/options.h"
#include "serve/answers.h"
#include "serve/holder.h"
#include "serve/member_documents.h"

namespace kestry::app {

// The documents of one state of the board, each with its head and gzip copy made: a request
// only picks one and writes it.
struct Snapshot {
  Document page;  // "/"
  // "/day/1" on, one for each day of the event's calendar (the year's before the first board):
  // the days there are.
  std::vector<Document> dayPages;
  std::optional<Document> boardJson;  // "/board.json"; none before the first board
  std::optional<Document> timelineJson;
  std::optional<Document> ranksJson;   // "/ranks.json"
  std::optional<Document> recentJson;  // "/recent.json"
  // "/member/KEY" and "/member/KEY.json", made when asked for; none before the first board.
  std::shared_ptr<const MemberDocumentCache> members;
  std::vector<Document> dayJson;  // "/day/1.json" on, as dayPages; empty before the first board
  Document statusJson;            // "/status.json": the fetch times, the last failure, the days
  FixedAnswer noBoard;            // 503, why there is no board yet
};

struct RenderSettings {
  CommonOptions common;
  int refreshSeconds = 60;  // how often the page asks for /board.json
  std::string title;        // empty: "Board ID · YEAR"
  bool tv = false;          // every viewer gets the wall screen's layout
};

// The snapshot of `state` now, which holds until the next day of the event opens.
Rendering renderSnapshot(const RenderSettings& settings, const BoardState& state);

// JSON text with <, >, &, U+2028 and U+2029 written as \uXXXX escapes, so that it stays inert
// next to HTML and in every script context. Those characters only ever occur inside strings.
std::string htmlSafeJson(std::string_view json);

// "\"<16 hex digits>\"", from the body's bytes.
std::string entityTag(std::string_view body);

}  // namespace kestry::app
