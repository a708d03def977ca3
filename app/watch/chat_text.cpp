/*
 * Writes one queued change as a line of chat text. changeLine puts the board's name in front when
 * there is one, and lineOf picks the wording by "kind", with starLine and whenOf filling in a
 * star's details. Required fields are read with at(), which throws if they are missing, while the
 * optional ones are looked up first and left out of the line when absent.
 */
#include "watch/chat_text.h"

#include <chrono>
#include <optional>

#include "utc_text.h"
#include "views/day.h"

namespace kestry::app {
namespace {

namespace json = boost::json;

std::string nameOf(const json::object& change, const char* field, ChatFormat format) {
  return shownName(json::value_to<std::string>(change.at(field)), change.at("id").as_int64(),
                   format);
}

// "0:12:00 after opening", or the star's instant for a day that has no opening.
std::string whenOf(const json::object& change) {
  // An entry queued before places were kept has no "elapsed": it shows the instant.
  if (const json::value* elapsed = change.if_contains("elapsed");
      elapsed != nullptr && !elapsed->is_null()) {
    const std::int64_t seconds = elapsed->as_int64();
    // As `kestry show --day` writes it, without the sign the words give.
    const std::string shown = clockDuration(seconds);
    // The sign is cut off because "before" says it: -300 becomes "-0:05:00" and then "0:05:00
    // before opening". Zero counts as after.
    return seconds < 0 ? shown.substr(1) + " before opening" : shown + " after opening";
  }
  return "at " + utcWords(std::chrono::sys_seconds{
                     std::chrono::seconds(change.at("at_seconds").as_int64())});
}

std::string starLine(const json::object& change, ChatFormat format) {
  std::string line = nameOf(change, "name", format) + ": day " +
                     std::to_string(change.at("day").as_int64()) + " part " +
                     std::to_string(change.at("part").as_int64()) + ", ";
  if (const json::value* position = change.if_contains("position");
      position != nullptr && !position->is_null()) {
    line += ordinal(position->as_int64()) + ", ";
  }
  const json::value* stars = change.if_contains("stars_then");
  const json::value* points = change.if_contains("points_then");
  line += whenOf(change);
  // The totals are shown as a pair or not at all.
  if (stars != nullptr && points != nullptr) {
    line += " (" + plural(stars->as_int64(), "star", "stars") + ", " +
            plural(points->as_int64(), "point", "points") + ")";
  }
  return line;
}

// The line without the board's name.
std::string lineOf(const json::object& change, ChatFormat format);

}  // namespace

std::string changeLine(const json::object& change, ChatFormat format) {
  const json::value* title = change.if_contains("board_title");
  const std::string prefix =
      title != nullptr && title->is_string() ? boardPrefix(title->get_string(), format) : "";
  return prefix + lineOf(change, format);
}

namespace {

// Any kind not named here is written as a star, so a new kind needs its own branch, or starLine
// will ask it for a day and a part.
std::string lineOf(const json::object& change, ChatFormat format) {
  const auto kind = json::value_to<std::string>(change.at("kind"));
  if (kind == "joined") {
    return nameOf(change, "name", format) + " joined the board";
  }
  if (kind == "left") {
    return nameOf(change, "name", format) + " left the board";
  }
  if (kind == "renamed") {
    return nameOf(change, "old_name", format) + " is now called " + nameOf(change, "name", format);
  }
  return starLine(change, format);
}

}  // namespace

// 11, 12 and 13 take "th" in every hundred, so the last two digits are tested before the last one:
// 112 gives "112th", while 121 gives "121st". Meant for numbers from zero up.
std::string ordinal(std::int64_t number) {
  const std::int64_t lastTwo = number % 100;
  const std::int64_t last = number % 10;
  std::string_view suffix = "th";
  if (lastTwo < 11 || lastTwo > 13) {
    suffix = last == 1 ? "st" : last == 2 ? "nd" : last == 3 ? "rd" : "th";
  }
  return std::to_string(number) + std::string(suffix);
}

// Only exactly 1 takes the singular, so zero reads "0 stars".
std::string plural(std::int64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace kestry::app
