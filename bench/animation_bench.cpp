// The CPU an animation costs while it plays: a 30-frame 1000 × 1000 GIF opened in the real window
// (960 × 720, offscreen) through the loader the plug-in uses, played for 10 s. The figure is the
// whole process's CPU time (UI thread, load task and the animation's own thread) over those 10 s,
// as a percentage of one core; the goal is at most 15 %. The argument is the frames' delay in
// hundredths of a second: 5 (20 frames a second, a common GIF) and 2 (the fastest a frame is
// shown). The same pattern as a JPEG XL animation and as an AVIF sequence (frames of 50 ms)
// costs what decoding their frames costs: libjxl's, and libheif's of one still per frame.

#include <sys/resource.h>
#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <array>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "picture/decode.h"
#include "qtui/window.h"
#include "support/animation_bytes.h"
#include "support/content_stream.h"
#include "support/heif_boxes.h"
#include "support/heif_writer.h"
#include "support/jxl_bytes.h"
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

// Frame f's pattern as RGB, 8 bits a sample.
std::vector<std::uint8_t> pattern(int f, int channels) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kSide * kSide * channels));
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const auto i = static_cast<std::uint8_t>(((x + 9 * f) / 16 + (y / 16)) * 13);
      std::uint8_t* px = &rgb[static_cast<std::size_t>((y * kSide + x) * channels)];
      px[0] = i;
      px[1] = static_cast<std::uint8_t>(255 - i);
      px[2] = static_cast<std::uint8_t>(i * 7);
      if (channels == 4) px[3] = 255;
    }
  }
  return rgb;
}

// The pattern's frames of 50 ms, for ever: "jxl" (lossy, libjxl's default distance) or "avif"
// (an image sequence of lossy AV1 key frames).
base::SharedBytes animationIn(const char* format) {
  if (std::string_view(format) == "jxl") {
    testsupport::JxlPicture p;
    p.Width = p.Height = kSide;
    p.Distance = 1;
    p.TickNumerator = 100;
    p.Durations.assign(kFrames, 5);
    for (int f = 0; f < kFrames; ++f)
      p.Frames.push_back(pattern(f, 4));
    return std::make_shared<const base::Bytes>(testsupport::EncodeJxl(p));
  }
  std::vector<base::Bytes> stills;
  testsupport::HeifSettings settings;
  settings.Avif = true;
  settings.Quality = 70;
  for (int f = 0; f < kFrames; ++f) {
    const std::vector<std::uint8_t> rgb = pattern(f, 3);
    stills.push_back(testsupport::EncodeHeif(
        kSide, kSide, std::vector<std::uint16_t>(rgb.begin(), rgb.end()), settings));
  }
  return std::make_shared<const base::Bytes>(testsupport::heifboxes::asSequence(
      stills, "avis", {.Ticks = std::vector<std::uint32_t>(kFrames, 5), .Timescale = 100}, 1, 0));
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Plays `content` in the window for kPlaySeconds, once per iteration.
void play(benchmark::State& state, const base::SharedBytes& content, const char* name) {
  const pluginhost::ContentReader reader =
      [content](const base::CancelContext&, std::int64_t) -> base::Result<base::SharedBytes> {
    return content;
  };
  const viewer::Loader loader = viewer::StreamingLoader(testsupport::StreamingFrom(reader));
  for (auto _ : state) {
    std::unique_ptr<qtui::Window> window = qtui::Window::New();
    const double before = cpuSeconds();
    if (window->Open(testsupport::Selection({name}, testsupport::Handle(1, 65536)), loader)) {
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

void playing(benchmark::State& state) {
  play(state, animation(static_cast<int>(state.range(0))), "moving.gif");
}

// Argument 0: JPEG XL; 1: AVIF.
void playingFormat(benchmark::State& state) {
  const char* format = state.range(0) == 0 ? "jxl" : "avif";
  play(state, animationIn(format), state.range(0) == 0 ? "moving.jxl" : "moving.avif");
}

BENCHMARK(playingFormat)
    ->ArgName("jxl0_avif1")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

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
