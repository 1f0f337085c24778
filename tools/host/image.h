#pragma once

// Window captures as the demo host saves them, and ImageMagick, which writes them as PNGs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// An RGB raster, 3 bytes per pixel, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  const std::uint8_t* at(int x, int y) const {
    return &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
  }
  // Writes a PNG (through ImageMagick) for a person to look at.
  void Save(const std::string& pngPath) const;
};

// ImageMagick's convert: the real one, as a convert earlier on PATH may be a stand-in.
std::string ConvertProgram();
// Runs convert with these arguments and `input` on its standard input; true when it succeeded.
bool RunConvert(const std::vector<std::string>& args, std::string_view input = {});

}  // namespace host
