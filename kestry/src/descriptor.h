#pragma once

// Private, header only: a file descriptor closed when it goes. Shared by the library and the
// kestry command, which link the library as a shared object that exports none of this; inline
// functions are each one's own copy.

#include <unistd.h>

#include <utility>

namespace kestry {

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  [[nodiscard]] int get() const { return fd; }
  explicit operator bool() const { return fd >= 0; }
  // Closes now, reporting a failure (of a write deferred until close, say).
  bool close() { return ::close(std::exchange(fd, -1)) == 0; }

 private:
  int fd = -1;
};

}  // namespace kestry
