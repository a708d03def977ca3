#pragma once

// Private: overwriting a secret held in a std::string before its memory is let go.

#include <cstring>  // explicit_bzero, which the compiler may not drop
#include <string>

namespace kestry {

// Zeroes the whole buffer of `text`, not only its current contents: after a shorter value was
// assigned, or in the inline buffer of a short string, the old bytes are still there. Leaves
// `text` empty; its buffer is kept, so nothing is allocated or freed.
inline void wipe(std::string& text) noexcept {
  text.resize(text.capacity());  // within the capacity: no allocation
  explicit_bzero(text.data(), text.size());
  text.clear();
}

// Zeroes the C string `text` up to its terminating NUL.
inline void wipe(char* text) noexcept { explicit_bzero(text, std::strlen(text)); }

}  // namespace kestry
