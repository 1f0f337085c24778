// What a picture's details cost its load: the load for a view (1320 × 880) of the 24 MP camera
// JPEG with its EXIF, with and without its details read; the metadata reader alone on it and on
// a PNG whose EXIF Exiv2 wrote into a compressed text chunk; and the histogram of a view-sized
// picture, which the panel counts off the UI thread. After the runs the best times are printed as
// multiples of their references': the load with details within 2 % of the load without them.

#include <benchmark/benchmark.h>

#include <exiv2/exiv2.hpp>

#include <memory>

#include "bench_support.h"
#include "picture/decode.h"
#include "picture/details.h"

namespace {

using benchsupport::Bytes;

// The bytes with a camera's EXIF, as Exiv2 writes it.
Bytes withCameraExif(const Bytes& picture) {
  Exiv2::Image::AutoPtr image =
      Exiv2::ImageFactory::open(picture.data(), static_cast<long>(picture.size()));
  image->readMetadata();
  Exiv2::ExifData& e = image->exifData();
  e["Exif.Image.Make"] = "Lumacam";
  e["Exif.Image.Model"] = "LX-100";
  e["Exif.Image.Software"] = "Lumascope 1.0";
  e["Exif.Photo.DateTimeOriginal"] = "2024:05:01 14:03:22";
  e["Exif.Photo.LensModel"] = "Luma 35mm F1.4";
  e["Exif.Photo.FocalLength"] = Exiv2::URational(35, 1);
  e["Exif.Photo.FNumber"] = Exiv2::URational(28, 10);
  e["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 250);
  e["Exif.Photo.ISOSpeedRatings"] = std::uint16_t(400);
  e["Exif.Photo.Flash"] = std::uint16_t(0x19);
  image->writeMetadata();
  Exiv2::BasicIo& io = image->io();
  io.seek(0, Exiv2::BasicIo::beg);
  const Exiv2::DataBuf buf = io.read(static_cast<long>(io.size()));
  return Bytes(buf.pData_, buf.pData_ + buf.size_);
}

struct Inputs {
  base::SharedBytes jpeg =
      std::make_shared<const Bytes>(withCameraExif(benchsupport::photo().jpeg));
  Bytes png = withCameraExif(testsupport::EncodePng(testsupport::PhotoPixels(1320, 880, {})));
  picture::PicturePtr view = picture::DecodeForView({}, jpeg, {1320, 880}).Image;
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

void BM_LoadForView(benchmark::State& state) {
  picture::Target t = picture::Target::ForView({1320, 880});
  t.Describe = state.range(0) != 0;
  for (auto _ : state) {
    const picture::Decoded r = picture::Decode({}, inputs().jpeg, t);
    if (!r.Image || (t.Describe && !r.Image->Facts)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(r.Image.get());
  }
}

void BM_ReadMetadata(benchmark::State& state) {
  const Bytes& bytes = state.range(0) == 0 ? *inputs().jpeg : inputs().png;
  for (auto _ : state) {
    const picture::Details d = picture::ReadMetadata(bytes);
    if (d.Make.empty()) state.SkipWithError("no metadata read");
    benchmark::DoNotOptimize(d.Make.data());
  }
}

void BM_CountLevels(benchmark::State& state) {
  if (!inputs().view) state.SkipWithError("no picture");
  for (auto _ : state) {
    const picture::Histogram h = picture::CountLevels(*inputs().view);
    benchmark::DoNotOptimize(h.Pixels);
  }
}

#define DETAILS_BENCH(b) BENCHMARK(b)->MinTime(0.5)->Repetitions(5)

DETAILS_BENCH(BM_LoadForView)->Unit(benchmark::kMicrosecond)->ArgName("details")->Arg(0)->Arg(1);
DETAILS_BENCH(BM_ReadMetadata)->Unit(benchmark::kMicrosecond)->ArgName("png")->Arg(0)->Arg(1);
DETAILS_BENCH(BM_CountLevels)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  inputs();
  benchsupport::RatioReporter reporter({
      {"BM_LoadForView/details:1", "BM_LoadForView/details:0", 1.02},
      {"BM_ReadMetadata/png:0", "BM_LoadForView/details:0", 0.01},
      {"BM_CountLevels", "BM_LoadForView/details:0", 0.1},
  });
  return benchsupport::runInterleaved(argc, argv, reporter);
}
