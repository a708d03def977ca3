#include "clock.h"

#include <atomic>
#include <cstdint>

namespace kestry::clock {
namespace {

std::atomic<std::int64_t>& offsetNanoseconds() {
  static std::atomic<std::int64_t> offset{0};
  return offset;
}

std::chrono::nanoseconds offset() {
  return std::chrono::nanoseconds(offsetNanoseconds().load(std::memory_order_relaxed));
}

}  // namespace

std::chrono::system_clock::time_point wallNow() {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(offset());
}

std::chrono::steady_clock::time_point steadyNow() {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(offset());
}

void setOffsetForTests(std::chrono::nanoseconds offset) {
  offsetNanoseconds().store(offset.count(), std::memory_order_relaxed);
}

}  // namespace kestry::clock
