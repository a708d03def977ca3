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
#include "serve/pages.h"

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
  // What the list of several boards shows of this one: the member count and who leads.
  std::size_t memberCount = 0;
  std::vector<RankedLine> leaders;  // the first row and any tied with it in score and stars
};

struct RenderSettings {
  CommonOptions common;
  int refreshSeconds = 60;  // how often the page asks for /board.json
  std::string title;        // empty: "Board ID · YEAR"
  bool tv = false;          // every viewer gets the wall screen's layout
};

// Where a board's pages are when several boards are served.
struct PagePlace {
  // "/b/ID" or "/merged": what every link and every request of its pages starts with. Empty
  // for the one board at "/".
  std::string base;
  std::string note;  // a line under the title, e.g. which boards a merged board holds
};

// The snapshot of `state` now, which holds until the next day of the event opens.
Rendering renderSnapshot(const RenderSettings& settings, const BoardState& state,
                         const PagePlace& place = {});

// One board of several on the list at "/".
struct ListedBoard {
  std::string id;
  std::string title;  // empty: "Board ID"
  BoardState state;
  bool attempted = false;  // a first fetch has ended
  std::shared_ptr<const Snapshot> snapshot;
};

struct ListSettings {
  std::int64_t year = 0;
  int refreshSeconds = 60;
  std::string title;  // empty: "Boards · YEAR"
  bool tv = false;
};

// The list page of several boards, with a link to each and to the merged board, named
// `mergedName`.
Document renderList(const ListSettings& settings, const std::vector<ListedBoard>& boards,
                    const std::string& mergedName);

// "/b/" and the board's id as one path segment: where its pages are.
std::string boardBase(std::string_view id);

// JSON text with <, >, &, U+2028 and U+2029 written as \uXXXX escapes, so that it stays inert
// next to HTML and in every script context. Those characters only ever occur inside strings.
std::string htmlSafeJson(std::string_view json);

// "\"<16 hex digits>\"", from the body's bytes.
std::string entityTag(std::string_view body);

}  // namespace kestry::app
