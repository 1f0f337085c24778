#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "picture/reduce.h"

namespace {

using picture::Picture;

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

// The area average computed the obvious way, in floating point: the overlap of every source
// pixel with every output pixel, colours weighted by alpha.
std::vector<double> referenceReduce(const Picture& src, std::int64_t w, std::int64_t h) {
  std::vector<double> out(static_cast<std::size_t>(w * h * 4));
  const double sx = static_cast<double>(src.Width) / static_cast<double>(w);
  const double sy = static_cast<double>(src.Height) / static_cast<double>(h);
  for (std::int64_t dy = 0; dy < h; ++dy) {
    for (std::int64_t dx = 0; dx < w; ++dx) {
      double sum[4] = {};
      double area = 0;
      for (std::int64_t y = 0; y < src.Height; ++y) {
        const double oy = std::min<double>(y + 1, (dy + 1) * sy) - std::max<double>(y, dy * sy);
        if (oy <= 0) continue;
        for (std::int64_t x = 0; x < src.Width; ++x) {
          const double ox = std::min<double>(x + 1, (dx + 1) * sx) - std::max<double>(x, dx * sx);
          if (ox <= 0) continue;
          const std::uint8_t* p = src.Row(y) + x * 4;
          const double wgt = ox * oy;
          for (int c = 0; c < 3; ++c)
            sum[c] += p[c] * p[3] * wgt;
          sum[3] += p[3] * wgt;
          area += wgt;
        }
      }
      double* o = &out[static_cast<std::size_t>((dy * w + dx) * 4)];
      for (int c = 0; c < 3; ++c)
        o[c] = sum[3] > 0 ? sum[c] / sum[3] : 0;
      o[3] = sum[3] / area;
    }
  }
  return out;
}

// Largest difference between the reduction and the reference, in levels; colours of pixels
// whose alpha rounds to 0 are not compared (they carry no colour).
double worstDifference(const Picture& got, const std::vector<double>& want) {
  double worst = 0;
  for (std::size_t i = 0; i < got.ByteSize(); i += 4) {
    worst = std::max(worst, std::abs(got.Pixels[i + 3] - want[i + 3]));
    if (want[i + 3] < 0.5) continue;
    for (int c = 0; c < 3; ++c)
      worst = std::max(worst, std::abs(got.Pixels[i + c] - want[i + c]));
  }
  return worst;
}

TEST(AreaReduce, MatchesTheAreaIntegralAtAnyRatioAndBandSplit) {
  struct Case {
    std::int64_t sw, sh, w, h, band;
    bool translucent;
  };
  const Case cases[] = {
      {8, 8, 4, 4, 8, false},       // exact 2:1
      {9, 7, 4, 3, 2, true},        // odd sizes
      {37, 23, 10, 7, 5, true},     // fractional ratios
      {37, 23, 37, 23, 3, true},    // no reduction
      {100, 3, 1, 1, 1, false},     // to one pixel
      {64, 48, 63, 47, 7, true},    // barely smaller
      {50, 40, 13, 40, 16, false},  // one axis only
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " +
                             std::to_string(c.w) + "x" + std::to_string(c.h);
    auto src = randomPicture(c.sw, c.sh, c.translucent, static_cast<std::uint32_t>(c.sw * c.h));
    auto reducer = picture::AreaReducer::Create(c.sw, c.sh, c.w, c.h);
    ASSERT_TRUE(reducer) << name;
    for (std::int64_t y = 0; y < c.sh; y += c.band) {
      // Each band in memory of its own, as a decoder hands them on.
      const std::int64_t rows = std::min(c.band, c.sh - y);
      std::vector<std::uint8_t> band(src->Row(y), src->Row(y) + rows * c.sw * 4);
      reducer->Add(picture::PixelRows{band.data(), c.sw, rows}, y);
    }
    auto got = reducer->Take();
    ASSERT_TRUE(got) << name;
    ASSERT_EQ(got->Width, c.w);
    ASSERT_EQ(got->Height, c.h);
    EXPECT_LE(worstDifference(*got, referenceReduce(*src, c.w, c.h)), 0.51) << name;
  }
}

// A picture decoded at 1/s whose sides do not divide: its last column and row stand for fewer
// pixels, and the reduction of that decode is the reduction of the picture it stands for (each
// decoded pixel spread over the pixels it stands for).
TEST(AreaReduce, ReducedDecodeCountsItsLastColumnAndRowByWhatTheyStandFor) {
  struct Case {
    std::int64_t fw, fh;
    int step;
    std::int64_t w, h;
  };
  const Case cases[] = {
      {203, 131, 8, 26, 17},  // as many pixels as the decode: rows reach into three
      {203, 131, 8, 5, 3},   {203, 131, 4, 50, 33},
      {203, 131, 2, 60, 39}, {64, 48, 4, 16, 12},  // sides that divide
      {9, 7, 8, 1, 1},                             // a decode of one pixel
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.fw) + "x" + std::to_string(c.fh) + " / " +
                             std::to_string(c.step) + " -> " + std::to_string(c.w) + "x" +
                             std::to_string(c.h);
    const std::int64_t dw = (c.fw + c.step - 1) / c.step, dh = (c.fh + c.step - 1) / c.step;
    auto decoded = randomPicture(dw, dh, true, static_cast<std::uint32_t>(c.fw + c.w));
    auto stretched = Picture::Zeroed(c.fw, c.fh);
    for (std::int64_t y = 0; y < c.fh; ++y) {
      for (std::int64_t x = 0; x < c.fw; ++x)
        std::memcpy(stretched->Row(y) + x * 4, decoded->Row(y / c.step) + x / c.step * 4, 4);
    }
    auto reducer = picture::AreaReducer::CreateOfReduced(c.fw, c.fh, c.step, c.w, c.h);
    ASSERT_TRUE(reducer) << name;
    for (std::int64_t y = 0; y < dh; y += 3)
      reducer->Add(decoded->Rows(y, std::min<std::int64_t>(3, dh - y)), y);
    auto got = reducer->Take();
    ASSERT_TRUE(got) << name;
    ASSERT_EQ(got->Width, c.w);
    ASSERT_EQ(got->Height, c.h);
    EXPECT_LE(worstDifference(*got, referenceReduce(*stretched, c.w, c.h)), 0.51) << name;
  }
  // No more pixels than the decode has.
  EXPECT_FALSE(picture::AreaReducer::CreateOfReduced(203, 131, 8, 27, 17));
  EXPECT_FALSE(picture::AreaReducer::CreateOfReduced(203, 131, 0, 20, 17));
}

TEST(AreaReduce, TransparentPixelsLendNoColour) {
  // An opaque red pixel beside a transparent green one: the average is half-transparent red,
  // not a muddy half-green.
  auto src = Picture::Zeroed(2, 1);
  const std::uint8_t px[8] = {255, 0, 0, 255, 0, 255, 0, 0};
  std::memcpy(src->Pixels.get(), px, 8);
  auto got = picture::AreaReduce(*src, 1, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::vector<int>(got->Pixels.get(), got->Pixels.get() + 4),
            (std::vector<int>{255, 0, 0, 128}));
}

TEST(AreaReduce, RefusesSizesItCannotReduceTo) {
  EXPECT_FALSE(picture::AreaReducer::Create(10, 10, 11, 10));
  EXPECT_FALSE(picture::AreaReducer::Create(10, 10, 0, 5));
  EXPECT_FALSE(picture::AreaReducer::Create(0, 10, 0, 5));
  // Rows that skip ahead leave the result unfinished.
  auto src = randomPicture(4, 4, false, 1);
  auto reducer = picture::AreaReducer::Create(4, 4, 2, 2);
  ASSERT_TRUE(reducer);
  reducer->Add(src->Rows(0, 3), 1);
  EXPECT_FALSE(reducer->Take());
}

}  // namespace
