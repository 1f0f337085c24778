#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "picture/decode.h"
#include "picture/reduce.h"
#include "support/photo.h"
#include "support/reduction_pattern.h"

namespace {

using picture::Picture;
using picture::Reducer;

std::unique_ptr<Picture> randomPicture(std::int64_t w, std::int64_t h, bool translucent,
                                       std::uint32_t seed) {
  auto p = Picture::Zeroed(w, h);
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < p->ByteSize(); ++i) {
    p->Pixels[i] = static_cast<std::uint8_t>(rng());
    // Some fully transparent and some opaque pixels among the translucent ones.
    if (i % 4 == 3) {
      if (!translucent || rng() % 4 == 0)
        p->Pixels[i] = 255;
      else if (rng() % 4 == 0)
        p->Pixels[i] = 0;
    }
  }
  return p;
}

double lanczos3(double t) {
  auto sinc = [](double x) {
    return x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
  };
  return std::abs(t) < 3 ? sinc(t) * sinc(t / 3) : 0;
}

// The weights of every source sample for each output along one side, in double precision: the
// picture's `full` pixels decoded at 1/step, output i centred at (i + ½)·full/out, each sample
// weighed by the kernel at the centre of the strip of the picture it covers times its width.
std::vector<std::vector<double>> weights(std::int64_t full, std::int64_t step, std::int64_t out) {
  const std::int64_t source = (full + step - 1) / step;
  const double scale = static_cast<double>(full) / static_cast<double>(out);
  const double stretch = std::max(scale, static_cast<double>(step));
  std::vector<std::vector<double>> all;
  for (std::int64_t i = 0; i < out; ++i) {
    std::vector<double> w(static_cast<std::size_t>(source));
    double sum = 0;
    for (std::int64_t x = 0; x < source; ++x) {
      const double a = static_cast<double>(x * step);
      const double b = static_cast<double>(std::min((x + 1) * step, full));
      w[static_cast<std::size_t>(x)] =
          lanczos3(((a + b) / 2 - (static_cast<double>(i) + 0.5) * scale) / stretch) * (b - a);
      sum += w[static_cast<std::size_t>(x)];
    }
    for (double& v : w)
      v /= sum;
    all.push_back(std::move(w));
  }
  return all;
}

// The reduction computed the plain way, in double precision: premultiplied, filtered across and
// clamped, filtered down and clamped, unpremultiplied.
std::vector<double> referenceReduce(const Picture& src, std::int64_t fw, std::int64_t fh,
                                    std::int64_t step, std::int64_t w, std::int64_t h) {
  const auto across = weights(fw, step, w), down = weights(fh, step, h);
  auto clamp = [](double v) { return std::clamp(v, 0.0, 255.0); };
  std::vector<double> rows(static_cast<std::size_t>(src.Height * w * 4));
  for (std::int64_t y = 0; y < src.Height; ++y) {
    for (std::int64_t i = 0; i < w; ++i) {
      double sum[4] = {};
      for (std::int64_t x = 0; x < src.Width; ++x) {
        const std::uint8_t* p = src.Row(y) + x * 4;
        const double k = across[static_cast<std::size_t>(i)][static_cast<std::size_t>(x)];
        for (int c = 0; c < 3; ++c)
          sum[c] += k * p[c] * p[3] / 255.0;
        sum[3] += k * p[3];
      }
      for (int c = 0; c < 4; ++c)
        rows[static_cast<std::size_t>((y * w + i) * 4 + c)] = clamp(sum[c]);
    }
  }
  std::vector<double> out(static_cast<std::size_t>(w * h * 4));
  for (std::int64_t j = 0; j < h; ++j) {
    for (std::int64_t i = 0; i < w; ++i) {
      double sum[4] = {};
      for (std::int64_t y = 0; y < src.Height; ++y) {
        const double k = down[static_cast<std::size_t>(j)][static_cast<std::size_t>(y)];
        for (int c = 0; c < 4; ++c)
          sum[c] += k * rows[static_cast<std::size_t>((y * w + i) * 4 + c)];
      }
      double* o = &out[static_cast<std::size_t>((j * w + i) * 4)];
      o[3] = clamp(sum[3]);
      for (int c = 0; c < 3; ++c)
        o[c] = o[3] > 0 ? std::min(255.0, clamp(sum[c]) * 255 / o[3]) : 0;
    }
  }
  return out;
}

// Largest difference between the reduction and the reference, in levels. Colours are compared
// where the alpha is at least a sixteenth: below it a colour is divided by so little alpha that
// a fraction of a level of the premultiplied sums moves it by more, and it shows as little.
double worstDifference(const Picture& got, const std::vector<double>& want) {
  double worst = 0;
  for (std::size_t i = 0; i < got.ByteSize(); i += 4) {
    worst = std::max(worst, std::abs(got.Pixels[i + 3] - want[i + 3]));
    if (want[i + 3] < 16) continue;
    for (int c = 0; c < 3; ++c)
      worst = std::max(worst, std::abs(got.Pixels[i + c] - want[i + c]));
  }
  return worst;
}

// Every case at every band height and with every kind of inner loop, against the reference:
// within a level.
TEST(Reduce, MatchesTheExactFilterAtAnyRatioBandSplitAndAlpha) {
  struct Case {
    std::int64_t fw, fh;
    int step;
    std::int64_t w, h;
    bool translucent;
  };
  const Case cases[] = {
      {37, 23, 1, 10, 7, true},     // fractional ratios
      {64, 48, 1, 25, 19, false},   // 2.56
      {200, 120, 1, 29, 18, true},  // 6.9
      {90, 60, 1, 20, 13, false},   // 4.5
      {37, 23, 1, 37, 23, true},    // no reduction
      {100, 3, 1, 1, 1, false},     // to one pixel
      {64, 48, 1, 63, 47, true},    // barely smaller
      {50, 40, 1, 13, 40, false},   // one axis only
      {9, 7, 1, 4, 3, true},        // fewer samples than the taps
      // A decode at 1/step whose last column and row stand for fewer pixels.
      {203, 131, 8, 26, 17, true},  // as many pixels as the decode
      {203, 131, 8, 5, 3, false},
      {203, 131, 4, 50, 33, true},
      {203, 131, 2, 60, 39, true},
      {64, 48, 4, 16, 12, false},  // sides that divide
      {9, 7, 8, 1, 1, true},       // a decode of one pixel
  };
  for (const Case& c : cases) {
    const std::int64_t sw = (c.fw + c.step - 1) / c.step, sh = (c.fh + c.step - 1) / c.step;
    auto src = randomPicture(sw, sh, c.translucent, static_cast<std::uint32_t>(c.fw * c.h));
    const std::vector<double> want = referenceReduce(*src, c.fw, c.fh, c.step, c.w, c.h);
    for (Reducer::Kernels kernels :
         {Reducer::Kernels::Plain, Reducer::Kernels::Sse2, Reducer::Kernels::Fastest}) {
      for (std::int64_t band :
           {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{7}, sh}) {
        const std::string name = std::to_string(c.fw) + "x" + std::to_string(c.fh) + " / " +
                                 std::to_string(c.step) + " -> " + std::to_string(c.w) + "x" +
                                 std::to_string(c.h) + " in bands of " + std::to_string(band) +
                                 ", kernels " + std::to_string(static_cast<int>(kernels));
        auto reducer = Reducer::CreateOfReduced(c.fw, c.fh, c.step, c.w, c.h, kernels);
        ASSERT_TRUE(reducer) << name;
        for (std::int64_t y = 0; y < sh; y += band) {
          // Each band in memory of its own, as a decoder hands them on.
          const std::int64_t rows = std::min(band, sh - y);
          std::vector<std::uint8_t> copy(src->Row(y), src->Row(y) + rows * sw * 4);
          reducer->Add(picture::PixelRows{copy.data(), sw, rows}, y);
        }
        auto got = reducer->Take();
        ASSERT_TRUE(got) << name;
        ASSERT_EQ(got->Width, c.w);
        ASSERT_EQ(got->Height, c.h);
        EXPECT_LE(worstDifference(*got, want), 1.0) << name;
      }
    }
  }
  // No more pixels than the decode has.
  EXPECT_FALSE(Reducer::CreateOfReduced(203, 131, 8, 27, 17));
  EXPECT_FALSE(Reducer::CreateOfReduced(203, 131, 0, 20, 17));
}

// A black/white step, across and down, at the ratios a view reduces by: the lobes of the filter
// ring, but every pixel stays within 8 levels of its side's plateau (the ring beyond the range
// is clamped away), and the pixel over the edge is between.
TEST(Reduce, AStepRingsByNoMoreThanEightLevels) {
  for (double ratio : {2.5, 4.5, 6.8}) {
    for (bool down : {false, true}) {
      const std::int64_t out = 40;
      const auto side = static_cast<std::int64_t>(std::lround(out * ratio));
      // The edge off the grid of the result.
      const std::int64_t edge = side / 2 + 1;
      auto src = Picture::Zeroed(down ? 8 : side, down ? side : 8);
      for (std::int64_t y = 0; y < src->Height; ++y) {
        for (std::int64_t x = 0; x < src->Width; ++x) {
          const std::uint8_t v = (down ? y : x) < edge ? 0 : 255;
          std::uint8_t* p = src->Row(y) + x * 4;
          p[0] = p[1] = p[2] = v;
          p[3] = 255;
        }
      }
      auto got = picture::Reduce(*src, down ? 8 : out, down ? out : 8);
      ASSERT_TRUE(got);
      const double scale = static_cast<double>(side) / static_cast<double>(out);
      for (std::int64_t i = 0; i < out; ++i) {
        const std::uint8_t v = down ? got->Row(i)[4] : got->Row(3)[i * 4];
        // Wholly on one side of the edge, or over it.
        const double lo = static_cast<double>(i) * scale, hi = lo + scale;
        const std::string name = "ratio " + std::to_string(ratio) + (down ? " down" : " across") +
                                 ", pixel " + std::to_string(i);
        if (hi <= static_cast<double>(edge)) {
          EXPECT_LE(v, 8) << name;
        } else if (lo >= static_cast<double>(edge)) {
          EXPECT_GE(v, 247) << name;
        }
      }
    }
  }
}

TEST(Reduce, TransparentPixelsLendNoColour) {
  // An opaque red pixel beside a transparent green one: the reduction is half-transparent red,
  // not a muddy half-green.
  auto src = Picture::Zeroed(2, 1);
  const std::uint8_t px[8] = {255, 0, 0, 255, 0, 255, 0, 0};
  std::memcpy(src->Pixels.get(), px, 8);
  auto got = picture::Reduce(*src, 1, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::vector<int>(got->Pixels.get(), got->Pixels.get() + 4),
            (std::vector<int>{255, 0, 0, 128}));
}

TEST(Reduce, AFlatPictureStaysFlat) {
  auto src = Picture::Zeroed(301, 203);
  for (std::size_t i = 0; i < src->ByteSize(); i += 4) {
    const std::uint8_t px[4] = {17, 128, 254, 255};
    std::memcpy(src->Pixels.get() + i, px, 4);
  }
  auto got = picture::Reduce(*src, 67, 45);
  ASSERT_TRUE(got);
  for (std::size_t i = 0; i < got->ByteSize(); i += 4) {
    ASSERT_EQ(std::vector<int>(got->Pixels.get() + i, got->Pixels.get() + i + 4),
              (std::vector<int>{17, 128, 254, 255}))
        << i / 4;
  }
}

TEST(Reduce, RefusesSizesItCannotReduceTo) {
  EXPECT_FALSE(Reducer::Create(10, 10, 11, 10));
  EXPECT_FALSE(Reducer::Create(10, 10, 0, 5));
  EXPECT_FALSE(Reducer::Create(0, 10, 0, 5));
  // Rows that skip ahead leave the result unfinished.
  auto src = randomPicture(4, 4, false, 1);
  auto reducer = Reducer::Create(4, 4, 2, 2);
  ASSERT_TRUE(reducer);
  reducer->Add(src->Rows(0, 3), 1);
  EXPECT_FALSE(reducer->Take());
}

// A decode for a larger view than the one the picture is shown in reduces its own rows to the
// view shown as well: fine detail reduced once, not a reduction of the reduction, which lets
// through what the first left above its half sample rate.
TEST(Reduce, DecodeForALargerViewFitsTheViewShownFromItsOwnRows) {
  const auto png = std::make_shared<const base::Bytes>(
      testsupport::EncodePng(testsupport::ReductionPattern(1600, 1100, 2.5)));
  picture::Target target = picture::Target::ForView({800, 550});
  target.Shown = [] { return picture::PixelSize{640, 440}; };
  const picture::Decoded r = picture::Decode(base::CancelContext(), png, target);
  ASSERT_TRUE(r.Image);
  const picture::PicturePtr fit = r.Image->Fitted();
  ASSERT_TRUE(fit);
  ASSERT_EQ(fit->Width, 640);
  const picture::Decoded full = picture::Decode(base::CancelContext(), *png);
  ASSERT_TRUE(full.Image);
  auto worst = [&](const picture::Picture& want) {
    int most = 0;
    for (std::int64_t y = 0; y < fit->Height; ++y) {
      for (std::int64_t x = 0; x < fit->Width * 4; ++x)
        most = std::max(most, std::abs(fit->Row(y)[x] - want.Row(y)[x]));
    }
    return most;
  };
  EXPECT_LE(worst(*picture::Reduce(*full.Image, fit->Width, fit->Height)), 1);
  EXPECT_GT(worst(*picture::Reduce(*r.Image, fit->Width, fit->Height)), 4);
}

}  // namespace
