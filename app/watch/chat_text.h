#pragma once

// The lines people read in a chat: one per change, in the markup of the chat's format, names
// escaped so that whatever a member calls themselves can neither format nor mention.

#include <boost/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "watch/outbox_text.h"

namespace kestry::app {

// The line of one outbox change object (watch/payload.h), e.g.
// "*Ada Lovelace*: day 5 part 2, 3rd, 0:12:00 after opening (21 stars, 312 points)".
// Throws what boost::json throws for an object that lacks a field.
std::string changeLine(const boost::json::object& change, ChatFormat format);

// `count` and its noun, e.g. "1 star", "2 stars".
std::string plural(std::int64_t count, std::string_view one, std::string_view many);

// "1st", "2nd", "3rd", "4th", "11th", "21st", ...
std::string ordinal(std::int64_t number);

}  // namespace kestry::app
