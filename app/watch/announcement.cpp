/*
 * Turns one poll's changes into outbox messages, either one per change or gathered into
 * announcements. announcementMessages builds a JSON object for each change, sorting them first if
 * they are to be grouped, and passes them to messagesOfChanges, which makes the messages without
 * reordering. Both test for grouping by the same rule, and the two tests must agree, or grouped
 * messages would go out unsorted.
 */
#include "watch/announcement.h"

#include <boost/json.hpp>

#include <algorithm>
#include <limits>
#include <numeric>
#include <tuple>

#include "watch/payload.h"

namespace kestry::app {
namespace {

namespace json = boost::json;

// Where a change goes in a grouped announcement: stars first, then joins, leaves, renames.
int kindRank(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Star:
      return 0;
    case ChangeKind::Joined:
      return 1;
    case ChangeKind::Left:
      return 2;
    case ChangeKind::Renamed:
      return 3;
  }
  return 4;
}

// The changes' indices in the order of a grouped announcement. Stars of one part in the order
// they were earned, which is their place; a star without one (none on a decoded board) last.
std::vector<std::size_t> groupedOrder(const std::vector<Change>& changes,
                                      const std::vector<StarPlace>& places) {
  // Sorts indices rather than changes, because changes[i] and places[i] belong together and
  // `places` must have an entry for each change.
  std::vector<std::size_t> order(changes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Compared from left to right. A star of day 3 part 1 in place 2 starts (0, 3, 1, 2) and a join
  // starts (1, 0, 0), so kind outweighs day; a missing place becomes the largest int64 and sorts
  // last within its part.
  const auto key = [&](std::size_t i) {
    const Change& change = changes[i];
    const bool star = change.Kind == ChangeKind::Star;
    return std::make_tuple(kindRank(change.Kind), star ? change.Day : 0, star ? change.Part : 0,
                           places[i].position.value_or(std::numeric_limits<std::int64_t>::max()),
                           change.Earned.At, change.Earned.Index);
  };
  // Stable, so changes with equal keys keep the order they came in.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  return order;
}

}  // namespace

std::vector<OutboxMessage> messagesOfChanges(std::vector<json::object> changes,
                                             const AnnouncementSettings& settings) {
  const ChatFormat format = settings.format;
  if (settings.grouping == Grouping::Change || format == ChatFormat::Json) {
    std::vector<OutboxMessage> messages;
    messages.reserve(changes.size());
    for (json::object& change : changes) {
      messages.push_back(changeMessage(std::move(change), format));
    }
    return messages;
  }
  return groupedMessages(
      "announcement", std::move(changes), format,
      [format](const json::object& change) { return changeLine(change, format); },
      [&settings](json::array grouped) {
        json::object envelope{{"kind", "announcement"},
                              {"board", settings.board},
                              {"year", settings.year},
                              {"changes", std::move(grouped)}};
        if (!settings.title.empty()) envelope["board_title"] = settings.title;
        return envelope;
      });
}

std::vector<OutboxMessage> announcementMessages(const std::vector<Change>& changes,
                                                const std::vector<StarPlace>& places,
                                                const AnnouncementSettings& settings) {
  const bool grouped = settings.grouping == Grouping::Poll && settings.format != ChatFormat::Json;
  std::vector<json::object> objects;
  objects.reserve(changes.size());
  if (grouped) {
    for (const std::size_t i : groupedOrder(changes, places)) {
      objects.push_back(changeObject(changes[i], places[i], settings.board, settings.year));
    }
  } else {
    for (std::size_t i = 0; i < changes.size(); ++i) {
      objects.push_back(changeObject(changes[i], places[i], settings.board, settings.year));
    }
  }
  // Set on each object, so a change sent alone names its board too; the grouped envelope gets the
  // title separately.
  if (!settings.title.empty()) {
    for (json::object& object : objects) object["board_title"] = settings.title;
  }
  return messagesOfChanges(std::move(objects), settings);
}

}  // namespace kestry::app
