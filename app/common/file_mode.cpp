/*
 * Formats permission bits and turns a stat result the caller already has into a usage error when
 * group or others have access.
 */
#include "common/file_mode.h"

#include <array>
#include <cstdio>

namespace kestry::app {

std::string octalMode(mode_t mode) {
  // Four octal digits and the terminator take five bytes, and the 07777 mask allows no more.
  std::array<char, 8> text{};
  static_cast<void>(
      std::snprintf(text.data(), text.size(), "%04o", static_cast<unsigned>(mode & 07777U)));
  return text.data();
}

Result<void> refuseGroupOrOtherBits(const struct stat& status, std::string_view label,
                                    const std::string& path) {
  if ((status.st_mode & 077U) == 0) {
    return {};
  }
  return tl::unexpected(Error{std::string(label) + " " + path +
                                  " is accessible by group or others (mode " +
                                  octalMode(status.st_mode) + "); chmod 600 " + path,
                              ErrorKind::Usage});
}

}  // namespace kestry::app
