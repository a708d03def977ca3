// Standings of a board: places, points, deltas and timelines, then the board at an instant
// (with the day before, for the rank change), on a 200-member board with 50 stars each, on
// 2,000 members (as a merged board has them) with 24 or 50 stars each, and on the
// 100,000-member generated board with its days; and what fresh pages cost on the machine.

#include <kestry/leaderboard.h>
#include <kestry/standings.h>

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "board.h"

namespace {

constexpr std::int64_t kYear = 2021;
constexpr std::int64_t kFirstOpening = 1638334800;  // 2021-12-01T05:00:00Z, as in fullBoard

kestry::Leaderboard largeBoard(benchmark::State& state) {
  kestry::Leaderboard board;
  const std::string body = kestry::bench::makeBoard({.members = 100000, .completionDays = true});
  if (!kestry::DecodeLeaderboard(body, board)) state.SkipWithError("the board did not decode");
  return board;
}

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void run(benchmark::State& state, const kestry::Leaderboard& board) {
  const std::chrono::sys_seconds instant{
      std::chrono::seconds(kFirstOpening + std::int64_t{10} * 86400)};
  std::size_t stars = 0;
  for (const auto& [key, member] : board.Members) {
    for (const auto& day : member.Days) stars += (day.Parts[0] ? 1 : 0) + (day.Parts[1] ? 1 : 0);
  }
  const long faultsBefore = minorFaults();
  for (auto _ : state) {
    const kestry::Standings standings = kestry::ComputeStandings(board, kYear);
    benchmark::DoNotOptimize(standings.Days.data());
    if (state.range(0) != 0) {
      const auto ranked = standings.BoardAt(instant, kestry::RankOrder::LocalScore);
      benchmark::DoNotOptimize(ranked.data());
    }
  }
  state.counters["stars"] = static_cast<double>(stars);
  // Pages the calls took fresh from the kernel: the memory a call writes, less what the
  // allocator kept from the call before.
  state.counters["faults"] = benchmark::Counter(static_cast<double>(minorFaults() - faultsBefore),
                                                benchmark::Counter::kAvgIterations);
}

// What the machine charges for fresh memory, for reading the rows above: the pages mapped,
// written once each and unmapped, as many as a call on the 200-member board takes.
void freshPages(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) * 4096;
  for (auto _ : state) {
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      break;
    }
    auto* bytes = static_cast<volatile char*>(memory);
    for (std::size_t offset = 0; offset < size; offset += 4096) bytes[offset] = 1;
    munmap(memory, size);
  }
}

// Argument: 1 to also rank the board at an instant, 0 for the standings alone.
void standings200Members(benchmark::State& state) { run(state, kestry::bench::fullBoard(200)); }
void standings100000Members(benchmark::State& state) { run(state, largeBoard(state)); }
// Argument: the days, both parts of each.
void standings2000Members(benchmark::State& state) {
  run(state, kestry::bench::fullBoard(2000, state.range(1)));
}

}  // namespace

BENCHMARK(standings200Members)->ArgName("boardAt")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(standings2000Members)
    ->ArgNames({"boardAt", "days"})
    ->Args({0, 12})
    ->Args({0, 25})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(standings100000Members)
    ->ArgName("boardAt")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(freshPages)->ArgName("pages")->Arg(244)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
