// Area-average reduction of a 6000 × 4000 RGBA picture (96 MB) to what a fitted 1280 × 880
// view shows, and to half size, against a plain memcpy of the same picture in the same run:
// the reduction reads every source byte once, so memcpy is the floor it is measured from. And
// the levels of the picture (BuildLevels), which the load path adds to every picture it gives
// for display.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "picture/levels.h"
#include "picture/picture.h"
#include "picture/reduce.h"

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
void BM_AreaReduce(benchmark::State& state) {
  const picture::Picture& src = source(state.range(2) != 0);
  for (auto _ : state) {
    auto out = picture::AreaReduce(src, state.range(0), state.range(1));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_AreaReduce)
    ->ArgNames({"w", "h", "alpha"})
    ->Args({1320, 880, 0})
    ->Args({1320, 880, 1})
    ->Args({3000, 2000, 0})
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

BENCHMARK_MAIN();
