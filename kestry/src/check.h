#pragma once

// Private: invariants checked where the code relies on them, in the builds that ask for it: any
// build without NDEBUG, and one with KESTRY_CHECKS (the CMake option of that name; the sanitizer
// build and the fuzzer use it). A broken invariant aborts with where and what; elsewhere a check
// compiles but never runs.

#include <cstdio>
#include <cstdlib>

namespace kestry {

#if !defined(NDEBUG) || defined(KESTRY_CHECKS)
inline constexpr bool kChecked = true;
#else
inline constexpr bool kChecked = false;
#endif

[[noreturn]] inline void failedCheck(const char* what, const char* file, int line) noexcept {
  (void)std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

}  // namespace kestry

// A macro, for the text of the condition and its place.
#define KESTRY_CHECK(condition)                                                             \
  ((kestry::kChecked && !(condition)) ? kestry::failedCheck(#condition, __FILE__, __LINE__) \
                                      : static_cast<void>(0))
