#pragma once

// The files of the page (templates, style, script, the chart library), compiled into the
// program by cmake/KestryEmbed.cmake, so that `kestry serve` needs nothing beside itself.

#include <optional>
#include <span>
#include <string_view>

namespace kestry::app {

struct EmbeddedFile {
  std::string_view name;   // e.g. "page.css"
  std::string_view bytes;  // the whole file
};

// Every embedded file; generated at build time.
std::span<const EmbeddedFile> embeddedFiles();

// The file called `name`, if there is one.
inline std::optional<std::string_view> embeddedFile(std::string_view name) {
  for (const EmbeddedFile& file : embeddedFiles()) {
    if (file.name == name) return file.bytes;
  }
  return std::nullopt;
}

}  // namespace kestry::app
