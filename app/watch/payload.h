#pragma once

// What the watcher announces: each change as the object its message is made from, and the
// messages of a change, of the stop notice and of the webhook test.

#include <boost/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include <kestry/leaderboard.h>

#include "watch/chat_text.h"
#include "watch/outbox_text.h"
#include "watch/star_places.h"

namespace kestry::app {

// The change as an outbox object: {"kind", "board", "year", "member_key", "id", "name",
// "old_name", "day", "part", "at", "star_index", "stars", "local_score", "position",
// "elapsed"}; fields that do not apply to a kind are null. "stars" and "local_score" are the
// service's for the member now; a star also keeps the member's totals just after it, for the
// text.
boost::json::object changeObject(const Change& change, const StarPlace& place,
                                 std::string_view board, std::int64_t year);

// The message of one change object, in `format`. Throws what boost::json throws for an object
// that lacks a field.
OutboxMessage changeMessage(boost::json::object change, ChatFormat format);

// The message that the watcher stopped because the session is no longer valid.
// With several boards it names the one it is about (`title`, see AnnouncementSettings).
OutboxMessage stopMessage(std::string_view board, std::int64_t year, ChatFormat format,
                          std::string_view title = {});

// The message of `kestry watch --test`: "kestry can post here: board 123456 (2026)".
OutboxMessage testMessage(std::string_view board, std::int64_t year, ChatFormat format);

}  // namespace kestry::app
