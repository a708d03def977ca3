#pragma once

// The lines people read in a chat: one per change, with the chat's own light formatting, and
// names escaped so that whatever a member calls themselves can neither format nor mention.

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestry::app {

// slack: mrkdwn, *bold*; discord: markdown, **bold**; plain: no markup (the json format's text).
enum class ChatFormat : std::uint8_t { Slack, Discord, Plain };

// The chat format a --notify-format names: json reads as plain.
ChatFormat chatFormatOf(std::string_view notifyFormat);

// The most bytes a message's text may hold: Discord's content takes 2,000 characters and
// Slack's text about 40,000. A character is at least a byte, so counting bytes stays within
// either however the chat counts.
std::size_t messageLimit(ChatFormat format);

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
