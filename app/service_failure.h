#pragma once

// The one line `kestry` prints when the board could not be had: the library's message, and,
// when the service's answer had a status other than 2xx, that status first, since a message
// about the body alone hides that the service said no.

#include <cstdint>
#include <string>
#include <string_view>

#include <kestry/error.h>

namespace kestry::app {

// "Not Found" for 404; empty for a status without a registered phrase.
std::string_view reasonPhrase(int status);

// "the service answered HTTP 404 Not Found for board 123456, year 2026 (<message>)" for an
// error that came with a status other than 2xx; otherwise the message as it is.
std::string fetchFailureMessage(const Error& error, std::string_view board, std::int64_t year);

}  // namespace kestry::app
