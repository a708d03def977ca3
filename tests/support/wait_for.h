#pragma once

// Waiting, bounded, for a flag another thread sets: a server holding its answer until the client
// has given up must not outlive a failed test.

#include <atomic>
#include <chrono>
#include <thread>

namespace kestry::testing {

// Waits until `flag` is set, for at most 10 s.
inline void waitFor(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!flag && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling, not ageing
  }
}

}  // namespace kestry::testing
