#include "watch/payload.h"

#include <kestry/text.h>
#include <boost/json.hpp>

#include <chrono>
#include <new>
#include <optional>
#include <utility>

#include "utc_text.h"
#include "watch/summary.h"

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

std::string stoppedText(const json::object& entry, ChatFormat format) {
  return "kestry watch stopped: the session for board " +
         escapedFor(PrintableName(json::value_to<std::string>(entry.at("board"))), format) +
         " is no longer valid";
}

}  // namespace

json::object changeObject(const Change& change, const StarPlace& place, std::string_view board,
                          std::int64_t year) {
  const bool star = change.Kind == ChangeKind::Star;
  const std::int64_t at = change.Earned.At.time_since_epoch().count();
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
    if (std::optional<std::string> shown = formatUtc(change.Earned.At)) {
      entry["at"] = *shown;
    }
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

std::string changeEntry(const Change& change, const StarPlace& place, std::string_view board,
                        std::int64_t year) {
  return json::serialize(changeObject(change, place, board, year));
}

std::string announcementEntry(json::array changes, std::string_view board, std::int64_t year) {
  return json::serialize(json::object{
      {"kind", "announcement"}, {"board", board}, {"year", year}, {"changes", std::move(changes)}});
}

std::string stopEntry(std::string_view board, std::int64_t year) {
  return json::serialize(json::object{{"kind", "stopped"}, {"board", board}, {"year", year}});
}

namespace {

// The line of each object of `items`, one under the other.
template <typename LineOf>
std::string lines(const json::array& items, LineOf lineOf) {
  std::string text;
  for (const json::value& item : items) {
    if (!text.empty()) {
      text += '\n';
    }
    text += lineOf(item.as_object());
  }
  return text;
}

}  // namespace

std::string entryText(const json::object& entry, ChatFormat format) {
  const auto kind = json::value_to<std::string>(entry.at("kind"));
  if (kind == "stopped") {
    return stoppedText(entry, format);
  }
  if (kind == "summary") {
    return lines(entry.at("items").as_array(),
                 [format](const json::object& item) { return summaryLine(item, format); });
  }
  if (kind != "announcement") {
    return changeLine(entry, format);
  }
  return lines(entry.at("changes").as_array(),
               [format](const json::object& change) { return changeLine(change, format); });
}

namespace {}  // namespace

RenderedEntry renderEntry(std::string_view entry, std::string_view format) {
  RenderedEntry rendered;
  try {
    boost::system::error_code error;
    json::value parsed = json::parse(entry, error);
    if (error || !parsed.is_object()) {
      rendered.body = tl::unexpected(Error{"an outbox entry does not read"});
      return rendered;
    }
    json::object& object = parsed.as_object();
    if (const json::value* kind = object.if_contains("kind"); kind && kind->is_string()) {
      rendered.kind = std::string(kind->get_string());
    }
    const ChatFormat chat = chatFormatOf(format);
    std::string text = entryText(object, chat);
    rendered.body = payloadOf(std::move(text), std::move(object), chat);
  } catch (const std::bad_alloc&) {
    // Not the entry's fault: it stays, and is rendered again later.
    rendered.body = tl::unexpected(Error{"out of memory", ErrorKind::OutOfMemory});
  } catch (const std::exception&) {
    rendered.body = tl::unexpected(Error{"an outbox entry does not read"});
  }
  return rendered;
}

Result<std::string> renderPayload(std::string_view entry, std::string_view format) {
  return renderEntry(entry, format).body;
}

}  // namespace kestry::app
