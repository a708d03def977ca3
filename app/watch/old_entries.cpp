/*
 * Turns the JSON text of an old outbox entry into the messages it stands for. The entry is parsed,
 * its kind picks the builder, and exceptions from missing or mistyped fields become an error
 * result at the outer function.
 */
#include "watch/old_entries.h"

#include <boost/json.hpp>

#include <new>
#include <string>
#include <utility>

#include "watch/announcement.h"
#include "watch/payload.h"
#include "watch/summary.h"

namespace kestry::app {
namespace {

namespace json = boost::json;

// One item that is not an object throws and so fails the whole entry.
std::vector<json::object> objectsOf(const json::value& items) {
  std::vector<json::object> objects;
  for (const json::value& item : items.as_array()) {
    objects.push_back(item.as_object());
  }
  return objects;
}

// Throws what boost::json throws for an entry that lacks a field.
std::vector<OutboxMessage> messagesOf(json::object entry, ChatFormat format) {
  const auto kind = json::value_to<std::string>(entry.at("kind"));
  const auto board = json::value_to<std::string>(entry.at("board"));
  const std::int64_t year = entry.at("year").as_int64();
  if (kind == "stopped") {
    return {stopMessage(board, year, format)};
  }
  if (kind == "summary") {
    return messagesOfSummary(objectsOf(entry.at("items")), board, year, format);
  }
  if (kind == "announcement") {
    // Already in the order they go out; json posts them one by one.
    return messagesOfChanges(objectsOf(entry.at("changes")),
                             {board, year, format, Grouping::Poll, {}});
  }
  // A kind not matched above is taken as a single change, with the entry itself as the change
  // object.
  return {changeMessage(std::move(entry), format)};
}

}  // namespace

Result<std::vector<OutboxMessage>> oldEntryMessages(std::string_view entry, ChatFormat format) {
  try {
    boost::system::error_code error;
    json::value parsed = json::parse(entry, error);
    if (error || !parsed.is_object()) {
      return tl::unexpected(Error{"an outbox entry does not read"});
    }
    return messagesOf(std::move(parsed.as_object()), format);
  } catch (const std::bad_alloc&) {
    // Must come before the std::exception handler, which would also catch bad_alloc and blame the
    // entry.
    return tl::unexpected(Error{"out of memory", ErrorKind::OutOfMemory});
  } catch (const std::exception&) {
    return tl::unexpected(Error{"an outbox entry does not read"});
  }
}

}  // namespace kestry::app
