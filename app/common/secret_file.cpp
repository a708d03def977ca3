/*
 * Reads a small one-line file through a single descriptor: it opens the file, checks type and mode
 * with fstat, reads into a buffer that wipes itself, then trims and checks the text. Checks and
 * read concern the same open file, even if the path is replaced meanwhile. Each failure is a usage
 * error with the label and path.
 */
#include "common/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_mode.h"
#include "descriptor.h"

namespace kestry::app {

Result<std::string> readSecretFile(const std::string& path, std::string_view label) {
  const std::string name = std::string(label) + " " + path;
  // errno is passed in as a value, so building the message cannot change it.
  auto failWith = [&](std::string_view what, int error) {
    return tl::unexpected(
        Error{std::string(what) + name + ": " + std::strerror(error), ErrorKind::Usage});
  };
  // O_NONBLOCK so that a FIFO cannot keep the open waiting; it is refused below.
  const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) {
    return failWith("cannot open ", errno);
  }
  struct stat status {};
  if (fstat(file.get(), &status) != 0) {
    return failWith("cannot read ", errno);
  }
  if (!S_ISREG(status.st_mode)) {
    return tl::unexpected(Error{name + " is not a regular file", ErrorKind::Usage});
  }
  if (Result<void> owned = refuseGroupOrOtherBits(status, label, path); !owned) {
    return tl::unexpected(std::move(owned.error()));
  }
  SecretBuffer buffer;
  std::size_t size = 0;
  // The buffer is one byte larger than the limit: 4096 bytes pass, while a longer file fills all
  // 4097 and is refused below.
  while (size < buffer.bytes.size()) {
    const ssize_t got = read(file.get(), buffer.bytes.data() + size, buffer.bytes.size() - size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failWith("cannot read ", errno);
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  if (size > kMaxSecretBytes) {
    return tl::unexpected(Error{name + " is larger than 4 KiB", ErrorKind::Usage});
  }
  std::string_view text(buffer.bytes.data(), size);
  if (text.ends_with('\n')) {
    text.remove_suffix(1);
    // A "\r" goes only together with a final "\n": "abc\r" keeps it.
    if (text.ends_with('\r')) text.remove_suffix(1);
  }
  if (text.find('\n') != std::string_view::npos) {
    return tl::unexpected(Error{name + " holds more than one line", ErrorKind::Usage});
  }
  if (text.empty()) {
    return tl::unexpected(Error{name + " is empty", ErrorKind::Usage});
  }
  return std::string(text);
}

}  // namespace kestry::app
