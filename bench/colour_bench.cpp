// What true colours cost: converting a decoded picture from its embedded profile to sRGB, at full
// size (6000 × 4000, 24 MP) and at a view's size (1320 × 880), against the decode of the same
// 24 MP JPEG in the same run; the whole load for a view of a tagged JPEG against an untagged
// one; and the probes of tagged pictures, which read the profile, against untagged ones.
// Profiles: ProPhoto-like (gamma 1.8) and Display P3-like (the sRGB curve), made with lcms2.
// After the runs the best times are printed as multiples of their references'. A tagged PNG's
// probe inflates its profile, some tenths of a microsecond, several times the probe of a tiny
// untagged one: its rows are printed, not held to a ratio.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "bench_support.h"
#include "picture/colour.h"
#include "picture/decode.h"
#include "picture/decoders/decoder.h"
#include "support/colour_profiles.h"
#include "support/picture_bytes.h"
#include "viewer/load.h"

namespace {

using benchsupport::Bytes;

const Bytes& profile(std::int64_t which) {
  static const Bytes proPhoto = testsupport::ProPhotoLikeProfile();
  static const Bytes p3 = testsupport::DisplayP3LikeProfile();
  return which == 0 ? proPhoto : p3;
}

struct Inputs {
  const Bytes& jpeg = benchsupport::photo().jpeg;
  Bytes taggedJpeg = testsupport::WithIccChunks(jpeg, testsupport::IccChunks(profile(0)));
  Bytes png = testsupport::png(64, 1, 8, 2, {Bytes(64 * 3, 90)});
  Bytes taggedPng = [this] {
    Bytes out(png.begin(), png.begin() + 8 + 25);
    Bytes data{'i', 'c', 'c', 0, 0};
    const Bytes z = testsupport::zlibStored(profile(0));
    data.insert(data.end(), z.begin(), z.end());
    testsupport::pngChunk(out, "iCCP", data);
    out.insert(out.end(), png.begin() + 8 + 25, png.end());
    return out;
  }();
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

void BM_DecodeJpeg(benchmark::State& state) {
  for (auto _ : state) {
    viewer::LoadResult r = picture::Decode({}, inputs().jpeg);
    if (!r.Image) state.SkipWithError("Decode failed");
    benchmark::DoNotOptimize(r.Image.get());
  }
}

// Converts a picture of the photo's pixels (the top-left part for a view's size) in place, again
// and again: each pass costs what the first does.
void BM_Convert(benchmark::State& state) {
  const std::int64_t width = state.range(0), height = state.range(1);
  const viewer::LoadResult decoded = picture::Decode({}, inputs().jpeg);
  if (!decoded.Image) {
    state.SkipWithError("Decode failed");
    return;
  }
  std::unique_ptr<picture::Picture> picture = picture::Picture::Uninitialised(width, height);
  for (std::int64_t y = 0; y < height; ++y)
    std::memcpy(picture->Row(y), decoded.Image->Row(y), static_cast<std::size_t>(width * 4));
  picture::decoders::Info info;
  info.ColourProfile = profile(state.range(2));
  for (auto _ : state) {
    if (picture::ConvertToSrgb({}, *picture::DisplayTransform(info), *picture)) {
      state.SkipWithError("cancelled");
    }
    benchmark::DoNotOptimize(picture->Pixels.get());
  }
}

void BM_DecodeForView(benchmark::State& state) {
  const auto content =
      std::make_shared<const Bytes>(state.range(0) ? inputs().taggedJpeg : inputs().jpeg);
  for (auto _ : state) {
    viewer::LoadResult r = picture::DecodeForView({}, content, {1320, 880});
    if (!r.Image) state.SkipWithError("DecodeForView failed");
    benchmark::DoNotOptimize(r.Image.get());
  }
}

void BM_Probe(benchmark::State& state) {
  const bool png = state.range(0) != 0, tagged = state.range(1) != 0;
  const Bytes& bytes = png ? (tagged ? inputs().taggedPng : inputs().png)
                           : (tagged ? inputs().taggedJpeg : inputs().jpeg);
  const picture::decoders::Codec* codec = picture::decoders::FindCodec(bytes);
  for (auto _ : state) {
    picture::decoders::Info info;
    if (codec->Probe(bytes, info) != picture::decoders::Status::Ok) state.SkipWithError("probe");
    benchmark::DoNotOptimize(info.ColourProfile.data());
  }
}

#define COLOUR_BENCH(b) BENCHMARK(b)->MinTime(0.5)->Repetitions(5)

COLOUR_BENCH(BM_DecodeJpeg)->Unit(benchmark::kMillisecond);
COLOUR_BENCH(BM_Convert)
    ->Unit(benchmark::kMillisecond)
    ->ArgNames({"w", "h", "p3"})
    ->ArgsProduct({{6000}, {4000}, {0, 1}})
    ->ArgsProduct({{1320}, {880}, {0, 1}});
COLOUR_BENCH(BM_DecodeForView)->Unit(benchmark::kMillisecond)->ArgName("tagged")->Arg(0)->Arg(1);
COLOUR_BENCH(BM_Probe)
    ->Unit(benchmark::kMicrosecond)
    ->ArgNames({"png", "tagged"})
    ->ArgsProduct({{0, 1}, {0, 1}});

}  // namespace

int main(int argc, char** argv) {
  inputs();
  benchsupport::RatioReporter reporter({
      {"BM_Convert/w:6000/h:4000/p3:0", "BM_DecodeJpeg", 1.0},
      {"BM_Convert/w:6000/h:4000/p3:1", "BM_DecodeJpeg", 1.0},
      {"BM_Convert/w:1320/h:880/p3:0", "BM_DecodeJpeg", 0.05},
      {"BM_Convert/w:1320/h:880/p3:1", "BM_DecodeJpeg", 0.05},
      {"BM_DecodeForView/tagged:1", "BM_DecodeForView/tagged:0", 1.1},
      {"BM_Probe/png:0/tagged:1", "BM_Probe/png:0/tagged:0", 1.1},
  });
  return benchsupport::runInterleaved(argc, argv, reporter);
}
