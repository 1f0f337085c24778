// The CPU an animation costs while it plays: a 30-frame 1000 × 1000 GIF opened in the real window
// (960 × 720, offscreen) through the loader the plug-in uses, played for 10 s. The figure is the
// whole process's CPU time (UI thread, load task and the animation's own thread) over those 10 s,
// as a percentage of one core; the goal is at most 15 %. The argument is the frames' delay in
// hundredths of a second: 5 (20 frames a second, a common GIF) and 2 (the fastest a frame is
// shown).

#include <sys/resource.h>
#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <array>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "picture/decode.h"
#include "qtui/window.h"
#include "support/animation_bytes.h"
#include "support/content_stream.h"
#include "viewer/load.h"

namespace {

constexpr int kSide = 1000;
constexpr int kFrames = 30;
constexpr int kPlaySeconds = 10;

// Whole frames of a pattern that moves from frame to frame, on a 256-colour palette.
base::SharedBytes animation(int delayCs) {
  std::vector<std::array<std::uint8_t, 3>> palette(256);
  for (int i = 0; i < 256; ++i) {
    palette[static_cast<std::size_t>(i)] = {static_cast<std::uint8_t>(i),
                                            static_cast<std::uint8_t>(255 - i),
                                            static_cast<std::uint8_t>(i * 7)};
  }
  std::vector<testsupport::GifAnimFrame> frames;
  for (int f = 0; f < kFrames; ++f) {
    testsupport::GifAnimFrame frame = testsupport::SolidGifFrame(0, 0, kSide, kSide, 0);
    frame.DelayCs = delayCs;
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        frame.Indexes[static_cast<std::size_t>(y * kSide + x)] =
            static_cast<std::uint8_t>(((x + 9 * f) / 16 + (y / 16)) * 13);
      }
    }
    frames.push_back(std::move(frame));
  }
  return std::make_shared<const base::Bytes>(
      testsupport::AnimatedGif(kSide, kSide, palette, frames, 0));
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

void playing(benchmark::State& state) {
  const base::SharedBytes content = animation(static_cast<int>(state.range(0)));
  const pluginhost::ContentReader reader =
      [content](const base::CancelContext&, std::int64_t) -> base::Result<base::SharedBytes> {
    return content;
  };
  const viewer::Loader loader = viewer::StreamingLoader(testsupport::StreamingFrom(reader));
  for (auto _ : state) {
    std::unique_ptr<qtui::Window> window = qtui::Window::New();
    const double before = cpuSeconds();
    if (window->Open(testsupport::Selection({"moving.gif"}, testsupport::Handle(1, 65536)),
                     loader)) {
      state.SkipWithError("open failed");
      break;
    }
    QEventLoop loop;
    QTimer::singleShot(kPlaySeconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    const double used = cpuSeconds() - before;
    state.counters["cpu_pct_of_one_core"] = 100.0 * used / kPlaySeconds;
    window->Delete();
  }
}

BENCHMARK(playing)
    ->ArgName("delay_cs")
    ->Arg(5)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::runOffscreen(argc, argv);
}
