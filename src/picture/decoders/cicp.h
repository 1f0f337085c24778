#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "picture/decoders/decoder.h"

// Colours described by H.273 code points (Cicp): the primaries they name, and HDR pictures
// brought into sRGB.
namespace picture::decoders {

struct Chromaticity {
  double x = 0, y = 0;
};
struct Primaries {
  Chromaticity Red, Green, Blue, White;
};

// The primaries of a code: 1 and 2 (unspecified) sRGB's, BT.601's, BT.2020's, the P3s; none for
// codes not known here.
std::optional<Primaries> CicpPrimaries(int code);

// Brings an HDR picture (PQ or HLG transfer) into SDR sRGB for a screen that shows SDR:
//  1. the transfer is undone into display light in nits: PQ by its EOTF (SMPTE ST 2084); HLG by
//     its inverse OETF and the OOTF of a 1000-nit display (system gamma 1.2, BT.2100);
//  2. light is scaled so that HDR reference white, 203 nits (BT.2408), is SDR white;
//  3. the picture's primaries are turned into sRGB's by a matrix in linear light;
//  4. the brightest channel L of each pixel is kept below a knee K = 0.8 of reference white and
//     compressed above it by the extended Reinhard curve: with t = (L - K) / (1 - K) and T the
//     same for W, the 1000-nit peak most HDR pictures are mastered for,
//     L' = K + (1 - K) t (1 + t / T²) / (1 + t). The curve leaves the knee at slope 1 and
//     reaches white at W, so shadows and mid-tones stay as graded, highlights roll off smoothly,
//     and scaling the three channels alike keeps each pixel's hue;
//  5. what still falls outside sRGB's gamut is clipped, and the result encoded by sRGB's curve.
// Immutable once made; Apply may run on several threads at once.
class ToneMapper {
 public:
  explicit ToneMapper(const Cicp& colours);

  // Converts `count` pixels of 16-bit RGBA (full range, native byte order, the picture's
  // primaries and transfer) into 8-bit straight-alpha sRGB RGBA. `in` and `out` may not overlap.
  void Apply(const std::uint16_t* in, std::uint8_t* out, std::size_t count) const;

 private:
  // Display light relative to reference white, by 16-bit code value.
  std::vector<float> linear_;
  bool hlg_ = false;
  // Rows of the primaries' matrix into sRGB's.
  float matrix_[3][3];
  // sRGB's curve, by linear light in kEncodeSteps steps from 0 to 1.
  std::vector<std::uint8_t> encode_;
};

}  // namespace picture::decoders
