// Ten boards of 200 members merged into one, as a club too large for one board follows them:
// `shared` percent of each board's members are on a neighbouring board too (20: 1,800 people;
// 0: 2,000, each on one board), each with both parts of every day so far (`days`: 25 at the end
// of an event of 25 days, 12 at the end of one of 12 or in the middle of the longer one). The
// merge, which brings the merged board's standings, alone and with the board at an instant on
// top, as a page of the merged board needs them.

#include <kestry/leaderboard.h>
#include <kestry/merge.h>
#include <kestry/standings.h>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "board.h"

namespace {

constexpr std::int64_t kYear = 2021;
constexpr std::int64_t kFirstOpening = 1638334800;  // 2021-12-01T05:00:00Z, as in fullBoard

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void run(benchmark::State& state, bool boardAt) {
  const std::vector<kestry::Leaderboard> boards = kestry::bench::clubBoards(
      {.sharedPercent = static_cast<std::size_t>(state.range(1)), .days = state.range(0)});
  const std::chrono::sys_seconds instant{
      std::chrono::seconds(kFirstOpening + std::int64_t{10} * 86400)};
  std::size_t members = 0;
  std::size_t differences = 0;
  const long faultsBefore = minorFaults();
  for (auto _ : state) {
    const kestry::Result<kestry::MergedBoard> merged = kestry::MergeBoards(boards, kYear);
    if (!merged) {
      state.SkipWithError("the boards did not merge");
      break;
    }
    members = merged->MemberCount();
    differences = merged->Differences.size();
    benchmark::DoNotOptimize(merged->Standings.Days.data());
    if (boardAt) {
      const auto ranked = merged->Standings.BoardAt(instant, kestry::RankOrder::LocalScore);
      benchmark::DoNotOptimize(ranked.data());
    }
  }
  std::size_t stars = 0;
  for (const kestry::Leaderboard& board : boards) {
    for (const auto& [key, member] : board.Members) stars += static_cast<std::size_t>(member.Stars);
  }
  state.counters["members"] = static_cast<double>(members);
  state.counters["differences"] = static_cast<double>(differences);
  state.counters["stars"] = static_cast<double>(stars);  // on all boards, shared ones twice
  state.counters["faults"] = benchmark::Counter(static_cast<double>(minorFaults() - faultsBefore),
                                                benchmark::Counter::kAvgIterations);
}

void merge(benchmark::State& state) { run(state, false); }
void mergeAndBoardAt(benchmark::State& state) { run(state, true); }

}  // namespace

// The days, and the percentage of each board's members on a second board.
void shapes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"days", "shared"});
  for (const std::int64_t shared : {20, 0}) {
    for (const std::int64_t days : {25, 12}) benchmark->Args({days, shared});
  }
  benchmark->Unit(benchmark::kMillisecond);
}

BENCHMARK(merge)->Apply(shapes);
BENCHMARK(mergeAndBoardAt)->Apply(shapes);

BENCHMARK_MAIN();
