#pragma once

// Private: the clocks the library reads. Tests, including those that run a program as a child
// process, move both clocks together instead of waiting for time to pass.

#include <chrono>

namespace kestry::clock {

// The wall clock, for instants shared with other processes and for the calendar year.
std::chrono::system_clock::time_point wallNow();
// The monotonic clock, for the age of a board held in memory.
std::chrono::steady_clock::time_point steadyNow();

// From now on both clocks read `offset` away from the real ones (negative: in the past); 0 puts
// them back. Not part of the public library: only tests set it. Safe to call from any thread.
void setOffsetForTests(std::chrono::nanoseconds offset);

}  // namespace kestry::clock
