#pragma once

// Photo-sized pictures made in code for benchmarks: pixels that compress as a photograph's do
// (smooth colour fields over many scales, fine grain on top), encoded with the libraries the
// viewer decodes with, and kept beside the executable once made.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

// An 8-bit RGB raster, rows top to bottom.
struct RgbPixels {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> Rgb;  // Width × Height × 3
};

// How a made-up photograph looks. The same look always gives the same pixels. The defaults
// give a 6000 × 4000 JPEG of about 10 MB at quality 90, as a camera's is.
struct PhotoLook {
  std::uint32_t Seed = 7;
  std::array<std::uint8_t, 3> Base{128, 128, 128};
  // How far the colour fields swing about Base, in levels; 0 gives a flat Base.
  double Relief = 110;
  // The fine grain's standard deviation, in levels: what sets the size of the JPEG.
  double Grain = 6.7;
};

RgbPixels PhotoPixels(int width, int height, const PhotoLook& look);

// Baseline JPEG without chroma subsampling, as ImageMagick writes at quality 90 and above.
Bytes EncodeJpeg(const RgbPixels& pixels, int quality);
// 8-bit RGB PNG with zlib's default compression and adaptive filters.
Bytes EncodePng(const RgbPixels& pixels);

Bytes ReadFile(const std::filesystem::path& path);
// The file `name` beside this executable, written with what `make` gives unless it is already
// there. Its name should say what it holds: a file of that name is taken as it is.
std::filesystem::path CachedFile(const std::string& name, const std::function<Bytes()>& make);

}  // namespace testsupport
