#pragma once

// Private: no exception leaves the library's public operations; each becomes a failure.

#include <new>
#include <stdexcept>
#include <utility>

#include <kestry/error.h>

namespace kestry {

// Short enough for a string's inline buffer, so reporting it allocates nothing.
inline constexpr const char* kOutOfMemory = "out of memory";
// What a call that ClientOptions::Interrupted stopped fails with.
inline constexpr const char* kInterrupted = "interrupted";

// Runs `work`, which returns a Result, and gives any exception it throws back as a failure.
template <typename Work>
auto withoutExceptions(Work&& work) noexcept -> decltype(std::forward<Work>(work)()) {
  try {
    return std::forward<Work>(work)();
  } catch (const std::bad_alloc&) {
    return tl::unexpected(Error{kOutOfMemory, ErrorKind::OutOfMemory});
  } catch (const std::length_error&) {  // a size past what the allocator can give
    return tl::unexpected(Error{kOutOfMemory, ErrorKind::OutOfMemory});
  } catch (...) {
    return tl::unexpected(Error{"internal error", ErrorKind::Internal});
  }
}

}  // namespace kestry
