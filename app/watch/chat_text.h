#pragma once

// The lines people read in a chat: one per change, with the chat's own light formatting, and
// names escaped so that whatever a member calls themselves can neither format nor mention.

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestry::app {

// slack: mrkdwn, *bold*; discord: markdown, **bold**; plain: no markup (the json format's text).
enum class ChatFormat : std::uint8_t { Slack, Discord, Plain };

// The chat format a --notify-format names: json reads as plain.
ChatFormat chatFormatOf(std::string_view notifyFormat);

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

// `text`, already escaped, in bold as `format` writes it; plain text has none.
std::string bold(const std::string& text, ChatFormat format);

// The line of one outbox change object (watch_payload.h), e.g.
// "*Ada Lovelace*: day 5 part 2, 3rd, 0:12:00 after opening (21 stars, 312 points)".
// Throws what boost::json throws for an object that lacks a field.
std::string changeLine(const boost::json::object& change, ChatFormat format);

// `count` and its noun, e.g. "1 star", "2 stars".
std::string plural(std::int64_t count, std::string_view one, std::string_view many);

// "1st", "2nd", "3rd", "4th", "11th", "21st", ...
std::string ordinal(std::int64_t number);

}  // namespace kestry::app
