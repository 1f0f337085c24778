// The reduction (picture::Reduce, Lanczos-3 stretched by the ratio) of a 6000 × 4000 RGBA picture
// (96 MB) to what a fitted 1320 × 880 view shows, and to half size, against the area average it
// replaced (benchsupport::AreaAverage, a box filter) and a plain memcpy of the same picture in the
// same run: both reductions read every source byte once, so memcpy is the floor they are measured
// from; the goal is the reduction within 1.5 times the area average's time. The reduction runs
// with each kind of inner loop (kernels: 0 the fastest the processor has, 1 SSE2, 2 plain C++).
// And the levels of the picture (BuildLevels), which the load path adds to every picture it gives
// for display. Run with --benchmark_repetitions=N: the repetitions are interleaved, and each goal
// is printed as a ratio of median and of best times (the memcpy ratios have no goal: 99).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "picture/levels.h"
#include "picture/picture.h"
#include "picture/reduce.h"

#include "area_average.h"
#include "bench_support.h"

namespace {

constexpr std::int64_t kWidth = 6000;
constexpr std::int64_t kHeight = 4000;

// Opaque, or with every alpha varying (the slower, alpha-weighted path).
const picture::Picture& source(bool translucent) {
  static auto make = [](bool alpha) {
    auto p = picture::Picture::Uninitialised(kWidth, kHeight);
    for (std::size_t i = 0; i < p->ByteSize(); ++i) {
      const auto v = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
      p->Pixels[i] = (i % 4 == 3 && !alpha) ? 255 : v;
    }
    return p;
  };
  static const std::unique_ptr<picture::Picture> opaque = make(false), alpha = make(true);
  return translucent ? *alpha : *opaque;
}

void BM_Memcpy(benchmark::State& state) {
  const picture::Picture& src = source(false);
  auto dst = picture::Picture::Uninitialised(kWidth, kHeight);
  std::memset(dst->Pixels.get(), 1, dst->ByteSize());
  for (auto _ : state) {
    std::memcpy(dst->Pixels.get(), src.Pixels.get(), src.ByteSize());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// Arguments: output width, output height, translucent source.
void BM_AreaAverage(benchmark::State& state) {
  const picture::Picture& src = source(state.range(2) != 0);
  for (auto _ : state) {
    auto out = benchsupport::AreaAverage(src, state.range(0), state.range(1));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_AreaAverage)
    ->ArgNames({"w", "h", "alpha"})
    ->Args({1320, 880, 0})
    ->Args({1320, 880, 1})
    ->Args({3000, 2000, 0})
    ->Unit(benchmark::kMillisecond);

// Arguments: output width, output height, translucent source, kernels. The source comes in
// bands of 16 rows, as a decoder hands them on.
void BM_Reduce(benchmark::State& state) {
  const picture::Picture& src = source(state.range(2) != 0);
  const auto kernels = static_cast<picture::Reducer::Kernels>(state.range(3));
  for (auto _ : state) {
    auto r =
        picture::Reducer::Create(src.Width, src.Height, state.range(0), state.range(1), kernels);
    for (std::int64_t y = 0; y < src.Height; y += 16)
      r->Add(src.Rows(y, std::min<std::int64_t>(16, src.Height - y)), y);
    auto out = r->Take();
    if (!out) state.SkipWithError("no reduction");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Reduce)
    ->ArgNames({"w", "h", "alpha", "kernels"})
    ->Args({1320, 880, 0, 0})
    ->Args({1320, 880, 1, 0})
    ->Args({3000, 2000, 0, 0})
    ->Args({1320, 880, 0, 1})
    ->Args({1320, 880, 0, 2})
    ->Unit(benchmark::kMillisecond);

// Argument: translucent source.
void BM_BuildLevels(benchmark::State& state) {
  const picture::Picture& src = source(state.range(0) != 0);
  for (auto _ : state) {
    auto levels = picture::BuildLevels(src);
    benchmark::DoNotOptimize(levels);
  }
}
BENCHMARK(BM_BuildLevels)->ArgName("alpha")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchsupport::RatioReporter reporter({
      {"BM_Reduce/w:1320/h:880/alpha:0/kernels:0", "BM_AreaAverage/w:1320/h:880/alpha:0", 1.5},
      {"BM_Reduce/w:1320/h:880/alpha:1/kernels:0", "BM_AreaAverage/w:1320/h:880/alpha:1", 1.5},
      {"BM_Reduce/w:1320/h:880/alpha:0/kernels:0", "BM_Memcpy", 99},
      {"BM_AreaAverage/w:1320/h:880/alpha:0", "BM_Memcpy", 99},
  });
  return benchsupport::runInterleaved(argc, argv, reporter);
}
