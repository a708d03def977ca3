/*
 * Sends text straight to a descriptor with write, with no stdio buffer in between; the line
 * functions build the whole line first and pass it on in one piece.
 */
#include "common/output.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "utc_text.h"

namespace kestry::app {

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After 3 of 10 bytes are written, the other 7 go in the next round.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

Result<void> writeOutput(std::string_view text) {
  if (!writeAll(STDOUT_FILENO, text)) {
    return tl::unexpected(Error{std::string("writing the output: ") + std::strerror(errno)});
  }
  return {};
}

void logLine(std::string_view text) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // A time that cannot be formatted becomes "-", so the line is still written.
  std::string line = formatUtc(now).value_or("-");
  line += ' ';
  line += text;
  line += '\n';
  writeAll(STDERR_FILENO, line);
}

void printError(std::string_view text) {
  std::string line = "kestry: ";
  line += text;
  line += '\n';
  writeAll(STDERR_FILENO, line);
}

}  // namespace kestry::app
