#include "picture/levels.h"
#include "picture/reduce.h"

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

// The largest difference, in levels, between two pictures of the same size.
int worstDifference(const Picture& a, const Picture& b) {
  int worst = 0;
  for (std::size_t i = 0; i < a.ByteSize(); ++i)
    worst = std::max(worst, std::abs(a.Pixels[i] - b.Pixels[i]));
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

// Every level is the reduction (Reduce) of the one before it, of the picture for the first, to
// half its size rounded up; and so, for a picture whose detail every level can hold, the
// reduction of the picture itself at its size within a level or two, however many halvings down.
TEST(BuildLevels, EveryLevelIsTheReductionOfTheOneBefore) {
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
    const Picture* before = picture.get();
    for (std::size_t k = 0; k < levels.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "level " << k + 1);
      const auto want = picture::Reduce(*before, levels[k]->Width, levels[k]->Height);
      ASSERT_TRUE(want);
      EXPECT_EQ(worstDifference(*want, *levels[k]), 0);
      before = levels[k].get();
    }
  }
  // Slow waves: periods of 40 pixels and more, which the smallest level still draws.
  auto smooth = Picture::Zeroed(700, 500);
  for (std::int64_t y = 0; y < smooth->Height; ++y) {
    for (std::int64_t x = 0; x < smooth->Width; ++x) {
      std::uint8_t* p = smooth->Row(y) + x * 4;
      p[0] = static_cast<std::uint8_t>(127.5 + 120 * std::sin(static_cast<double>(x) / 40));
      p[1] = static_cast<std::uint8_t>(127.5 + 120 * std::cos(static_cast<double>(y) / 30));
      p[2] = static_cast<std::uint8_t>((x + y) * 255 / 1200);
      p[3] = 255;
    }
  }
  for (const picture::PicturePtr& level : picture::BuildLevels(*smooth)) {
    SCOPED_TRACE(testing::Message() << level->Width << " x " << level->Height);
    const auto direct = picture::Reduce(*smooth, level->Width, level->Height);
    ASSERT_TRUE(direct);
    EXPECT_LE(worstDifference(*direct, *level), 2);
  }
}

// Transparent red between opaque blue columns: every level is blue, never purple, at half alpha
// away from the edges (where the filter's cut-off lobes leave some of the columns' beat).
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
        const bool inside = x >= 3 && y >= 3 && x < level->Width - 3 && y < level->Height - 3;
        if (inside) {
          ASSERT_NEAR(p[3], 128, 1);
        }
      }
    }
  }
}

}  // namespace
