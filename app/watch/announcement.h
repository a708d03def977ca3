#pragma once

// One poll's changes as the outbox messages that announce them: one entry per change, or one
// announcement per poll, split only where the chat's size limit asks for it.

#include <boost/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <kestry/leaderboard.h>

#include "watch/chat_text.h"
#include "watch/outbox_text.h"
#include "watch/star_places.h"

namespace kestry::app {

// --group: poll (one message per poll) or change (one per change).
enum class Grouping : std::uint8_t { Poll, Change };

struct AnnouncementSettings {
  std::string board;
  std::int64_t year = 0;
  ChatFormat format = ChatFormat::Slack;
  // json is always one object per change, since machines read it.
  Grouping grouping = Grouping::Poll;
  // The board's name in the chat when the run follows several boards, at the head of each line
  // and as "board_title" in json; empty with one board, whose messages name none.
  std::string title;
};

// The messages for `changes`, whose places are `places` (one each, as placesOf gives them).
// Grouped, the stars come first, by day and part in the order they were earned, then joins,
// leaves and renames; a new message begins only where the next line would take the text past
// messageLimit, never inside a line.
std::vector<OutboxMessage> announcementMessages(const std::vector<Change>& changes,
                                                const std::vector<StarPlace>& places,
                                                const AnnouncementSettings& settings);

// The messages of change objects already in the order they go out: one per change, or grouped
// as announcements within the chat's limit.
std::vector<OutboxMessage> messagesOfChanges(std::vector<boost::json::object> changes,
                                             const AnnouncementSettings& settings);

}  // namespace kestry::app
