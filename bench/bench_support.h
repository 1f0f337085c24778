// What several benchmarks share: photo-sized pictures made in code, a host thread on real
// pipes, and a reporter that prints best times as multiples of a reference's.

#pragma once

#include <QApplication>

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pluginhost/records.h"
#include "support/host.h"
#include "support/photo.h"
#include "support/picture_bytes.h"
#include "support/pipes.h"
#include "viewer/picture.h"

namespace benchsupport {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The 6000 × 4000 photo, a JPEG of about 10 MB, made on the first run and kept beside the
// executable.
inline fs::path photoJpeg() {
  return testsupport::CachedFile("photo-6000x4000-7-q90.jpg", [] {
    return testsupport::EncodeJpeg(testsupport::PhotoPixels(6000, 4000, {}), 90);
  });
}

// The photo as stored, and the same bytes with EXIF orientation 6.
struct Photo {
  Bytes jpeg, jpeg6;
};

inline const Photo& photo() {
  static const Photo p = [] {
    Photo out;
    out.jpeg = testsupport::ReadFile(photoJpeg());
    out.jpeg6 = testsupport::WithExifOrientation(out.jpeg, 6);
    return out;
  }();
  return p;
}

// Frees the pixel block kept from the previous picture, outside the timing, so that the next
// picture gets fresh memory as the first one after the window was closed does.
inline void freshPixelMemory(benchmark::State& state) {
  state.PauseTiming();
  viewer::ReleaseSparePixels();
  state.ResumeTiming();
}

// The reply lines, line feeds included, that serve one read of entry 0 of "act-1" holding
// `content`, in request order, as a careful host writes them.
inline std::vector<std::string> replyLines(const Bytes& content, std::int64_t chunk) {
  testsupport::EntryServer server({content});
  std::vector<std::string> out;
  for (bool eof = false; !eof;) {
    const pluginhost::ContentReadResult r = server.Next(std::string(testsupport::kToken), 0, chunk);
    eof = r.Eof;
    out.push_back(
        testsupport::ContentReplyLine("act-1-content-" + std::to_string(out.size() + 1), r) + "\n");
  }
  return out;
}

// Two pipes and a host thread that answers the n-th request line of every read with the n-th
// of `replies` (the lines must outlive the wire).
class wire {
 public:
  explicit wire(const std::vector<std::string>& replies) {
    host_ = std::thread([this, &replies] {
      testsupport::Lines in(pipes_.HostInput());
      std::string_view line;
      for (std::size_t n = 0; in.Next(line); ++n)
        testsupport::WriteAll(pipes_.HostOutput(), replies[n % replies.size()]);
    });
  }
  wire(const wire&) = delete;
  wire& operator=(const wire&) = delete;
  ~wire() {
    pipes_.ClosePluginOutput();
    host_.join();
  }
  int pluginInput() const { return pipes_.PluginInput(); }
  int pluginOutput() const { return pipes_.PluginOutput(); }

 private:
  testsupport::Pipes pipes_;
  std::thread host_;
};

// The reference of the decode benchmarks: a bare tjDecompress2 to RGBA into a freshly allocated
// buffer, at full size or with each side reduced to 1/reduction (rounded up) by DCT scaling.
inline void turboJpegReference(benchmark::State& state, const Bytes& jpeg, int reduction = 1) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, subsamp = 0, colourspace = 0;
  tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &subsamp, &colourspace);
  w = (w + reduction - 1) / reduction;
  h = (h + reduction - 1) / reduction;
  for (auto _ : state) {
    auto out = std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(w) * h * 4);
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), out.get(), w, w * 4, h, TJPF_RGBA, 0) != 0) {
      state.SkipWithError("tjDecompress2 failed");
    }
    benchmark::DoNotOptimize(out.get());
  }
  tjDestroy(tj);
}

// The Qt application of the benchmarks that display pictures: offscreen platform, and Qt's
// own messages dropped.
class OffscreenApp {
 public:
  explicit OffscreenApp(char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    app_ = std::make_unique<QApplication>(argc_, argv);
  }

 private:
  int argc_ = 1;
  std::unique_ptr<QApplication> app_;
};

// Runs the benchmarks as BENCHMARK_MAIN does, under the offscreen Qt application.
inline int runOffscreen(int argc, char** argv) {
  OffscreenApp app(argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Prints the usual table, then for each goal the best time of a benchmark as a multiple of
// its reference's best time. Other work on the machine only ever slows a run down, so the
// best repetition is the figure compared; CPU time is printed beside wall-clock time as it
// is steadier on a busy machine (it counts the benchmark's own thread only).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Goal {
    std::string name, reference;
    double ratio;
  };

  explicit RatioReporter(std::vector<Goal> goals) : goals_(std::move(goals)) {}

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
    for (const Goal& g : goals_) {
      const Times* t = find(g.name);
      const Times* r = find(g.reference);
      if (!t || !r) continue;
      std::printf(
          "%-22s vs %-22s real %7.1f / %7.1f ms = %.3f x, cpu %7.1f / %7.1f ms = %.3f x"
          " (goal %.2f x)\n",
          g.name.c_str(), g.reference.c_str(), t->real, r->real, t->real / r->real, t->cpu, r->cpu,
          t->cpu / r->cpu, g.ratio);
    }
  }

 private:
  struct Times {
    double real, cpu;
  };

  // The run named exactly so, or a run whose name goes on after it with a '/'.
  const Times* find(const std::string& name) const {
    for (const auto& [n, t] : best_) {
      if (n == name || n.rfind(name + "/", 0) == 0) return &t;
    }
    return nullptr;
  }

  std::vector<Goal> goals_;
  std::map<std::string, Times> best_;
};

// Runs the benchmarks with their repetitions interleaved in random order, so that other work
// on the machine weighs on a benchmark and its reference alike; a flag on the command line
// still overrides.
inline int runInterleaved(int argc, char** argv, benchmark::BenchmarkReporter& reporter) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace benchsupport
