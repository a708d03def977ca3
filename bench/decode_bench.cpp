// Decoding throughput on synthetic boards of a few sizes.

#include <kestry/leaderboard.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "board.h"

namespace {

// Arguments: the number of members, and whether each has its "completion_day_level" object.
// With TimeFree the board's destruction is timed too, as it is in a process that frees its
// board before it ends; otherwise only decoding is.
template <bool TimeFree>
void decode(benchmark::State& state) {
  const auto members = static_cast<std::size_t>(state.range(0));
  const std::string body =
      kestry::bench::makeBoard({.members = members, .completionDays = state.range(1) != 0});
  for (auto _ : state) {
    auto board = std::make_unique<kestry::Leaderboard>();
    const auto decoded = kestry::DecodeLeaderboard(body, *board);
    if (!decoded || board->Members.size() != members) {
      state.SkipWithError(decoded ? "wrong member count" : decoded.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(board.get());
    if constexpr (TimeFree) {
      board.reset();
    } else {
      state.PauseTiming();
      board.reset();
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
}

void decodeOnly(benchmark::State& state) { decode<false>(state); }
void decodeAndFree(benchmark::State& state) { decode<true>(state); }

BENCHMARK(decodeOnly)
    ->Name("BM_Decode")
    ->ArgNames({"members", "days"})
    ->ArgsProduct({{200, 10'000, 100'000}, {1, 0}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(decodeAndFree)
    ->Name("BM_DecodeAndFree")
    ->ArgNames({"members", "days"})
    ->ArgsProduct({{100'000}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
