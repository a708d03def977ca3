// Decoding throughput on synthetic boards of a few sizes.

#include <kestry/leaderboard.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "board.h"

namespace {

// Arguments: the number of members, and whether each has its "completion_day_level" object.
void BM_DecodeLeaderboard(benchmark::State& state) {
  const auto members = static_cast<std::size_t>(state.range(0));
  const std::string body =
      kestry::bench::MakeBoard({.members = members, .completionDays = state.range(1) != 0});
  for (auto _ : state) {
    kestry::Leaderboard board;
    const auto decoded = kestry::DecodeLeaderboard(body, board);
    if (!decoded || board.Members.size() != members) {
      state.SkipWithError(decoded ? "wrong member count" : decoded.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(board);
    // Freeing the map is part of a decode's cost in a real run too, so it stays timed.
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
}

BENCHMARK(BM_DecodeLeaderboard)
    ->ArgNames({"members", "days"})
    ->ArgsProduct({{200, 10'000, 100'000}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
