#pragma once

// The chat formats of the outbox, in one unit: how a text is escaped and marked up for each, how
// long a message may be, how lines are measured and split into messages, and the body posted for
// a message. A new format is added here and nowhere else; the wording of the lines lives with
// what they announce (chat_text, summary, payload) and asks this unit for its markup.
//
// What the outbox keeps is the message as it is posted, made with the format of the run that
// queued it: the text measured is the text posted, whatever a later run's --notify-format.

#include <boost/json.hpp>

#include <kestry/error.h>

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

// One message of the outbox, as it is posted.
struct OutboxMessage {
  std::string kind;  // star, joined, left, renamed, announcement, summary, stopped or test
  ChatFormat format = ChatFormat::Slack;
  std::string payload;  // the body POSTed, byte for byte
  std::string text;     // what the chat shows of it
};

// The message of `kind` that says `text`, in `format`; json posts `object` with its text.
OutboxMessage messageOf(std::string kind, std::string text, boost::json::object object,
                        ChatFormat format);

// Several items, one line each, in one message: the items and the text of their lines.
struct Lines {
  boost::json::array items;
  std::string text;
};

// `items` in messages of at most `limit` bytes of text, in order: each item is one line,
// `lineOf(item)`, the lines of a message joined by newlines. An item whose line alone passes
// the limit goes in a message of its own.
template <typename LineOf>
std::vector<Lines> intoMessages(std::vector<boost::json::object> items, std::size_t limit,
                                LineOf lineOf) {
  std::vector<Lines> messages;
  Lines message;
  for (boost::json::object& item : items) {
    const std::string line = lineOf(item);
    if (!message.items.empty() && message.text.size() + 1 + line.size() > limit) {
      messages.push_back(std::move(message));
      message = Lines();
    }
    if (!message.items.empty()) message.text += '\n';
    message.text += line;
    message.items.push_back(std::move(item));
  }
  if (!message.items.empty()) messages.push_back(std::move(message));
  return messages;
}

// `items` as messages of `kind` within the chat's limit, their lines measured as they are
// posted; json posts `envelope(items)` for the items of a message.
template <typename LineOf, typename Envelope>
std::vector<OutboxMessage> groupedMessages(std::string_view kind,
                                           std::vector<boost::json::object> items,
                                           ChatFormat format, LineOf lineOf, Envelope envelope) {
  std::vector<OutboxMessage> messages;
  for (Lines& lines : intoMessages(std::move(items), messageLimit(format), lineOf)) {
    messages.push_back(messageOf(std::string(kind), std::move(lines.text),
                                 envelope(std::move(lines.items)), format));
  }
  return messages;
}

// Whether a queued payload reads as the JSON object it was queued as: a file altered or damaged
// since must not post what it holds. Fails with ErrorKind::OutOfMemory when memory ran out,
// which is no fault of the entry.
Result<void> checkPayload(std::string_view payload);

// What the chat shows of a payload made by messageOf: its "content" or "text"; the payload
// itself for one that has neither.
std::string textOfPayload(std::string_view payload);

// A member's name as shown: control characters replaced, at most 100 characters (a longer one
// ends in "…", so that no line can outgrow a message), escaped for `format`, then bold.
std::string shownName(std::string_view name, std::int64_t id, ChatFormat format);

// The board's name at the head of a line, "[Team A] ", made printable and escaped for `format`;
// empty for no name (a run that follows one board).
std::string boardPrefix(std::string_view name, ChatFormat format);

// `text` escaped for `format`, so that it shows as it is: it neither formats nor mentions.
std::string escapedFor(std::string_view text, ChatFormat format);

// `text`, already escaped, in bold as `format` writes it; json's text has none.
std::string bold(const std::string& text, ChatFormat format);

// The body to POST for a message that says `text`: {"text": ...} for slack, {"content": ...}
// for discord with no mention allowed, and for json `object` with "text", less the fields only
// the text is made from (also in the objects of its "changes").
std::string payloadOf(std::string text, boost::json::object object, ChatFormat format);

}  // namespace kestry::app
