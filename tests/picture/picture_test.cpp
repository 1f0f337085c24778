#include <gtest/gtest.h>

#include <cstdint>

#include "picture/picture.h"

namespace {

using picture::Picture;

// 1024 × 1024 RGBA: 4 MiB, large enough to be kept when it goes.
constexpr std::int64_t kSide = 1024;

TEST(PictureMemory, LargePictureTakesTheMemoryOfOneThatWent) {
  picture::ReleaseSparePixels();
  const std::uint8_t* first = nullptr;
  {
    auto p = Picture::Uninitialised(kSide, kSide);
    first = p->Pixels.get();
  }
  auto same = Picture::Uninitialised(kSide, kSide);
  EXPECT_EQ(same->Pixels.get(), first);
  // The block is handed out once only.
  auto other = Picture::Uninitialised(kSide, kSide);
  EXPECT_NE(other->Pixels.get(), same->Pixels.get());
}

TEST(PictureMemory, KeptBlockIsNotWastedOnAPictureFarSmaller) {
  picture::ReleaseSparePixels();
  const std::uint8_t* big = nullptr;
  {
    auto p = Picture::Uninitialised(kSide, kSide);
    big = p->Pixels.get();
  }
  // A quarter of the size would leave three quarters of the block unused.
  auto small = Picture::Uninitialised(kSide / 2, kSide / 2);
  EXPECT_NE(small->Pixels.get(), big);
  // Still kept for a picture it fits.
  auto fitting = Picture::Uninitialised(kSide, kSide - 1);
  EXPECT_EQ(fitting->Pixels.get(), big);
}

}  // namespace
