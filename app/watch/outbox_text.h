#pragma once

// The chat formats of the outbox, in one unit: how a text is escaped and marked up for each, how
// long a message may be, how lines are measured and split into messages, and the body posted for
// a message. A new format is added here and nowhere else; the wording of the lines lives with
// what they announce (chat_text, summary, payload) and asks this unit for its markup.

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestry::app {

// --notify-format. slack: {"text"} in mrkdwn, *bold*; discord: {"content"} in markdown,
// **bold**; json: the announced object itself with its "text", which has no markup.
enum class ChatFormat : std::uint8_t { Slack, Discord, Json };

// The format --notify-format names ("slack", "discord" or "json"); json for any other name.
ChatFormat chatFormatOf(std::string_view name);

// "slack", "discord" or "json".
std::string_view formatName(ChatFormat format);

// The most bytes a message's text may hold: Discord's content takes 2,000 characters and
// Slack's text about 40,000. A character is at least a byte, so counting bytes stays within
// either however the chat counts.
std::size_t messageLimit(ChatFormat format);

// `items` in messages of at most `limit` bytes of text, in order: each item is one line,
// `lineOf(item)`, the lines of a message joined by newlines. An item whose line alone passes
// the limit goes in a message of its own.
template <typename LineOf>
std::vector<boost::json::array> intoMessages(std::vector<boost::json::object> items,
                                             std::size_t limit, LineOf lineOf) {
  std::vector<boost::json::array> messages;
  boost::json::array message;
  std::size_t length = 0;
  for (boost::json::object& item : items) {
    const std::size_t line = lineOf(item).size();
    const std::size_t grown = message.empty() ? line : length + 1 + line;
    if (!message.empty() && grown > limit) {
      messages.push_back(std::move(message));
      message = boost::json::array();
      length = line;
    } else {
      length = grown;
    }
    message.push_back(std::move(item));
  }
  if (!message.empty()) messages.push_back(std::move(message));
  return messages;
}

// A member's name as shown: control characters replaced, at most 100 characters (a longer one
// ends in "…", so that no line can outgrow a message), escaped for `format`, then bold.
std::string shownName(std::string_view name, std::int64_t id, ChatFormat format);

// `text` escaped for `format`, so that it shows as it is: it neither formats nor mentions.
std::string escapedFor(std::string_view text, ChatFormat format);

// `text`, already escaped, in bold as `format` writes it; json's text has none.
std::string bold(const std::string& text, ChatFormat format);

// The body to POST for a message that says `text`: {"text": ...} for slack, {"content": ...}
// for discord with no mention allowed, and for json `object` with "text", less the fields only
// the text is made from (also in the objects of its "changes").
std::string payloadOf(std::string text, boost::json::object object, ChatFormat format);

}  // namespace kestry::app
