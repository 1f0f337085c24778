// Animated GIFs and WebPs: frames composed as the formats define them, the delays they are shown
// for, the passes they play, and frames at the size the picture is shown at.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "picture/animation.h"
#include "picture/decode.h"
#include "picture/played_steps.h"
#include "picture/reduce.h"
#include "support/animation_bytes.h"
#include "support/colour_profiles.h"

namespace {

using testsupport::AnimatedGif;
using testsupport::AnimatedWebp;
using testsupport::Bytes;
using testsupport::GifAnimFrame;
using testsupport::SolidGifFrame;
using Rgba = std::array<std::uint8_t, 4>;

// Bytes in R, G, B, A order, as at() returns them. kClear is zero in all four bytes, so a pixel
// that is transparent but still carries a colour does not equal it.
constexpr Rgba kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255},
    kClear{0, 0, 0, 0};
const std::vector<std::array<std::uint8_t, 3>> kPalette{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
// The first three index kPalette in order. 9 lies past its three colours, so a pixel meant to be
// transparent cannot be mistaken for a red, green or blue one.
constexpr std::uint8_t kRedIndex = 0, kGreenIndex = 1, kBlueIndex = 2, kTransparentIndex = 9;

// Four bytes a pixel, with no range check: the caller keeps x below Width and y below Height.
Rgba at(const picture::Picture& p, std::int64_t x, std::int64_t y) {
  const std::uint8_t* px = p.Row(y) + x * 4;
  return {px[0], px[1], px[2], px[3]};
}

std::string rowText(const picture::Picture& p, std::int64_t y) {
  std::string s;
  for (std::int64_t x = 0; x < p.Width; ++x) {
    const Rgba c = at(p, x, y);
    // Only exact colours get a letter. A blended or half-cleared pixel becomes '?', which no
    // expected row contains, so the comparison fails and shows where.
    s += c == kRed ? 'R' : c == kGreen ? 'G' : c == kBlue ? 'B' : c == kClear ? '.' : '?';
  }
  return s;
}

// Every frame of one pass, composed, as rows of letters (R, G, B, '.' transparent).
std::vector<std::vector<std::string>> composeAll(const Bytes& bytes) {
  std::unique_ptr<picture::FrameComposer> c = picture::FrameComposer::Open(bytes);
  // EXPECT and an early return stand in for ASSERT, which cannot be used in a function that
  // returns a value. The caller then sees an empty list and fails on its own check.
  EXPECT_TRUE(c);
  if (!c) return {};
  // The canvas starts fully transparent and the same one goes to every Next call, since a later
  // frame is drawn over what the earlier ones left. Clearing or replacing it between calls would
  // break the disposals.
  std::unique_ptr<picture::Picture> canvas =
      picture::Picture::Zeroed(c->Size().Width, c->Size().Height);
  std::vector<std::vector<std::string>> frames;
  int delay = 0;
  while (c->Next(*canvas, delay)) {
    std::vector<std::string> rows;
    for (std::int64_t y = 0; y < canvas->Height; ++y)
      rows.push_back(rowText(*canvas, y));
    // The canvas is overwritten by the next step, so each frame is kept as text rather than as a
    // reference to the pixels.
    frames.push_back(rows);
  }
  return frames;
}

using picturetest::Play;

// Copies the bytes into shared ownership, so an animation can be started from a temporary that is
// gone by the time its frames are composed.
base::SharedBytes shared(const Bytes& b) {
  return std::make_shared<const Bytes>(b);
}

// A red screen, a green frame in its middle with the disposal under test, then a frame with
// a blue pixel at each end and transparency between.
TEST(GifComposition, EachDisposalLeavesWhatTheNextFrameIsDrawnOver) {
  // A disposal acts after its own frame has been shown, so the middle frame's disposal is first
  // visible in the last frame. Over RRRR the middle gives RGGR; disposal 2 clears its two pixels
  // to R..R, disposal 3 brings back RRRR, and the blue ends then make B..B or BRRB.
  struct Case {
    const char* name;
    int firstDisposal;
    int middleDisposal;
    std::vector<std::string> last;
  };
  const std::vector<Case> cases{
      {"unspecified keeps the frame", 1, 0, {"BGGB"}},
      {"do not dispose keeps the frame", 1, 1, {"BGGB"}},
      {"background clears to transparent", 1, 2, {"B..B"}},
      {"previous restores the frame before", 1, 3, {"BRRB"}},
      {"previous on a restored frame goes back to the screen before it", 3, 3, {"BRRB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GifAnimFrame first = SolidGifFrame(0, 0, 4, 1, kRedIndex);
    first.Disposal = c.firstDisposal;
    GifAnimFrame middle = SolidGifFrame(1, 0, 2, 1, kGreenIndex);
    middle.Disposal = c.middleDisposal;
    GifAnimFrame last = SolidGifFrame(0, 0, 4, 1, kTransparentIndex);
    // Four indexes for a 4 by 1 frame. The two transparent ones let the pixels left by the middle
    // frame show through, which is what tells the disposals apart.
    last.Indexes = {kBlueIndex, kTransparentIndex, kTransparentIndex, kBlueIndex};
    last.Transparent = kTransparentIndex;
    const auto frames = composeAll(AnimatedGif(4, 1, kPalette, {first, middle, last}));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], std::vector<std::string>{"RRRR"});
    // Disposal 3 of the first frame puts back the empty screen before the middle is drawn.
    EXPECT_EQ(frames[1], std::vector<std::string>{c.firstDisposal == 3 ? ".GG." : "RGGR"});
    std::vector<std::string> want = c.last;
    // When both frames restore, the screen before the middle is the empty one the first frame
    // already put back. The last frame therefore has transparency between its blue ends, and this
    // replaces the row given in the table.
    if (c.firstDisposal == 3 && c.middleDisposal == 3) want = {"B..B"};
    EXPECT_EQ(frames[2], want);
  }
}

// A frame wholly outside the screen still counts as a step: four frames go in and four come out,
// the third equal to the second. On the 3 by 2 screen the frame at (1, 1) reaches only columns 1
// and 2 of the lower row, giving RGG.
TEST(GifComposition, FramesAreClippedToTheScreenAndOutsideOnesDrawNothing) {
  const std::vector<GifAnimFrame> frames{
      SolidGifFrame(0, 0, 3, 2, kRedIndex),
      // Larger than the screen, from its middle on: only its top-left corner shows.
      SolidGifFrame(1, 1, 40, 30, kGreenIndex),
      SolidGifFrame(200, 100, 5, 5, kBlueIndex),
      SolidGifFrame(2, 0, 1, 1, kBlueIndex),
  };
  const auto got = composeAll(AnimatedGif(3, 2, kPalette, frames));
  const std::vector<std::vector<std::string>> want{
      {"RRR", "RRR"}, {"RRR", "RGG"}, {"RRR", "RGG"}, {"RRB", "RGG"}};
  EXPECT_EQ(got, want);
}

TEST(GifComposition, TheFirstFrameIsTheLoadedPictureAtItsOffset) {
  GifAnimFrame first = SolidGifFrame(1, 1, 2, 1, kGreenIndex);
  // The second frame makes this an animation; a file with a single frame gets none from Start.
  const Bytes bytes = AnimatedGif(4, 3, kPalette, {first, SolidGifFrame(0, 0, 1, 1, kRedIndex)});
  const picture::Decoded loaded = picture::Decode({}, bytes);
  ASSERT_TRUE(loaded.Image);
  std::unique_ptr<picture::Animation> a = picture::Animation::Start(shared(bytes), {4, 3});
  ASSERT_TRUE(a);
  const auto frames = Play(*a, 1);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].Image->ByteSize(), loaded.Image->ByteSize());
  // The green frame covers two of the twelve screen pixels, so the bytes agree only if the loader
  // and the animation place it at the same offset and fill the rest alike. A difference would show
  // as a jump when playback begins.
  EXPECT_EQ(std::memcmp(frames[0].Image->Pixels.get(), loaded.Image->Pixels.get(),
                        loaded.Image->ByteSize()),
            0);
}

TEST(Delays, ShortDelaysShowAsBrowsersShowThem) {
  // The pairs sit on both sides of each limit: up to 10 ms is shown as 100, 11 to 19 as 20, and
  // from 20 on the file's own delay stands.
  const std::vector<std::pair<int, int>> cases{{0, 100}, {10, 100}, {11, 20},    {19, 20},
                                               {20, 20}, {70, 70},  {5000, 5000}};
  for (auto [file, shown] : cases)
    EXPECT_EQ(picture::DisplayDelay(file), shown) << file;

  // The file's hundredths of a second, through the animation.
  std::vector<GifAnimFrame> frames;
  // The file's 0, 1, 2 and 7 hundredths are 0, 10, 20 and 70 ms, which are shown as 100, 100, 20
  // and 70.
  for (int cs : {0, 1, 2, 7}) {
    frames.push_back(SolidGifFrame(0, 0, 1, 1, kRedIndex));
    frames.back().DelayCs = cs;
  }
  // Without a loop extension the file plays once, so Play stops after four steps although it may
  // take ten.
  std::unique_ptr<picture::Animation> a =
      picture::Animation::Start(shared(AnimatedGif(1, 1, kPalette, frames, -1)), {1, 1});
  ASSERT_TRUE(a);
  std::vector<int> delays;
  for (const picture::AnimationStep& s : Play(*a, 10))
    delays.push_back(s.DelayMs);
  EXPECT_EQ(delays, (std::vector<int>{100, 100, 20, 70}));
}

// The two formats count differently. A GIF loop count gives the repeats after the first pass, so 2
// means three passes of two frames, six in all; a WebP count gives the passes themselves, so 3
// also makes six. Zero means endless in both.
TEST(Loops, TheAnimationPlaysThePassesItsFileAsksFor) {
  const std::vector<GifAnimFrame> gifFrames{SolidGifFrame(0, 0, 2, 2, kRedIndex),
                                            SolidGifFrame(0, 0, 1, 1, kGreenIndex)};
  std::vector<testsupport::WebpAnimFrame> webpFrames(2);
  for (std::size_t i = 0; i < webpFrames.size(); ++i) {
    webpFrames[i].Rgba.assign(2 * 2 * 4, 255);
    // One byte, 0 in the first frame and 100 in the second, sets them apart, so passes shown out
    // of order fail the comparison.
    webpFrames[i].Rgba[0] = static_cast<std::uint8_t>(i * 100);
  }
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t frames;  // 0: still playing after many passes
  };
  const std::vector<Case> cases{
      {"gif without a loop extension plays once", AnimatedGif(2, 2, kPalette, gifFrames, -1), 2},
      {"gif loop 0 plays for ever", AnimatedGif(2, 2, kPalette, gifFrames, 0), 0},
      {"gif loop 2 plays once and twice more", AnimatedGif(2, 2, kPalette, gifFrames, 2), 6},
      {"webp loop 0 plays for ever", AnimatedWebp(2, 2, webpFrames, 0), 0},
      {"webp loop 3 plays three times", AnimatedWebp(2, 2, webpFrames, 3), 6},
  };
  // Bounds the endless cases: 40 steps are twenty passes of two frames, well past the six of the
  // longest finite case.
  constexpr std::size_t kMany = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<picture::Animation> a = picture::Animation::Start(shared(c.bytes), {2, 2});
    ASSERT_TRUE(a);
    const auto frames = Play(*a, kMany);
    EXPECT_EQ(frames.size(), c.frames == 0 ? kMany : c.frames);
    // Every pass shows the same frames in the same order.
    for (std::size_t i = 2; i < frames.size(); ++i) {
      // The first two steps are the reference pass. Even steps are compared with step 0 and odd
      // ones with step 1.
      EXPECT_EQ(std::memcmp(frames[i].Image->Pixels.get(), frames[i % 2].Image->Pixels.get(),
                            frames[i].Image->ByteSize()),
                0)
          << i;
    }
  }
}

TEST(WebpComposition, FramesComeAsTheEncoderWasGivenThem) {
  std::vector<testsupport::WebpAnimFrame> frames(3);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Bytes& px = frames[i].Rgba;
    px.resize(8 * 4 * 4);
    for (std::size_t p = 0; p < px.size(); p += 4) {
      // A different pattern per frame, partly the same as the frame before (a sub-frame).
      px[p] = static_cast<std::uint8_t>(p / 4 < 16 ? 10 : 40 * i);
      px[p + 1] = static_cast<std::uint8_t>(p * i);
      px[p + 2] = 7;
      px[p + 3] = 255;
    }
    // 40, 50 and 60 ms are long enough to be shown as they are, so the delays can be compared
    // directly.
    frames[i].DelayMs = 40 + 10 * static_cast<int>(i);
  }
  std::unique_ptr<picture::Animation> a =
      picture::Animation::Start(shared(AnimatedWebp(8, 4, frames, 1)), {8, 4});
  ASSERT_TRUE(a);
  const auto got = Play(*a, 10);
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].DelayMs, 40 + 10 * static_cast<int>(i));
    ASSERT_EQ(got[i].Image->ByteSize(), frames[i].Rgba.size());
    // The comparison is exact, so the pixels must come through both encoding and composition
    // unchanged.
    EXPECT_EQ(std::memcmp(got[i].Image->Pixels.get(), frames[i].Rgba.data(), frames[i].Rgba.size()),
              0);
  }
}

// A 64×48 animation shown at 16×12: each frame is the reduction of its composed canvas, and
// the first is the picture the load reduced for the same view.
TEST(ShownSize, FramesComeAtTheShownSizeTheFirstAsTheLoadReducedIt) {
  GifAnimFrame first = SolidGifFrame(0, 0, 64, 48, kRedIndex);
  // 64 is not a multiple of 3, so the colours shift by one pixel from row to row and form diagonal
  // stripes. Such fine detail makes the reduced pixels depend on the filter, where a plain red
  // frame would match under any.
  for (std::size_t i = 0; i < first.Indexes.size(); ++i)
    first.Indexes[i] = static_cast<std::uint8_t>(i % 3);
  const Bytes bytes =
      AnimatedGif(64, 48, kPalette, {first, SolidGifFrame(8, 8, 20, 20, kBlueIndex)});
  const picture::Decoded loaded = picture::DecodeForView({}, shared(bytes), {16, 12});
  ASSERT_TRUE(loaded.Image);
  ASSERT_EQ(loaded.Image->Width, 16);
  EXPECT_TRUE(loaded.Image->Animated);

  // The source and the size both come from the loaded picture, so playback starts from the same
  // bytes at the size the load actually produced.
  std::unique_ptr<picture::Animation> a =
      picture::Animation::Start(loaded.Image->Source, {loaded.Image->Width, loaded.Image->Height});
  ASSERT_TRUE(a);
  const auto frames = Play(*a, 2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Image->Width, 16);
  EXPECT_EQ(frames[0].Image->Height, 12);
  EXPECT_EQ(std::memcmp(frames[0].Image->Pixels.get(), loaded.Image->Pixels.get(),
                        loaded.Image->ByteSize()),
            0);
  // The blue square covers output pixels (2, 2) to (6, 6) whole: blue, but for the filter's outer
  // lobes, which reach past the square to the stripes around it.
  for (int c = 0; c < 4; ++c)
    EXPECT_NEAR(at(*frames[1].Image, 4, 4)[static_cast<std::size_t>(c)],
                kBlue[static_cast<std::size_t>(c)], 8)
        << c;
  // Output pixel (12, 9) comes from around source pixel (48, 36), outside the square that ends
  // before 28, so it still shows the stripes.
  EXPECT_NE(at(*frames[1].Image, 12, 9), kBlue);
}

TEST(ShownSize, OnlyAnimationsKeepTheirContentForFrames) {
  const Bytes still = AnimatedGif(2, 2, kPalette, {SolidGifFrame(0, 0, 2, 2, kRedIndex)});
  const Bytes moving = AnimatedGif(
      2, 2, kPalette, {SolidGifFrame(0, 0, 2, 2, kRedIndex), SolidGifFrame(0, 0, 1, 1, 1)});
  const picture::Decoded s = picture::DecodeForView({}, shared(still), {});
  const picture::Decoded m = picture::DecodeForView({}, shared(moving), {});
  ASSERT_TRUE(s.Image && m.Image);
  EXPECT_FALSE(s.Image->Animated);
  EXPECT_FALSE(s.Image->Source);
  EXPECT_TRUE(m.Image->Animated);
  EXPECT_TRUE(m.Image->Source);
  // Start gives null for a single frame even when handed the bytes directly, so callers have to
  // check its result.
  EXPECT_FALSE(picture::Animation::Start(shared(still), {2, 2}));
}

// A WebP animation tagged with a wide-gamut profile: every frame is shown in sRGB, not only the
// first the load converted.
TEST(FrameColour, EveryFrameOfATaggedAnimationIsShownInSrgb) {
  const Bytes profile = testsupport::ProPhotoLikeProfile();
  std::vector<testsupport::WebpAnimFrame> frames(2);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    frames[i].Rgba.resize(4 * 2 * 4);
    for (std::size_t p = 0; p < frames[i].Rgba.size(); p += 4) {
      frames[i].Rgba[p] = static_cast<std::uint8_t>(i ? 40 : 180);
      frames[i].Rgba[p + 1] = static_cast<std::uint8_t>(i ? 160 : 70);
      // p runs from 0 to 28 in steps of four, so blue climbs from 30 to 254 and stays within a
      // byte.
      frames[i].Rgba[p + 2] = static_cast<std::uint8_t>(30 + 8 * p);
      frames[i].Rgba[p + 3] = 255;
    }
  }
  const Bytes bytes = AnimatedWebp(4, 2, frames, 1, profile);
  const picture::Decoded loaded = picture::DecodeForView({}, shared(bytes), {});
  ASSERT_TRUE(loaded.Image);
  ASSERT_TRUE(loaded.Image->Animated);
  ASSERT_TRUE(loaded.Image->FrameColour);
  std::unique_ptr<picture::Animation> a =
      picture::Animation::Start(loaded.Image->Source, {4, 2}, loaded.Image->FrameColour);
  // The colour conversion is passed to Start separately from the source, so whoever starts the
  // animation has to hand on the one the load returned.
  ASSERT_TRUE(a);
  const auto got = Play(*a, 2);
  ASSERT_EQ(got.size(), 2u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes want = testsupport::ToSrgb(profile, frames[i].Rgba);
    const std::uint8_t* px = got[i].Image->Pixels.get();
    ASSERT_EQ(got[i].Image->ByteSize(), want.size());
    for (std::size_t c = 0; c < want.size(); ++c) {
      // Two levels of leeway allow for rounding between the two conversions.
      EXPECT_NEAR(px[c], want[c], 2) << "byte " << c;
    }
  }
  // The first frame is the picture the load showed.
  EXPECT_EQ(
      std::memcmp(got[0].Image->Pixels.get(), loaded.Image->Pixels.get(), loaded.Image->ByteSize()),
      0);
}

// An animation whose frames do not fit the cache composes every pass again, to the same frames.
TEST(Cache, FramesBeyondTheBudgetAreComposedAgainEachPass) {
  std::vector<GifAnimFrame> frames;
  // Each frame adds one pixel to the right of the last, so the frames of a pass all differ: R....,
  // RG..., up to RGBRG.
  for (int i = 0; i < 5; ++i)
    frames.push_back(SolidGifFrame(i, 0, 1, 1, static_cast<std::uint8_t>(i % 3)));
  const Bytes bytes = AnimatedGif(5, 1, kPalette, frames, 0);
  std::unique_ptr<picture::Animation> kept = picture::Animation::Start(shared(bytes), {5, 1});
  // A frame takes 5 × 4 = 20 bytes, so this budget of 60 holds three of the five.
  std::unique_ptr<picture::Animation> composed =
      picture::Animation::Start(shared(bytes), {5, 1}, nullptr, 5 * 4 * 3);
  ASSERT_TRUE(kept && composed);
  // Fifteen steps are three passes. Step 5 begins the second one and has to show R.... again, so
  // the composer must start each pass from an empty canvas.
  const auto a = Play(*kept, 15);
  const auto b = Play(*composed, 15);
  ASSERT_EQ(a.size(), 15u);
  ASSERT_EQ(b.size(), 15u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(rowText(*a[i].Image, 0), rowText(*b[i].Image, 0)) << i;
  }
  EXPECT_EQ(rowText(*a[14].Image, 0), "RGBRG");
  EXPECT_TRUE(kept->Cached());
  EXPECT_FALSE(composed->Cached());
}

}  // namespace
