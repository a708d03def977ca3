#pragma once

// Text from the service made safe to print.

#include <string>
#include <string_view>

#include <kestry/error.h>

namespace kestry {

// `name` with every control character (C0, DEL and the C1 range as UTF-8) replaced by U+FFFD,
// so that a name can neither add lines to a listing nor send escape sequences to a terminal.
// Every other byte, spaces and invalid UTF-8 included, is kept as it is.
KESTRY_API std::string PrintableName(std::string_view name);

}  // namespace kestry
