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

// Arguments: the number of days of the one member, and whether they come in descending order.
void decodeDays(benchmark::State& state) {
  const auto days = static_cast<std::size_t>(state.range(0));
  const auto order = state.range(1) != 0 ? kestry::bench::DayOrder::Descending
                                         : kestry::bench::DayOrder::Ascending;
  const std::string body = kestry::bench::makeLongMember(days, order);
  for (auto _ : state) {
    kestry::Leaderboard board;
    const auto decoded = kestry::DecodeLeaderboard(body, board);
    if (!decoded || board.Members.size() != 1 ||
        board.Members.begin()->second.Days.size() != days) {
      state.SkipWithError(decoded ? "wrong day count" : decoded.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(board);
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
BENCHMARK(decodeDays)
    ->Name("BM_DecodeDays")
    ->ArgNames({"days", "descending"})
    ->ArgsProduct({{80'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
