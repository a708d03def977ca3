/*
 * Turns what the watcher has to announce into outbox messages: a JSON object for the event, a line
 * of chat text, and messageOf to wrap the two in the payload of the chosen format. A change takes
 * two steps, changeObject and later changeMessage, so the object has to carry everything its line
 * is worded from. The stop notice and the webhook test build object and text in a single call.
 */
#include "watch/payload.h"

#include <kestry/text.h>
#include <boost/json.hpp>

#include <chrono>
#include <optional>
#include <utility>

#include "common/options.h"
#include "utc_text.h"

namespace kestry::app {
namespace {

namespace json = boost::json;

std::string_view kindName(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Joined:
      return "joined";
    case ChangeKind::Renamed:
      return "renamed";
    case ChangeKind::Star:
      return "star";
    case ChangeKind::Left:
      return "left";
  }
  return "unknown";
}

// The wording depends on the entry alone: a string under "board_title" selects the form that names
// both title and board, anything else the short one. "board" must be present and a string, or at()
// or value_to throws.
std::string stoppedText(const json::object& entry, ChatFormat format) {
  if (const json::value* title = entry.if_contains("board_title");
      title != nullptr && title->is_string()) {
    return "kestry watch stopped watching " +
           escapedFor(PrintableName(title->get_string()), format) + ": the session for board " +
           escapedFor(PrintableName(json::value_to<std::string>(entry.at("board"))), format) +
           " is no longer valid";
  }
  return "kestry watch stopped: the session for board " +
         escapedFor(PrintableName(json::value_to<std::string>(entry.at("board"))), format) +
         " is no longer valid";
}

}  // namespace

json::object changeObject(const Change& change, const StarPlace& place, std::string_view board,
                          std::int64_t year) {
  const bool star = change.Kind == ChangeKind::Star;
  const std::int64_t at = change.Earned.At.time_since_epoch().count();
  // Every posted field is set here, null where it may not apply, so that a reader of the json
  // format finds the same keys for each kind. The assignments below replace those nulls.
  json::object entry{
      {"kind", kindName(change.Kind)},
      {"board", board},
      {"year", year},
      {"member_key", change.MemberKey},
      {"id", change.ID},
      {"name", change.Name},
      {"old_name", nullptr},
      {"day", nullptr},
      {"part", nullptr},
      {"at", nullptr},
      {"star_index", nullptr},
      {"stars", change.Stars},
      {"local_score", change.LocalScore},
      {"position", nullptr},
      {"elapsed", nullptr},
  };
  if (change.Kind == ChangeKind::Renamed) {
    entry["old_name"] = change.OldName;
  }
  if (star) {
    entry["day"] = change.Day;
    entry["part"] = change.Part;
    // Without a formatted time "at" stays null, while "at_seconds" below still holds the instant.
    if (std::optional<std::string> shown = formatUtc(change.Earned.At)) {
      entry["at"] = *shown;
    }
    // "at_seconds", "stars_then" and "points_then" exist for the chat line only; payloadOf erases
    // these three before a json payload is serialized.
    entry["at_seconds"] = at;
    entry["star_index"] = change.Earned.Index;
    if (place.position) {
      entry["position"] = *place.position;
    }
    if (place.elapsed) {
      entry["elapsed"] = *place.elapsed;
    }
    entry["stars_then"] = place.starsThen;
    entry["points_then"] = place.pointsThen;
  }
  return entry;
}

OutboxMessage changeMessage(json::object change, ChatFormat format) {
  // The kind is copied out and the line worded before the object is moved into messageOf;
  // afterwards neither could be read from it.
  auto kind = json::value_to<std::string>(change.at("kind"));
  std::string text = changeLine(change, format);
  return messageOf(std::move(kind), std::move(text), std::move(change), format);
}

OutboxMessage stopMessage(std::string_view board, std::int64_t year, ChatFormat format,
                          std::string_view title) {
  json::object entry{{"kind", "stopped"}, {"board", board}, {"year", year}};
  // The key is left out, not set to null or empty, when there is no title. In the json format a
  // title given here is posted too, since payloadOf does not erase it.
  if (!title.empty()) entry["board_title"] = title;
  std::string text = stoppedText(entry, format);
  return messageOf("stopped", std::move(text), std::move(entry), format);
}

OutboxMessage testMessage(std::string_view board, std::int64_t year, ChatFormat format) {
  std::string text =
      "kestry can post here: " + escapedFor(boardLabel(std::string(board), year), format);
  return messageOf("test", std::move(text),
                   json::object{{"kind", "test"}, {"board", board}, {"year", year}}, format);
}

}  // namespace kestry::app
