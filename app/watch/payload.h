#pragma once

// What the watcher announces: each change as the JSON object the outbox keeps, one poll's
// changes as announcements of several lines, and the body posted for an entry in each of the
// webhook formats.

#include <boost/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include <kestry/error.h>
#include <kestry/leaderboard.h>

#include "watch/chat_text.h"
#include "watch/star_places.h"

namespace kestry::app {

// The change as an outbox object: {"kind", "board", "year", "member_key", "id", "name",
// "old_name", "day", "part", "at", "star_index", "stars", "local_score", "position",
// "elapsed"}; fields that do not apply to a kind are null. "stars" and "local_score" are the
// service's for the member now; a star also keeps the member's totals just after it, for the
// text.
boost::json::object changeObject(const Change& change, const StarPlace& place,
                                 std::string_view board, std::int64_t year);

// The entry of one change: its object as text.
std::string changeEntry(const Change& change, const StarPlace& place, std::string_view board,
                        std::int64_t year);

// The entry of an announcement: {"kind": "announcement", "board", "year", "changes": [...]},
// the change objects in the order their lines go out.
std::string announcementEntry(boost::json::array changes, std::string_view board,
                              std::int64_t year);

// The entry announcing that the watcher stopped because the session is no longer valid.
std::string stopEntry(std::string_view board, std::int64_t year);

// The text of an entry for a chat of `format`: one line per change, joined by newlines.
// Throws what boost::json throws for an entry that lacks a field.
std::string entryText(const boost::json::object& entry, ChatFormat format);

// The body to POST for an entry: {"text": ...} for slack, {"content": ...} for discord, the
// entry itself plus "text" for json. Fails for an entry that does not read, and with
// ErrorKind::OutOfMemory when memory ran out, which is no fault of the entry.
Result<std::string> renderPayload(std::string_view entry, std::string_view format);

// renderPayload with the entry's kind, for log lines, from the one reading of the entry: its
// "kind", or "entry" for one that does not read.
struct RenderedEntry {
  std::string kind = "entry";
  Result<std::string> body;
};
RenderedEntry renderEntry(std::string_view entry, std::string_view format);

}  // namespace kestry::app
