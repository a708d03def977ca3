#pragma once

// A clock for the library's tests: the real clocks, both moved by one offset that the test sets,
// so that time passes without waiting for it.

#include <atomic>
#include <chrono>
#include <cstdint>

#include <kestry/clock.h>

namespace kestry::testing {

class MovedClock final : public Clock {
 public:
  // From now on both clocks read `offset` away from the real ones (negative: in the past).
  void moveTo(std::chrono::nanoseconds offset) { offsetNanoseconds = offset.count(); }
  void moveBy(std::chrono::nanoseconds step) { offsetNanoseconds += step.count(); }

  [[nodiscard]] std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::now() +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(offset());
  }
  [[nodiscard]] std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(offset());
  }

 private:
  [[nodiscard]] std::chrono::nanoseconds offset() const {
    return std::chrono::nanoseconds(offsetNanoseconds.load());
  }

  std::atomic<std::int64_t> offsetNanoseconds{0};
};

}  // namespace kestry::testing
