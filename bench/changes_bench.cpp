// Changes between two boards of 200 members with 50 stars each (25 days, both parts), as a
// watcher computes them on every poll.

#include <kestry/leaderboard.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "board.h"

namespace {

// Argument: how many members `before` is missing the last star of; -1 for an empty `before`
// (every member joins with all 50 stars).
void changesBetween(benchmark::State& state) {
  const kestry::Leaderboard after = kestry::bench::fullBoard(200);
  kestry::Leaderboard before = state.range(0) < 0 ? kestry::Leaderboard{} : after;
  int lacking = static_cast<int>(state.range(0));
  for (auto& [key, member] : before.Members) {
    if (lacking-- <= 0) {
      break;
    }
    member.Days.back().Parts[1].reset();
  }
  std::size_t count = 0;
  for (auto _ : state) {
    const std::vector<kestry::Change> changes = kestry::Changes(before, after);
    count = changes.size();
    benchmark::DoNotOptimize(changes.data());
  }
  state.counters["changes"] = static_cast<double>(count);
}

}  // namespace

BENCHMARK(changesBetween)
    ->ArgName("newStars")
    ->Arg(0)
    ->Arg(10)
    ->Arg(-1)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
