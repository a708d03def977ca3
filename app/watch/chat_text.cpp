#include "watch/chat_text.h"

#include <kestry/text.h>

#include <chrono>
#include <optional>

#include "utc_text.h"
#include "views/day.h"

namespace kestry::app {
namespace {

namespace json = boost::json;

constexpr std::size_t kLongestName = 100;  // characters

// At most kLongestName characters of UTF-8 `text`, cut before a character, never inside one.
std::string capped(std::string text) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    if (!continuation && ++characters > kLongestName) {
      text.resize(i);
      return text + "\xE2\x80\xA6";
    }
  }
  return text;
}

// Slack has no escape for its formatting characters: they become their full-width forms, which
// read the same and format nothing. `&`, `<` and `>` are escaped as Slack asks, which also keeps
// "<!channel>" and "<http://x|y>" from being a mention or a link.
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
      case '*':
        escaped += "\xEF\xBC\x8A";
        break;
      case '_':
        escaped += "\xEF\xBC\xBF";
        break;
      case '~':
        escaped += "\xEF\xBD\x9E";
        break;
      case '`':
        escaped += "\xEF\xBD\x80";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// Each markdown character behind a backslash, and a zero-width space after "@", so that
// "@everyone" does not even look like a mention (allowed_mentions already keeps it from
// pinging anybody).
std::string discordEscaped(std::string_view text) {
  constexpr std::string_view kMarkdown = "\\*_~`|<>[]";
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (kMarkdown.find(c) != std::string_view::npos) {
      escaped += '\\';
    }
    escaped += c;
    if (c == '@') {
      escaped += "\xE2\x80\x8B";
    }
  }
  return escaped;
}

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
  if (stars != nullptr && points != nullptr) {
    line += " (" + plural(stars->as_int64(), "star", "stars") + ", " +
            plural(points->as_int64(), "point", "points") + ")";
  }
  return line;
}

}  // namespace

ChatFormat chatFormatOf(std::string_view notifyFormat) {
  if (notifyFormat == "slack") {
    return ChatFormat::Slack;
  }
  if (notifyFormat == "discord") {
    return ChatFormat::Discord;
  }
  return ChatFormat::Plain;
}

std::size_t messageLimit(ChatFormat format) { return format == ChatFormat::Discord ? 2000 : 40000; }

std::string shownName(std::string_view name, std::int64_t id, ChatFormat format) {
  // How the service itself shows a member who keeps their name private.
  return bold(escapedFor(name.empty() ? "anonymous user #" + std::to_string(id)
                                      : capped(PrintableName(name)),
                         format),
              format);
}

std::string bold(const std::string& text, ChatFormat format) {
  switch (format) {
    case ChatFormat::Slack:
      return "*" + text + "*";
    case ChatFormat::Discord:
      return "**" + text + "**";
    case ChatFormat::Plain:
      break;
  }
  return text;
}

std::string escapedFor(std::string_view text, ChatFormat format) {
  switch (format) {
    case ChatFormat::Slack:
      return slackEscaped(text);
    case ChatFormat::Discord:
      return discordEscaped(text);
    case ChatFormat::Plain:
      break;
  }
  return std::string(text);
}

std::string changeLine(const json::object& change, ChatFormat format) {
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

std::string ordinal(std::int64_t number) {
  const std::int64_t lastTwo = number % 100;
  const std::int64_t last = number % 10;
  std::string_view suffix = "th";
  if (lastTwo < 11 || lastTwo > 13) {
    suffix = last == 1 ? "st" : last == 2 ? "nd" : last == 3 ? "rd" : "th";
  }
  return std::to_string(number) + std::string(suffix);
}

std::string plural(std::int64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace kestry::app
