#pragma once

// What the watcher announces: each change as the JSON object the outbox keeps, and the body
// posted for it in each of the webhook formats.

#include <cstdint>
#include <string>
#include <string_view>

#include <kestry/error.h>
#include <kestry/leaderboard.h>

namespace kestry::app {

// The change as an outbox entry: {"kind", "board", "year", "member_key", "id", "name",
// "old_name", "day", "part", "at", "star_index", "stars", "local_score"}; fields that do not
// apply to a kind are null.
std::string changeEntry(const Change& change, std::string_view board, std::int64_t year);

// The entry announcing that the watcher stopped because the session is no longer valid.
std::string stopEntry(std::string_view board, std::int64_t year);

// The body to POST for an entry: {"text": ...} for slack, {"content": ...} for discord, the
// entry itself plus "text" for json. Fails for an entry that does not read, and with
// ErrorKind::OutOfMemory when memory ran out, which is no fault of the entry.
Result<std::string> renderPayload(std::string_view entry, std::string_view format);

// The entry's kind, for log lines.
std::string entryKind(std::string_view entry);

}  // namespace kestry::app
