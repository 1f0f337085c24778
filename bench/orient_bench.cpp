// The orientation kernels on a 6000 × 4000 RGBA picture (96 MB) against a plain memcpy of the
// same picture in the same run. All buffers are written before the measurement, so page
// faults stay out of it. After the runs the ratio of each kernel to memcpy is printed.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "picture/orientation_kernel.h"
#include "picture/picture.h"

namespace {

constexpr std::int64_t kWidth = 6000;
constexpr std::int64_t kHeight = 4000;

struct Buffers {
  std::unique_ptr<picture::Picture> source;
  std::unique_ptr<picture::Picture> same;       // W × H destination
  std::unique_ptr<picture::Picture> exchanged;  // H × W destination

  Buffers() {
    source = picture::Picture::Uninitialised(kWidth, kHeight);
    for (std::size_t i = 0; i < source->ByteSize(); ++i)
      source->Pixels[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24 | 0x01);
    same = picture::Picture::Uninitialised(kWidth, kHeight);
    exchanged = picture::Picture::Uninitialised(kHeight, kWidth);
    std::memset(same->Pixels.get(), 1, same->ByteSize());
    std::memset(exchanged->Pixels.get(), 1, exchanged->ByteSize());
  }
};

Buffers& buffers() {
  static Buffers b;
  return b;
}

void BM_Memcpy(benchmark::State& state) {
  Buffers& b = buffers();
  for (auto _ : state) {
    std::memcpy(b.same->Pixels.get(), b.source->Pixels.get(), b.source->ByteSize());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(b.source->ByteSize()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_Orient(benchmark::State& state) {
  Buffers& b = buffers();
  const int orientation = static_cast<int>(state.range(0));
  picture::Picture& dest = orientation >= 5 ? *b.exchanged : *b.same;
  const std::function<base::Error()> poll = [] { return base::Error(); };
  for (auto _ : state) {
    base::Error err = picture::OrientInto(*b.source, orientation, dest, poll);
    benchmark::DoNotOptimize(err);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(b.source->ByteSize()));
}
BENCHMARK(BM_Orient)->DenseRange(2, 8)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Prints the usual table, then each kernel's best time as a multiple of memcpy's best. On a
// busy machine run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      const double t = run.GetAdjustedRealTime();
      auto [it, fresh] = times_.emplace(name, t);
      if (!fresh && t < it->second) it->second = t;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto base = times_.find("BM_Memcpy/");
    if (base == times_.end()) return;
    for (const auto& [name, time] : times_)
      std::printf("%-34s %6.2f x memcpy\n", name.c_str(), time / base->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  buffers();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
