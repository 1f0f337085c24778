#include "picture/levels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace {

using picture::Picture;

// Random bytes; when translucent, alpha is random too, with some pixels fully transparent.
std::unique_ptr<Picture> randomPicture(std::int64_t w, std::int64_t h, bool translucent) {
  auto p = Picture::Zeroed(w, h);
  std::mt19937 rng(static_cast<std::uint32_t>(w * 7919 + h));
  for (std::size_t i = 0; i < p->ByteSize(); ++i) {
    p->Pixels[i] = static_cast<std::uint8_t>(rng());
    if (i % 4 == 3 && (!translucent || rng() % 3 == 0)) p->Pixels[i] = translucent ? 0 : 255;
  }
  return p;
}

// The largest difference, in levels, between `got` and the area average of `src` at got's size
// computed the obvious way: every source pixel weighted by its overlap with the output pixel,
// colours also by their alpha. Colours of pixels without alpha are not compared.
double worstDifferenceFromAreaMean(const Picture& src, const Picture& got) {
  const double sx = static_cast<double>(src.Width) / static_cast<double>(got.Width);
  const double sy = static_cast<double>(src.Height) / static_cast<double>(got.Height);
  double worst = 0;
  for (std::int64_t dy = 0; dy < got.Height; ++dy) {
    for (std::int64_t dx = 0; dx < got.Width; ++dx) {
      double sum[4] = {}, area = 0;
      const auto y0 = static_cast<std::int64_t>(dy * sy), x0 = static_cast<std::int64_t>(dx * sx);
      for (std::int64_t y = y0; y < src.Height && y < (dy + 1) * sy; ++y) {
        const double oy = std::min<double>(y + 1, (dy + 1) * sy) - std::max<double>(y, dy * sy);
        for (std::int64_t x = x0; x < src.Width && x < (dx + 1) * sx; ++x) {
          const double ox = std::min<double>(x + 1, (dx + 1) * sx) - std::max<double>(x, dx * sx);
          const std::uint8_t* p = src.Row(y) + x * 4;
          for (int c = 0; c < 3; ++c)
            sum[c] += p[c] * p[3] * ox * oy;
          sum[3] += p[3] * ox * oy;
          area += ox * oy;
        }
      }
      const std::uint8_t* g = got.Row(dy) + dx * 4;
      worst = std::max(worst, std::abs(g[3] - sum[3] / area));
      if (sum[3] / area < 0.5) continue;
      for (int c = 0; c < 3; ++c)
        worst = std::max(worst, std::abs(g[c] - sum[c] / sum[3]));
    }
  }
  return worst;
}

TEST(BuildLevels, HalvesRoundingUpWhileTheLongerSideIsAtLeast64) {
  using Size = std::pair<std::int64_t, std::int64_t>;
  struct row {
    Size picture;
    std::vector<Size> levels;
  };
  const row rows[] = {
      {{256, 128}, {{128, 64}, {64, 32}}},
      {{255, 101}, {{128, 51}, {64, 26}}},
      {{6000, 4000}, {{3000, 2000}, {1500, 1000}, {750, 500}, {375, 250}, {188, 125}, {94, 63}}},
      {{1, 300}, {{1, 150}, {1, 75}}},
      {{300, 3}, {{150, 2}, {75, 1}}},
      {{127, 127}, {{64, 64}}},
      {{126, 40}, {}},
      {{1, 1}, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.picture.first << " x " << r.picture.second);
    const auto picture = Picture::Zeroed(r.picture.first, r.picture.second);
    std::vector<Size> got;
    for (const picture::PicturePtr& level : picture::BuildLevels(*picture)) {
      got.emplace_back(level->Width, level->Height);
      EXPECT_TRUE(level->Levels.empty());
    }
    EXPECT_EQ(got, r.levels);
  }
}

// Every level, however many halvings down, is the area average of the picture itself at its
// size, within the rounding to whole levels that each halving adds (half a level; a little more
// where colours of faint pixels count by their alpha), and transparent pixels lend no colour at
// any depth.
TEST(BuildLevels, EveryLevelIsTheAreaAverageOfThePicture) {
  struct row {
    std::int64_t width, height;
    bool translucent;
  };
  const row rows[] = {
      {512, 400, false}, {512, 400, true}, {129, 65, true}, {1, 300, true}, {300, 1, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message()
                 << r.width << " x " << r.height << (r.translucent ? " translucent" : " opaque"));
    const auto picture = randomPicture(r.width, r.height, r.translucent);
    const std::vector<picture::PicturePtr> levels = picture::BuildLevels(*picture);
    ASSERT_FALSE(levels.empty());
    for (std::size_t k = 0; k < levels.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "level " << k + 1);
      const double tolerance = 0.5 * static_cast<double>(k + 1) + (r.translucent ? 0.5 : 0.0);
      EXPECT_LE(worstDifferenceFromAreaMean(*picture, *levels[k]), tolerance);
    }
  }
}

// Transparent red between opaque blue columns: every level is blue at half alpha, never purple.
TEST(BuildLevels, TransparentPixelsLendNoColour) {
  auto picture = Picture::Zeroed(128, 64);
  for (std::int64_t y = 0; y < picture->Height; ++y) {
    for (std::int64_t x = 0; x < picture->Width; ++x) {
      std::uint8_t* p = picture->Row(y) + x * 4;
      p[0] = x % 2 ? 255 : 0;
      p[2] = x % 2 ? 0 : 255;
      p[3] = x % 2 ? 0 : 255;
    }
  }
  for (const picture::PicturePtr& level : picture::BuildLevels(*picture)) {
    SCOPED_TRACE(testing::Message() << level->Width << " x " << level->Height);
    for (std::int64_t y = 0; y < level->Height; ++y) {
      for (std::int64_t x = 0; x < level->Width; ++x) {
        const std::uint8_t* p = level->Row(y) + x * 4;
        ASSERT_EQ(p[0], 0);
        ASSERT_EQ(p[1], 0);
        ASSERT_EQ(p[2], 255);
        ASSERT_NEAR(p[3], 128, 1);
      }
    }
  }
}

}  // namespace
