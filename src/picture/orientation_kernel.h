#pragma once

#include <cstdint>
#include <functional>

#include "base/error.h"
#include "picture/picture.h"

// The pixel kernels behind orientJPEG and behind the turning of a picture band by band as it is
// decoded, open to the benchmark and the tests: they bring a destination of their own (already
// touched, so page faults stay out of the measurement) and a poll function they can count or
// make fail.
namespace picture {

struct OrientedSize {
  std::int64_t Width = 0;
  std::int64_t Height = 0;
};

// The destination size of a source picture turned by an orientation: sides exchanged for 5 to
// 8, kept otherwise.
OrientedSize OrientedSizeOf(const Picture& source, int orientation);

// Fills dest, which must have OrientedSizeOf(source, orientation), in bands of 32 rows from the
// top. poll runs before each band and once after the last; its first error stops the work and
// is returned (dest is then partly written). Orientations outside 2..8 copy the picture as it
// is. Every destination pixel gets its source pixel's colour and alpha 255.
base::Error OrientInto(const Picture& source, int orientation, Picture& dest,
                       const std::function<base::Error()>& poll);

// Fills the part of dest, of OrientedSizeOf(source, orientation), whose source pixels lie in the
// band: source rows [y0, y0 + band.Height) of a source as wide as the band. Feeding every band
// of a source gives dest the pixels OrientInto gives, each band's part written once; so a
// decode that comes out in bands can be turned without the whole source in memory.
void OrientBandInto(const PixelRows& band, std::int64_t y0, int orientation, Picture& dest);

}  // namespace picture
