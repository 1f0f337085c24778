// Resident memory over a long session: one process opens 500 pictures (JPEG, PNG, HEIC, AVIF,
// JPEG XL; large and small, with alpha, turned) for a view, as the plug-in's loading does,
// keeping the picture shown until the next one replaces it: each in an action of its own,
// ended as the plug-in ends a session, or all in one session.
// Resident memory is printed every 50 actions; the counters hold the figures after 50 and after
// 500. Goal: after 500 within 60 MB of the figure after 50, and no more than 150 MB in all. The
// host's side (content sent in pieces, the window and its levels) is not in this process.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "picture/decode.h"
#include "support/heif_writer.h"
#include "support/jxl_bytes.h"
#include "support/photo.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using benchsupport::Bytes;

double residentMegabytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4096 / 1e6;
}

std::vector<std::uint16_t> samplesOf(const testsupport::RgbPixels& p, bool alpha) {
  std::vector<std::uint16_t> s;
  for (std::size_t i = 0; i < p.Rgb.size(); i += 3) {
    s.insert(s.end(), {p.Rgb[i], p.Rgb[i + 1], p.Rgb[i + 2]});
    if (alpha) s.push_back(static_cast<std::uint16_t>(i % 256));
  }
  return s;
}

Bytes rgba(const testsupport::RgbPixels& p) {
  Bytes out;
  for (std::size_t i = 0; i < p.Rgb.size(); i += 3)
    out.insert(out.end(), {p.Rgb[i], p.Rgb[i + 1], p.Rgb[i + 2], static_cast<std::uint8_t>(i)});
  return out;
}

std::vector<base::SharedBytes> pictures() {
  std::vector<base::SharedBytes> out;
  auto add = [&](Bytes b) {
    if (!b.empty()) out.push_back(std::make_shared<const Bytes>(std::move(b)));
  };
  for (auto [w, h] : {std::pair{3000, 2000}, std::pair{1024, 722}, std::pair{640, 480}}) {
    const testsupport::RgbPixels photo = testsupport::PhotoPixels(w, h, {});
    add(testsupport::EncodeJpeg(photo, 90));
    add(testsupport::EncodePng(photo));
    add(testsupport::EncodeHeif(w, h, samplesOf(photo, false), {.Quality = 80}));
    add(testsupport::EncodeHeif(w, h, samplesOf(photo, true),
                                {.Avif = true, .Quality = 80, .Alpha = true}));
    add(testsupport::EncodeHeif(
        w, h, samplesOf(photo, false),
        {.Avif = true, .Quality = 80, .Orientation = heif_orientation_rotate_90_cw}));
    testsupport::JxlPicture jxl;
    jxl.Width = static_cast<std::uint32_t>(w);
    jxl.Height = static_cast<std::uint32_t>(h);
    jxl.Frames = {rgba(photo)};
    jxl.Alpha = true;
    jxl.Distance = 1;
    add(testsupport::EncodeJxl(jxl));
    jxl.Distance = 0;
    jxl.Effort = 1;
    add(testsupport::EncodeJxl(jxl, true));
  }
  return out;
}

void BM_Soak(benchmark::State& state) {
  static const std::vector<base::SharedBytes> files = [] {
    std::vector<base::SharedBytes> made = pictures();
    // The encoders that made the files leave their memory free but held: given back, so that
    // the figures are those of the files and the decodes alone.
    malloc_trim(0);
    std::printf("files made: %6.1f MB resident\n", residentMegabytes());
    return made;
  }();
  // With 1, each picture is its own action, whose session ends as the plug-in ends it: the
  // picture goes and the spare pixels are released. With 0, one session shows them all.
  const bool sessions = state.range(0) == 1;
  const picture::PixelSize view{1320, 880};
  double after50 = 0, after500 = 0;
  for (auto _ : state) {
    picture::PicturePtr shown;
    for (int action = 1; action <= 500; ++action) {
      const base::SharedBytes& content = files[static_cast<std::size_t>(action) % files.size()];
      picture::Decoded d = picture::DecodeForView(base::CancelContext(), content, view);
      if (!d.Image) state.SkipWithError("a picture did not decode");
      shown = std::move(d.Image);
      if (sessions) {
        shown.reset();
        picture::ReleaseSparePixels();
      }
      if (action % 50 == 0) {
        const double rss = residentMegabytes();
        std::printf("after %3d actions: %6.1f MB resident\n", action, rss);
        std::fflush(stdout);
        if (action == 50) after50 = rss;
        if (action == 500) after500 = rss;
      }
    }
  }
  state.counters["rss_after_50_MB"] = after50;
  state.counters["rss_after_500_MB"] = after500;
  state.counters["growth_MB"] = after500 - after50;
}
BENCHMARK(BM_Soak)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
