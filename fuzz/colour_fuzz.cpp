// Any bytes as an embedded colour profile: through lcms2's reading of it, the choice of the
// transform (or of none) for RGB and for CMYK pixels, and the conversion of a picture by it.
// A transform, when there is one, must convert every 8-bit colour without fault.
#include <cstdint>
#include <span>
#include <vector>

#include "picture/colour.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> profile(data, size);
  static const std::vector<std::uint8_t> pixels = [] {
    std::vector<std::uint8_t> p;
    for (int r = 0; r < 256; r += 17) {
      for (int g = 0; g < 256; g += 17) {
        for (int b = 0; b < 256; b += 17)
          p.insert(p.end(), {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                             static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(r ^ b)});
      }
    }
    return p;
  }();
  for (picture::ColourInput input : {picture::ColourInput::Rgba, picture::ColourInput::Cmyk,
                                     picture::ColourInput::InvertedCmyk}) {
    if (auto t = picture::TransformToSrgb(profile, input)) {
      std::vector<std::uint8_t> px = pixels;
      t->Apply(px.data(), px.size() / 4);
    }
  }
  return 0;
}
