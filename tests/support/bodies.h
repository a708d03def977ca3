#pragma once

// Bodies that the decoding suites build the same way.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestry::testing {

// `depth` containers, each opened with `open`, around a 0, and closed with `close` unless
// `closed` is false.
inline std::string nesting(std::size_t depth, std::string_view open = "[",
                           std::string_view close = "]", bool closed = true) {
  std::string body;
  body.reserve(depth * (open.size() + close.size()) + 1);
  for (std::size_t i = 0; i < depth; ++i) body += open;
  if (closed) {
    body += '0';
    for (std::size_t i = 0; i < depth; ++i) body += close;
  }
  return body;
}

}  // namespace kestry::testing
