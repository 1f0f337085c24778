#pragma once

// A picture that shows how well a reduction by a given ratio turns out, and the measures of it
// drawn smaller: shared by the window's tests and quality_bench.

#include <cstdint>

#include "support/photo.h"

namespace testsupport {

// A picture for a reduction by about `ratio` (picture pixels per drawn pixel). The left half
// holds detail far finer than the drawn picture can: five bands, top to bottom, of a 1-pixel
// checkerboard, lines down of period 2 and 3 and lines across of period 2 and 3 (1 pixel on,
// the rest off), which a faithful reduction draws flat. The right half holds, top to bottom, a
// grey sine grating of 10 × ratio pixels a period (across), one of 4 × ratio, and a black/white
// step down its middle. Grey, 8 bits, sRGB values; the same arguments give the same pixels.
RgbPixels ReductionPattern(int width, int height, double ratio);

// What a drawn ReductionPattern shows.
struct ReductionQuality {
  // The largest standard deviation of the grey, in levels, over one of the fine-detail bands
  // (moiré: an ideal reduction draws them flat).
  double Moire = 0;
  // The gratings' amplitude drawn, as a share of the picture's: 10 and 4 drawn pixels a period.
  double Contrast10 = 0;
  double Contrast4 = 0;
  // The most a pixel wholly on one side of the step strays from its side's black or white, in
  // levels: the filter's ringing.
  double Overshoot = 0;
};

// Measures the pattern of `fullWidth` × `fullHeight` (made for `ratio`) drawn `width` ×
// `height` with its top left corner at (x0, y0) of an RGBA image of `imageWidth` ×
// `imageHeight` pixels, `stride` bytes a row. Bands are measured away from their edges, where
// the filter mixes neighbours.
ReductionQuality MeasureReduction(const std::uint8_t* rgba, int stride, int imageWidth,
                                  int imageHeight, int x0, int y0, int width, int height,
                                  int fullWidth, int fullHeight, double ratio);

}  // namespace testsupport
