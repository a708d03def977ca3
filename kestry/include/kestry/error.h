#pragma once

// The error type every fallible operation of the library returns, and the export macro.

#include <string>

#include <tl/expected.hpp>

#if defined(_WIN32)
#define KESTRY_API
#else
#define KESTRY_API __attribute__((visibility("default")))
#endif

namespace kestry {

// A failure, as one line of text meant for a person. Failures are told apart by their text.
struct Error {
  // Lower case, unlike the other record fields: every caller reads `result.error().message`.
  std::string message;  // NOLINT(readability-identifier-naming)

  friend bool operator==(const Error&, const Error&) = default;
};

// Either a value or the Error that kept it from being made; test it before use.
template <typename T>
using Result = tl::expected<T, Error>;

}  // namespace kestry
