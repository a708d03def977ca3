#include "watch/outbox_text.h"

#include <kestry/text.h>

#include <new>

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

// What only the text is made from, which json does not post.
void withoutInternals(json::object& object) {
  for (const char* internal : {"at_seconds", "stars_then", "points_then"}) {
    object.erase(internal);
  }
}

}  // namespace

ChatFormat chatFormatOf(std::string_view name) {
  if (name == "slack") {
    return ChatFormat::Slack;
  }
  if (name == "discord") {
    return ChatFormat::Discord;
  }
  return ChatFormat::Json;
}

std::string_view formatName(ChatFormat format) {
  switch (format) {
    case ChatFormat::Slack:
      return "slack";
    case ChatFormat::Discord:
      return "discord";
    case ChatFormat::Json:
      break;
  }
  return "json";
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
    case ChatFormat::Json:
      break;
  }
  return text;
}

std::string boardPrefix(std::string_view name, ChatFormat format) {
  if (name.empty()) return {};
  // Appended piece by piece: g++ 12 sees a false overlap in "[" + std::string.
  std::string prefix(1, '[');
  prefix += escapedFor(PrintableName(name), format);
  prefix += "] ";
  return prefix;
}

std::string escapedFor(std::string_view text, ChatFormat format) {
  switch (format) {
    case ChatFormat::Slack:
      return slackEscaped(text);
    case ChatFormat::Discord:
      return discordEscaped(text);
    case ChatFormat::Json:
      break;
  }
  return std::string(text);
}

std::string payloadOf(std::string text, json::object object, ChatFormat format) {
  switch (format) {
    case ChatFormat::Slack:
      return json::serialize(json::object{{"text", std::move(text)}});
    case ChatFormat::Discord:
      // No name on the board may mention @everyone, a role or a user.
      return json::serialize(json::object{{"content", std::move(text)},
                                          {"allowed_mentions", {{"parse", json::array{}}}}});
    case ChatFormat::Json:
      break;
  }
  withoutInternals(object);
  if (json::value* changes = object.if_contains("changes"); changes && changes->is_array()) {
    for (json::value& change : changes->as_array()) {
      if (change.is_object()) withoutInternals(change.as_object());
    }
  }
  object["text"] = text;
  return json::serialize(object);
}

OutboxMessage messageOf(std::string kind, std::string text, json::object object,
                        ChatFormat format) {
  std::string payload = payloadOf(text, std::move(object), format);
  return {std::move(kind), format, std::move(payload), std::move(text)};
}

std::string textOfPayload(std::string_view payload) {
  boost::system::error_code error;
  const json::value parsed = json::parse(payload, error);
  if (!error && parsed.is_object()) {
    for (const char* field : {"content", "text"}) {
      if (const json::value* text = parsed.as_object().if_contains(field);
          text && text->is_string()) {
        return std::string(text->get_string());
      }
    }
  }
  return std::string(payload);
}

Result<void> checkPayload(std::string_view payload) {
  try {
    boost::system::error_code error;
    const json::value parsed = json::parse(payload, error);
    if (error || !parsed.is_object()) {
      return tl::unexpected(Error{"an outbox entry does not read"});
    }
    return {};
  } catch (const std::bad_alloc&) {
    return tl::unexpected(Error{"out of memory", ErrorKind::OutOfMemory});
  }
}

}  // namespace kestry::app
