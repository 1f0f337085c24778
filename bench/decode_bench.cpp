// Decode of a 6000 × 4000 photo-like picture against a bare library decode of the same bytes
// in the same run: JPEG (upright, and with EXIF orientation 6) against tjDecompress2 to RGBA,
// PNG against spng_decode_image to RGBA8, each reference into a freshly allocated buffer.
// The pictures are made with ImageMagick on the first run and kept beside this executable.
// After the runs each Decode's best times (wall clock and CPU, the latter steadier on a busy
// machine) are printed as multiples of its reference's.

#include <benchmark/benchmark.h>
#include <spng.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "viewer/content.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command once to make `file` unless it is already there.
fs::path cached(const std::string& file, const std::string& make) {
  const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path path = dir / file;
  if (!fs::exists(path)) {
    // Written under another name first, so an interrupted run leaves no half picture behind.
    const fs::path part = dir / ("part-" + file);
    const std::string cmd =
        make + " '" + part.string() + "' && mv '" + part.string() + "' '" + path.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "could not run: %s\n", cmd.c_str());
      std::exit(1);
    }
  }
  return path;
}

// The JPEG with an APP1 Exif segment after its start-of-image marker, IFD0 holding one
// Orientation entry.
Bytes withOrientation(const Bytes& jpeg, std::uint8_t orientation) {
  const Bytes seg{0xFF, 0xE1, 0, 34, 'E',         'x', 'i', 'f', 0,    0,    'I', 'I',
                  42,   0,    8, 0,  0,           0,   1,   0,   0x12, 0x01, 3,   0,
                  1,    0,    0, 0,  orientation, 0,   0,   0,   0,    0,    0,   0};
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), seg.begin(), seg.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

struct Inputs {
  Bytes jpeg, jpeg6, png;
  Inputs() {
    const fs::path jpg = cached("decode_bench_photo.jpg",
                                "convert -seed 7 -size 6000x4000 plasma:fractal -attenuate 0.3 "
                                "+noise Gaussian -quality 90");
    const fs::path png = cached("decode_bench_photo.png", "convert '" + jpg.string() + "'");
    jpeg = readFile(jpg);
    jpeg6 = withOrientation(jpeg, 6);
    this->png = readFile(png);
  }
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

void BM_TurboJpegReference(benchmark::State& state) {
  const Bytes& jpeg = inputs().jpeg;
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, subsamp = 0, colourspace = 0;
  tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &subsamp, &colourspace);
  for (auto _ : state) {
    auto out = std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(w) * h * 4);
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), out.get(), w, w * 4, h, TJPF_RGBA, 0) != 0) {
      state.SkipWithError("tjDecompress2 failed");
    }
    benchmark::DoNotOptimize(out.get());
  }
  tjDestroy(tj);
}

void BM_DecodeJpeg(benchmark::State& state) {
  const Bytes& jpeg = state.range(0) == 6 ? inputs().jpeg6 : inputs().jpeg;
  for (auto _ : state) {
    viewer::LoadResult r = viewer::Decode({}, jpeg);
    if (!r.Image) state.SkipWithError("Decode failed");
    benchmark::DoNotOptimize(r.Image.get());
  }
}

void BM_SpngReference(benchmark::State& state) {
  const Bytes& png = inputs().png;
  for (auto _ : state) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    std::size_t size = 0;
    spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
    auto out = std::make_unique_for_overwrite<unsigned char[]>(size);
    if (spng_decode_image(ctx, out.get(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0) {
      state.SkipWithError("spng_decode_image failed");
    }
    benchmark::DoNotOptimize(out.get());
    spng_ctx_free(ctx);
  }
}

void BM_DecodePng(benchmark::State& state) {
  const Bytes& png = inputs().png;
  for (auto _ : state) {
    viewer::LoadResult r = viewer::Decode({}, png);
    if (!r.Image) state.SkipWithError("Decode failed");
    benchmark::DoNotOptimize(r.Image.get());
  }
}

// Other work on the machine only ever slows a run down, so the best of several repetitions
// is the figure compared.
#define DECODE_BENCH(b) BENCHMARK(b)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5)

DECODE_BENCH(BM_TurboJpegReference);
DECODE_BENCH(BM_DecodeJpeg)->Arg(1)->Arg(6);
DECODE_BENCH(BM_SpngReference);
DECODE_BENCH(BM_DecodePng);

// Prints the usual table, then each Decode's best time as a multiple of its reference's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.run_name.str();
      auto [it, fresh] =
          best_.emplace(name, Times{run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()});
      if (!fresh) {
        it->second.real = std::min(it->second.real, run.GetAdjustedRealTime());
        it->second.cpu = std::min(it->second.cpu, run.GetAdjustedCPUTime());
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("BM_DecodeJpeg/1", "BM_TurboJpegReference", 1.05);
    ratio("BM_DecodeJpeg/6", "BM_TurboJpegReference", 1.3);
    ratio("BM_DecodePng", "BM_SpngReference", 1.05);
  }

 private:
  struct Times {
    double real, cpu;
  };

  void ratio(const std::string& name, const std::string& reference, double goal) {
    auto find = [&](const std::string& prefix) -> const Times* {
      for (const auto& [n, t] : best_) {
        if (n.rfind(prefix, 0) == 0) return &t;
      }
      return nullptr;
    };
    const Times* t = find(name + "/");
    const Times* r = find(reference + "/");
    if (!t || !r) return;
    std::printf(
        "%-16s vs %-22s real %7.1f / %7.1f ms = %.3f x, cpu %7.1f / %7.1f ms = %.3f x"
        " (goal %.2f x)\n",
        name.c_str(), reference.c_str(), t->real, r->real, t->real / r->real, t->cpu, r->cpu,
        t->cpu / r->cpu, goal);
  }

  std::map<std::string, Times> best_;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of the decodes and their references run interleaved in random order, so that
  // other work on the machine weighs on both alike; a flag on the command line still overrides.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  inputs();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
