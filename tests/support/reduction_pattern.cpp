/*
 * Draws a grey test pattern and measures how well a reduced drawing of it came out. The left half
 * has five bands of detail one pixel fine, the right half two cosine gratings above a step from
 * black to white. MeasureReduction finds the same bands again by scaling their limits to the drawn
 * size, so band counts, split columns and ratio must agree between the two functions.
 */
#include "support/reduction_pattern.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace testsupport {
namespace {

constexpr int kFineBands = 5;
constexpr int kRightBands = 3;
constexpr double kMid = 127.5;
// The gratings' amplitude: clear of black and white, so that the measure sees the filter only.
constexpr double kAmplitude = 100;
// Drawn pixels left out at the edges of each band: the filter's reach.
constexpr int kMargin = 4;

// In pixels of the full picture: at ratio 3 the periods are 30 and 12, which become 10 and 4 drawn
// pixels when the picture is drawn at a third of its size.
double gratingPeriod(int band, double ratio) {
  return (band == 0 ? 10 : 4) * ratio;
}

std::uint8_t fine(int band, int x, int y) {
  switch (band) {
    case 0:
      return (x + y) % 2 ? 255 : 0;
    case 1:
      return x % 2 ? 255 : 0;
    case 2:
      return x % 3 == 0 ? 255 : 0;
    case 3:
      return y % 2 ? 255 : 0;
    default:
      return y % 3 == 0 ? 255 : 0;
  }
}

}  // namespace

RgbPixels ReductionPattern(int width, int height, double ratio) {
  RgbPixels p{width, height,
              std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  const int half = width / 2, step = half + (width - half) / 2;
  for (int y = 0; y < height; ++y) {
    const int fineBand = y * kFineBands / height, rightBand = y * kRightBands / height;
    for (int x = 0; x < width; ++x) {
      std::uint8_t v;
      if (x < half) {
        v = fine(fineBand, x, y);
      } else if (rightBand < 2) {
        const double t = 2 * std::numbers::pi * (x + 0.5) / gratingPeriod(rightBand, ratio);
        // The values stay between 27.5 and 227.5, so rounding cannot leave the range of a byte.
        v = static_cast<std::uint8_t>(std::lround(kMid + kAmplitude * std::cos(t)));
      } else {
        v = x < step ? 0 : 255;
      }
      std::uint8_t* px = &p.Rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      px[0] = px[1] = px[2] = v;
    }
  }
  return p;
}

ReductionQuality MeasureReduction(const std::uint8_t* rgba, int stride, int imageWidth,
                                  int imageHeight, int x0, int y0, int width, int height,
                                  int fullWidth, int fullHeight, double ratio) {
  const double sx = static_cast<double>(width) / fullWidth;
  const double sy = static_cast<double>(height) / fullHeight;
  auto grey = [&](int x, int y) -> double {
    const int ix = x + x0, iy = y + y0;
    // The drawn picture may reach past the image; what lies outside reads as mid grey instead of
    // touching memory beyond the buffer.
    if (ix < 0 || iy < 0 || ix >= imageWidth || iy >= imageHeight) return kMid;
    const std::uint8_t* px = rgba + static_cast<std::ptrdiff_t>(iy) * stride + ix * 4;
    return (px[0] + px[1] + px[2]) / 3.0;
  };
  // Drawn pixels wholly inside [from, to) of the picture, less the margin.
  auto inside = [](double from, double to, double scale) {
    // For example, rows 0 to 120 at scale 1/3 cover drawn rows 0 to 40, and 4 up to but not
    // including 36 remain. A band too small for its margins gives an end at or before its start,
    // and the loops over it do not run.
    return std::pair<int, int>{static_cast<int>(std::ceil(from * scale)) + kMargin,
                               static_cast<int>(std::floor(to * scale)) - kMargin};
  };
  ReductionQuality q;
  // Integer division, as in ReductionPattern, so that an odd width splits at the same column: 101
  // at 50.
  const double half = fullWidth / 2;
  const auto [fx0, fx1] = inside(0, half, sx);
  for (int band = 0; band < kFineBands; ++band) {
    const auto [by0, by1] = inside(static_cast<double>(band) * fullHeight / kFineBands,
                                   static_cast<double>(band + 1) * fullHeight / kFineBands, sy);
    double sum = 0, squares = 0, n = 0;
    for (int y = by0; y < by1; ++y) {
      for (int x = fx0; x < fx1; ++x) {
        const double v = grey(x, y);
        sum += v;
        squares += v * v;
        ++n;
      }
    }
    // The standard deviation of the band's levels, zero for an even grey whatever its level; the
    // worst band counts. Rounding can make a flat band's variance slightly negative, hence the
    // clamp before the root.
    if (n > 0)
      q.Moire = std::max(q.Moire, std::sqrt(std::max(0.0, squares / n - (sum / n) * (sum / n))));
  }
  const auto [rx0, rx1] = inside(std::floor(half), fullWidth, sx);
  for (int band = 0; band < 2; ++band) {
    const auto [by0, by1] = inside(static_cast<double>(band) * fullHeight / kRightBands,
                                   static_cast<double>(band + 1) * fullHeight / kRightBands, sy);
    const double period = gratingPeriod(band, ratio);
    double amplitude = 0, rows = 0;
    for (int y = by0; y < by1; ++y) {
      // The drawn row's projection on the grating's own cosine and sine, where its pixels' centres
      // lie in the picture.
      double sum = 0, n = 0;
      for (int x = rx0; x < rx1; ++x, ++n)
        sum += grey(x, y);
      const double mean = sum / n;
      double a = 0, b = 0, aa = 0, bb = 0;
      for (int x = rx0; x < rx1; ++x) {
        // The drawn pixel's centre taken back to full-picture coordinates, in which the period is
        // given: at sx 1/3, pixel 100 lies at 301.5.
        const double t = 2 * std::numbers::pi * ((x + 0.5) / sx) / period;
        const double v = grey(x, y) - mean;
        a += v * std::cos(t);
        b += v * std::sin(t);
        aa += std::cos(t) * std::cos(t);
        bb += std::sin(t) * std::sin(t);
      }
      // Combining the cosine and sine parts gives the amplitude whatever the phase, so a drawing
      // shifted sideways loses no contrast. Dividing the mean by kAmplitude later makes 1 full
      // contrast; an amplitude of 80 gives 0.8.
      amplitude += std::hypot(a / aa, b / bb);
      ++rows;
    }
    (band == 0 ? q.Contrast10 : q.Contrast4) = rows > 0 ? amplitude / rows / kAmplitude : 0;
  }
  const int stepAt = static_cast<int>(half) + (fullWidth - static_cast<int>(half)) / 2;
  const auto [sy0, sy1] = inside(2.0 * fullHeight / kRightBands, fullHeight, sy);
  for (int y = sy0; y < sy1; ++y) {
    for (int x = rx0; x < rx1; ++x) {
      // The columns of the full picture this drawn pixel covers. One that straddles the step mixes
      // both sides and is left out: with the step at 450 and sx 1/4, pixel 112 covers 448 to 452.
      // Left of the step the level above black counts, right of it the distance below white.
      const double lo = x / sx, hi = (x + 1) / sx;
      if (hi <= stepAt) q.Overshoot = std::max(q.Overshoot, grey(x, y));
      if (lo >= stepAt) q.Overshoot = std::max(q.Overshoot, 255 - grey(x, y));
    }
  }
  return q;
}

}  // namespace testsupport
