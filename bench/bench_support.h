// What several benchmarks share: photo-sized pictures made in code, a host thread on real
// pipes, and a reporter that prints best times as multiples of a reference's.

#pragma once

#include <QApplication>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "host/lines.h"
#include "picture/picture.h"
#include "pluginhost/envelope.h"
#include "pluginhost/json.h"
#include "pluginhost/records.h"
#include "pluginhost/stream.h"
#include "protocol/broker.h"
#include "qtui/window.h"
#include "support/host.h"
#include "support/photo.h"
#include "support/picture_bytes.h"
#include "support/pipes.h"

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
  picture::ReleaseSparePixels();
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
      host::Lines in(pipes_.HostInput());
      std::string_view line;
      for (std::size_t n = 0; in.Next(line); ++n)
        host::WriteAll(pipes_.HostOutput(), replies[n % replies.size()]);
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

// One open action's pipes, content broker and host thread, as the session loop sets them up:
// the host answers each content read with the next piece of the entry it names, until the
// plug-in side closes its output. The loader is the one the session loop hands to the window.
class HostedAction {
 public:
  HostedAction(const std::string& id, const std::vector<Bytes>& entries,
               const pluginhost::ContentHandle& handle)
      : entries_(entries),
        loaded_(std::make_shared<std::vector<std::atomic<bool>>>(entries.size())) {
    scanner_ = std::make_unique<pluginhost::LineReader>(pipes_.PluginInput());
    encoder_ = std::make_unique<pluginhost::MessageWriter>(pipes_.PluginOutput());
    broker_ = std::make_shared<protocol::contentBroker>(*scanner_, *encoder_,
                                                        testsupport::OpenEnvelope(id), handle);
    host_ = std::thread([this] { serve(); });
  }
  HostedAction(const HostedAction&) = delete;
  HostedAction& operator=(const HostedAction&) = delete;

  ~HostedAction() {
    broker_->waitIdle();
    pipes_.ClosePluginOutput();
    host_.join();
  }

  // The action's loader; it notes when each entry's load has returned a picture.
  viewer::Loader loader() {
    viewer::Loader inner = viewer::StreamingLoader(
        [broker = broker_](const base::CancelContext& ctx, std::int64_t index) {
          return broker->Stream(ctx, index);
        });
    return [inner = std::move(inner), loaded = loaded_](
               const base::CancelContext& ctx, const pluginhost::ViewerReference& ref,
               std::int64_t index, const viewer::LoadNeed& need) {
      viewer::LoadResult result = inner(ctx, ref, index, need);
      if (result.Image) (*loaded)[static_cast<std::size_t>(index)] = true;
      return result;
    };
  }

  bool loaded(std::size_t index) const { return (*loaded_)[index]; }

 private:
  void serve() {
    pluginhost::LineReader in(pipes_.HostInput());
    pluginhost::MessageWriter out(pipes_.HostOutput());
    for (;;) {
      base::Result<std::string_view> line = in.ReadLine();
      if (!line.ok()) return;
      pluginhost::Message m;
      pluginhost::ContentReadRequest r;
      if (pluginhost::DecodeMessage(line.value(), m) ||
          pluginhost::DecodeContentReadRequest(m.Payload, r) || !r.EntryIndex) {
        std::abort();
      }
      const pluginhost::ContentReadResult result =
          entries_.Next(std::string(testsupport::kToken), *r.EntryIndex, r.MaxBytes);
      if (out.Write(pluginhost::ReplyTo(m, pluginhost::kTypeResponse, pluginhost::Encode(result))))
        return;
    }
  }

  // Made here, before the host thread starts: copying the entries is no part of the action.
  testsupport::EntryServer entries_;
  testsupport::Pipes pipes_;
  std::unique_ptr<pluginhost::LineReader> scanner_;
  std::unique_ptr<pluginhost::MessageWriter> encoder_;
  std::shared_ptr<protocol::contentBroker> broker_;
  std::shared_ptr<std::vector<std::atomic<bool>>> loaded_;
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

// A bare tjDecompress2 to RGBA into a buffer that every iteration reuses, its pages touched
// before the first: the decode alone, without the cost of fresh memory.
inline void turboJpegWarmReference(benchmark::State& state, const Bytes& jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, subsamp = 0, colourspace = 0;
  tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &subsamp, &colourspace);
  std::vector<unsigned char> out(static_cast<std::size_t>(w) * h * 4, 1);
  for (auto _ : state) {
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), out.data(), w, w * 4, h, TJPF_RGBA, 0) != 0) {
      state.SkipWithError("tjDecompress2 failed");
    }
    benchmark::DoNotOptimize(out.data());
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

// Runs the event loop until the condition holds, checked first and then every 5 ms. The loop
// sleeps in between, as an application's does: the threads measured have the processor to
// themselves. (processEvents with a time limit never waits for events; it would spin.)
inline void RunUntil(const std::function<bool()>& done) {
  QTimer tick;
  tick.start(5);
  while (!done())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// The window shows the picture at `position` (1-based) of `count`, loaded.
inline bool Shows(qtui::Window& window, int position, int count) {
  const QString text = window.Main()->findChild<QLabel*>("lumascope.status")->text();
  QGraphicsView* view = window.Main()->findChild<QGraphicsView*>("lumascope.image");
  return text.startsWith(QString("%1 / %2").arg(position).arg(count)) &&
         !text.contains(QString::fromUtf8("Loading\u2026")) && view->scene()->items().size() == 1;
}

// Runs the benchmarks as BENCHMARK_MAIN does, under the offscreen Qt application.
inline int runOffscreen(int argc, char** argv) {
  OffscreenApp app(argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Prints the usual table, then for each goal the time of a benchmark as a multiple of its
// reference's: the median of the repetitions, and the best (other work on the machine only ever
// slows a run down). CPU time is printed beside wall-clock time as it is steadier on a busy
// machine (it counts the benchmark's own thread only).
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
      Times& t = times_[run.run_name.str()];
      t.real.push_back(run.GetAdjustedRealTime());
      t.cpu.push_back(run.GetAdjustedCPUTime());
      t.unit = benchmark::GetTimeUnitString(run.time_unit);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const Goal& g : goals_) {
      const Times* t = find(g.name);
      const Times* r = find(g.reference);
      if (!t || !r) continue;
      for (const bool best : {false, true}) {
        auto pick = [best](std::vector<double> v) {
          std::sort(v.begin(), v.end());
          return best ? v.front() : v[v.size() / 2];
        };
        const double tr = pick(t->real), rr = pick(r->real), tc = pick(t->cpu), rc = pick(r->cpu);
        std::printf(
            "%-6s %-30s vs %-26s real %7.1f / %7.1f %s = %.3f x, cpu %7.1f / %7.1f %s = %.3f x"
            " (goal %.2f x)\n",
            best ? "best" : "median", g.name.c_str(), g.reference.c_str(), tr, rr, r->unit, tr / rr,
            tc, rc, r->unit, tc / rc, g.ratio);
      }
    }
  }

 private:
  // A run's times, in its unit; a goal compares two runs of the same unit.
  struct Times {
    std::vector<double> real, cpu;
    const char* unit = "";
  };

  // The run named exactly so, or a run whose name goes on after it with a '/'.
  const Times* find(const std::string& name) const {
    for (const auto& [n, t] : times_) {
      if (n == name || n.rfind(name + "/", 0) == 0) return &t;
    }
    return nullptr;
  }

  std::vector<Goal> goals_;
  std::map<std::string, Times> times_;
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
