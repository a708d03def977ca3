#pragma once

// Outbox entries of the state file's schema 3 and before, which kept what a message announces
// rather than the message: a change object, an announcement of several, a summary, or the stop
// notice. The run that migrates the file makes them the messages they announce, in its own
// format and within its chat's limit, since the format of the run that queued them is not known.

#include <string_view>
#include <vector>

#include <kestry/error.h>

#include "watch/outbox_text.h"

namespace kestry::app {

// The messages `entry` announces, in `format`: one, or several where the chat's limit asks
// for it. Fails with "an outbox entry does not read" for one that is no such entry, and with
// ErrorKind::OutOfMemory when memory ran out, which is no fault of the entry.
Result<std::vector<OutboxMessage>> oldEntryMessages(std::string_view entry, ChatFormat format);

}  // namespace kestry::app
