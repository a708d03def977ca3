// Changes between two boards of 200 members with 50 stars each (25 days, both parts), as a
// watcher computes them on every poll.

#include <kestry/leaderboard.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr int kMembers = 200;
constexpr std::int64_t kDays = 25;

kestry::Leaderboard makeBoard() {
  kestry::Leaderboard board;
  std::int64_t index = 0;
  for (int i = 0; i < kMembers; ++i) {
    kestry::Member member;
    member.ID = 1000000 + std::int64_t{i} * 7919;
    member.Name = "Member number " + std::to_string(i);
    member.Stars = 2 * kDays;
    member.LocalScore = 5000 - i;
    for (std::int64_t day = 1; day <= kDays; ++day) {
      const std::chrono::sys_seconds start{std::chrono::seconds(1638334800 + (day - 1) * 86400)};
      kestry::DayStars stars{day, {}};
      stars.Parts[0] = kestry::Star{start + std::chrono::seconds(60 * i), index++};
      stars.Parts[1] = kestry::Star{start + std::chrono::seconds(60 * i + 600), index++};
      member.Days.push_back(stars);
    }
    board.Members.emplace(std::to_string(member.ID), std::move(member));
  }
  return board;
}

// Argument: how many members `before` is missing the last star of; -1 for an empty `before`
// (every member joins with all 50 stars).
void changesBetween(benchmark::State& state) {
  const kestry::Leaderboard after = makeBoard();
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
