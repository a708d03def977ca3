#pragma once

// The clocks the library reads, behind one seam, so that a program's tests can move time
// instead of waiting for it to pass.

#include <chrono>
#include <memory>

#include <kestry/error.h>

namespace kestry {

// Wall and monotonic time. Implementations are read from the thread that uses the client, and
// must be safe to read from several threads when several clients share one.
class KESTRY_API Clock {
 public:
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  Clock(Clock&&) = delete;
  Clock& operator=(Clock&&) = delete;
  virtual ~Clock() = default;

  // For instants shared with other processes (the disk cache) and for the calendar year.
  [[nodiscard]] virtual std::chrono::system_clock::time_point WallNow() const = 0;
  // For ages and time limits, which must not follow changes to the wall clock.
  [[nodiscard]] virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
};

// The real clocks: std::chrono::system_clock and std::chrono::steady_clock.
KESTRY_API std::shared_ptr<const Clock> SystemClock();

}  // namespace kestry
