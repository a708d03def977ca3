/*
 * Turns board changes into JSON entries and those entries into webhook bodies. changeEntry() and
 * stopEntry() write the entry; renderPayload() parses it again, lets textOf() build the sentence
 * from its fields alone, and wraps that for the chosen format. The keys and kind names are
 * therefore a contract between the two halves: change one side only, or keep entries in an older
 * shape, and rendering fails.
 */
#include "watch_payload.h"

#include <kestry/text.h>
#include <boost/json.hpp>

#include <chrono>
#include <new>
#include <optional>
#include <utility>

#include "utc_text.h"

namespace kestry::app {
namespace {

namespace json = boost::json;

// These names are stored in entries and compared in textOf(), so the two must change together.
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

// The markup characters Slack wants escaped, so a name like "<!channel>" cannot ping anybody.
std::string slackEscaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string plural(std::int64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// An empty name falls back to the id, so the entry needs both fields. A missing key or a wrong
// type throws, which renderPayload() turns into an error.
std::string shownName(const json::object& entry, const char* field) {
  const auto name = json::value_to<std::string>(entry.at(field));
  if (name.empty()) {
    // How the service itself shows a member who keeps their name private.
    return "anonymous user #" + std::to_string(entry.at("id").as_int64());
  }
  return PrintableName(name);
}

std::string textOf(const json::object& entry) {
  const auto kind = json::value_to<std::string>(entry.at("kind"));
  // Has to come before the name is read: stopEntry() writes neither name nor id, and shownName()
  // would throw.
  if (kind == "stopped") {
    return "kestry watch stopped: the session for board " +
           PrintableName(json::value_to<std::string>(entry.at("board"))) + " is no longer valid";
  }
  const std::string name = shownName(entry, "name");
  if (kind == "joined") {
    return name + " joined the board";
  }
  if (kind == "left") {
    return name + " left the board";
  }
  // Either name may be the empty one: "anonymous user #7 is now called Ann".
  if (kind == "renamed") {
    return shownName(entry, "old_name") + " is now called " + name;
  }
  // Whatever kind is left is read as a star. An entry of another kind has a null day, so
  // as_int64() throws here.
  const std::int64_t day = entry.at("day").as_int64();
  const std::chrono::sys_seconds at{std::chrono::seconds(entry.at("at_seconds").as_int64())};
  std::string text = name + " earned day " + std::to_string(day) + ", part " +
                     std::to_string(entry.at("part").as_int64()) + " at " +
                     utcTimeOfDay(at).substr(0, 5) + " UTC";
  // The date only when it is not the day's own, to keep the common line short; none for a year
  // past what the date format can write.
  const std::optional<UtcParts> parts = utcParts(at);
  // Day 5 solved on 5 December of the entry's year gets no date; solved at 02:00 UTC on the 6th,
  // it gets one.
  if (parts && (parts->date.month() != std::chrono::December ||
                static_cast<unsigned>(parts->date.day()) != day ||
                static_cast<int>(parts->date.year()) != entry.at("year").as_int64())) {
    text += " on " + utcDate(*parts);
  }
  return text + " (now " + plural(entry.at("stars").as_int64(), "star", "stars") + ", " +
         plural(entry.at("local_score").as_int64(), "point", "points") + ")";
}

}  // namespace

std::string changeEntry(const Change& change, std::string_view board, std::int64_t year) {
  const bool star = change.Kind == ChangeKind::Star;
  const std::int64_t at = change.Earned.At.time_since_epoch().count();
  // The keys that do not apply start as null, and the assignments below overwrite them in place.
  // Only at_seconds is added later, and only for a star.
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
  };
  if (change.Kind == ChangeKind::Renamed) {
    entry["old_name"] = change.OldName;
  }
  if (star) {
    entry["day"] = change.Day;
    entry["part"] = change.Part;
    // A time that cannot be formatted leaves "at" null, while at_seconds still carries it for the
    // sentence.
    if (std::optional<std::string> shown = formatUtc(change.Earned.At)) {
      entry["at"] = *shown;
    }
    entry["at_seconds"] = at;
    entry["star_index"] = change.Earned.Index;
  }
  return json::serialize(entry);
}

std::string stopEntry(std::string_view board, std::int64_t year) {
  return json::serialize(json::object{{"kind", "stopped"}, {"board", board}, {"year", year}});
}

Result<std::string> renderPayload(std::string_view entry, std::string_view format) {
  // Bad syntax comes back through the error code, but a missing or mistyped field throws from
  // textOf(). std::bad_alloc is itself a std::exception, so its handler must stand first or
  // running out of memory would be blamed on the entry.
  try {
    boost::system::error_code error;
    json::value parsed = json::parse(entry, error);
    if (error || !parsed.is_object()) {
      return tl::unexpected(Error{"an outbox entry does not read"});
    }
    json::object& object = parsed.as_object();
    std::string text = textOf(object);
    if (format == "slack") {
      return json::serialize(json::object{{"text", slackEscaped(text)}});
    }
    if (format == "discord") {
      // No name on the board may mention @everyone, a role or a user.
      return json::serialize(json::object{{"content", std::move(text)},
                                          {"allowed_mentions", {{"parse", json::array{}}}}});
    }
    // Any format but the two above ends here. The erase must follow textOf(), which reads
    // at_seconds; for kinds without that key it does nothing.
    object.erase("at_seconds");
    object["text"] = text;
    return json::serialize(object);
  } catch (const std::bad_alloc&) {
    // Not the entry's fault: it stays, and is rendered again later.
    return tl::unexpected(Error{"out of memory", ErrorKind::OutOfMemory});
  } catch (const std::exception&) {
    return tl::unexpected(Error{"an outbox entry does not read"});
  }
}

// Text that does not parse, or has no string kind, yields "entry", so even an entry
// renderPayload() rejects can be named in a log line.
std::string entryKind(std::string_view entry) {
  boost::system::error_code error;
  const json::value parsed = json::parse(entry, error);
  if (!error && parsed.is_object()) {
    const json::value* kind = parsed.as_object().if_contains("kind");
    if (kind != nullptr && kind->is_string()) {
      return std::string(kind->get_string());
    }
  }
  return "entry";
}

}  // namespace kestry::app
