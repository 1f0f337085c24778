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

// A picture of the finest detail a raster holds, the kind that shows how a viewer reduces: inside
// a black frame (an eighth of the shorter side wide, at most 64 pixels), six fields side by side in
// two rows: a 1-pixel checkerboard; 1-pixel lines across, down and slanted at various spacings; a
// grey zone plate (rings whose spacing falls to one pixel at its edge); small text in a 5 × 7
// pixel font, black on white; 1-pixel stripes of red, green and blue; and a colour zone plate.
// Any size of at least 64 × 64; the same size always gives the same pixels.
RgbPixels FineDetailPixels(int width, int height);

// Baseline JPEG without chroma subsampling, as ImageMagick writes at quality 90 and above.
Bytes EncodeJpeg(const RgbPixels& pixels, int quality);
// 8-bit RGB PNG with zlib's default compression and adaptive filters.
Bytes EncodePng(const RgbPixels& pixels);

Bytes ReadFile(const std::filesystem::path& path);
// The file `name` beside this executable, written with what `make` gives unless it is already
// there. Its name should say what it holds: a file of that name is taken as it is.
std::filesystem::path CachedFile(const std::string& name, const std::function<Bytes()>& make);

}  // namespace testsupport
