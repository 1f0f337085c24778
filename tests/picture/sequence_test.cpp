// HEIF and AVIF image sequences and animated JPEG XL: frames composed from a track's samples or
// by libjxl, shown for the times and played for the passes the files give, in the colours their
// still pictures are shown in.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "picture/animation.h"
#include "picture/decode.h"
#include "picture/decoders/decoder.h"
#include "picture/decoders/isobmff.h"
#include "picture/played_steps.h"
#include "support/colour_profiles.h"
#include "support/heif_boxes.h"
#include "support/heif_writer.h"
#include "support/hevc_stream.h"
#include "support/jxl_bytes.h"

namespace {

namespace hb = testsupport::heifboxes;
using testsupport::Bytes;
using Rgba = std::array<int, 4>;

constexpr Rgba kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255};
// libheif writes a HEIC of a size x265's blocks do not fill as a grid: 64 × 64 is one image.
constexpr int kSide = 64;

// A lossless still of one colour.
Bytes heifStill(bool avif, const Rgba& c, bool alpha) {
  const int channels = alpha ? 4 : 3;
  std::vector<std::uint16_t> samples(static_cast<std::size_t>(kSide * kSide * channels));
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::uint16_t>(c[i % static_cast<std::size_t>(channels)]);
  testsupport::HeifSettings settings;
  settings.Avif = avif;
  settings.Lossless = true;
  settings.Alpha = alpha;
  return testsupport::EncodeHeif(kSide, kSide, samples, settings);
}

Bytes heifSequence(bool avif, const std::vector<Rgba>& colours, const hb::Timing& timing,
                   bool alpha = false) {
  std::vector<Bytes> stills;
  for (const Rgba& c : colours)
    stills.push_back(heifStill(avif, c, alpha));
  return hb::asSequence(stills, avif ? "avis" : "hevc", timing, 1, alpha ? 2 : 0);
}

Bytes jxlAnimation(const std::vector<Rgba>& colours, const std::vector<std::uint32_t>& ticks,
                   std::uint32_t loops, bool alpha = false) {
  testsupport::JxlPicture p;
  p.Width = p.Height = kSide;
  p.Alpha = alpha;
  p.Durations = ticks;
  p.TickNumerator = 1000;
  p.TickDenominator = 50;  // a tick of 50 ms
  p.Loops = loops;
  for (const Rgba& c : colours) {
    Bytes frame(static_cast<std::size_t>(kSide * kSide * 4));
    for (std::size_t i = 0; i < frame.size(); ++i)
      frame[i] = static_cast<std::uint8_t>(c[i % 4]);
    p.Frames.push_back(frame);
  }
  return testsupport::EncodeJxl(p, true);
}

struct Composed {
  std::vector<Rgba> colours;  // each frame's middle pixel
  std::vector<int> delays;
  int plays = -1;
};

Composed compose(const Bytes& bytes) {
  Composed out;
  std::unique_ptr<picture::FrameComposer> c = picture::FrameComposer::Open(bytes);
  EXPECT_TRUE(c);
  if (!c) return out;
  EXPECT_EQ(c->Size().Width, kSide);
  EXPECT_EQ(c->Size().Height, kSide);
  std::unique_ptr<picture::Picture> canvas = picture::Picture::Zeroed(kSide, kSide);
  int delay = 0;
  while (c->Next(*canvas, delay)) {
    const std::uint8_t* px = canvas->Row(kSide / 2) + kSide / 2 * 4;
    out.colours.push_back({px[0], px[1], px[2], px[3]});
    out.delays.push_back(delay);
  }
  out.plays = c->Plays();
  return out;
}

void expectColours(const std::vector<Rgba>& got, const std::vector<Rgba>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    for (std::size_t c = 0; c < 4; ++c)
      EXPECT_NEAR(got[i][c], want[i][c], 2) << "frame " << i << " channel " << c;
}

base::SharedBytes shared(const Bytes& b) {
  return std::make_shared<const Bytes>(b);
}

using picturetest::Play;

// Red, green and blue frames of 30, 60 and 90 ticks at 600 a second unless a case says
// otherwise: their colours, times and passes as the track's sample table and edit list give.
TEST(Sequence, FramesTimesAndPassesComeFromTheTrack) {
  const hb::Timing base{.Ticks = {30, 60, 90}, .Timescale = 600};
  auto with = [&](auto change) {
    hb::Timing t = base;
    change(t);
    return t;
  };
  const Rgba halfRed{255, 0, 0, 128}, quarterGreen{0, 255, 0, 64};
  const struct {
    const char* name;
    bool avif;
    hb::Timing timing;
    bool alpha;
    std::vector<Rgba> colours;
    std::vector<int> delays;
    int plays;
  } cases[] = {
      {"avif with no edit list plays for ever",
       true,
       base,
       false,
       {kRed, kGreen, kBlue},
       {50, 100, 150},
       0},
      {"heic with no edit list plays for ever",
       false,
       base,
       false,
       {kRed, kGreen, kBlue},
       {50, 100, 150},
       0},
      {"an edit that does not repeat plays once",
       true,
       with([](hb::Timing& t) { t.Edit = 1, t.Segment = 3, t.Duration = 3; }),
       false,
       {kRed, kGreen, kBlue},
       {50, 100, 150},
       1},
      {"a repeating edit plays as often as the track's duration holds it",
       true,
       with([](hb::Timing& t) { t.Edit = 2, t.Segment = 3, t.Duration = 7; }),
       false,
       {kRed, kGreen, kBlue},
       {50, 100, 150},
       3},
      {"a repeating edit of unknown duration plays for ever",
       false,
       with([](hb::Timing& t) { t.Edit = 2, t.Segment = 3, t.Duration = 0xFFFFFFFF; }),
       false,
       {kRed, kGreen, kBlue},
       {50, 100, 150},
       0},
      {"a sample that is no sync sample leaves the one before on screen for its time",
       true,
       with([](hb::Timing& t) {
         t.Sync = {1, 3};
       }),
       false,
       {kRed, kBlue},
       {150, 150},
       0},
      {"samples all in one chunk",
       false,
       with([](hb::Timing& t) { t.OneChunk = true; }),
       false,
       {kRed, kGreen, kBlue},
       {50, 100, 150},
       0},
      {"a timescale of 0 gives no time",
       true,
       with([](hb::Timing& t) { t.Timescale = 0; }),
       false,
       {kRed, kGreen, kBlue},
       {0, 0, 0},
       0},
      {"avif alpha track", true, base, true, {halfRed, quarterGreen, kBlue}, {50, 100, 150}, 0},
      {"heic alpha track", false, base, true, {halfRed, quarterGreen, kBlue}, {50, 100, 150}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Rgba> stored = c.alpha ? std::vector<Rgba>{halfRed, quarterGreen, kBlue}
                                             : std::vector<Rgba>{kRed, kGreen, kBlue};
    const Bytes bytes = heifSequence(c.avif, stored, c.timing, c.alpha);
    picture::decoders::Info info;
    const picture::decoders::Codec* codec = picture::decoders::FindCodec(bytes);
    ASSERT_TRUE(codec);
    ASSERT_EQ(codec->Probe(bytes, info), picture::decoders::Status::Ok);
    EXPECT_TRUE(info.Animated);
    EXPECT_EQ(info.Frames, static_cast<std::int64_t>(c.colours.size()));
    const Composed got = compose(bytes);
    expectColours(got.colours, c.colours);
    EXPECT_EQ(got.delays, c.delays);
    EXPECT_EQ(got.plays, c.plays);
  }
}

// An AV1 sequence whose sample entry claims another size than its frames are coded at: the
// picture shows at the frames' own size, as the still of a track alone does, and so do its
// frames.
TEST(Sequence, Av1FramesOfAnotherSizeThanTheSampleEntrySaysPlayAtTheirOwn) {
  Bytes bytes = heifSequence(true, {kRed, kGreen, kBlue}, {.Ticks = {1, 1, 1}, .Timescale = 10});
  const auto entry =
      std::search(bytes.begin(), bytes.end(), std::begin("av01"), std::prev(std::end("av01")));
  ASSERT_NE(entry, bytes.end());
  // The entry's height, 24 bytes into its body, after its type: 64 becomes 9488.
  *(entry + 4 + 26) = 0x25;
  *(entry + 4 + 27) = 0x10;
  ASSERT_EQ(picture::decoders::isobmff::ReadSequence(bytes)->Height, 9488);
  const picture::Decoded first = picture::Decode({}, bytes);
  ASSERT_TRUE(first.Image);
  EXPECT_EQ(first.Image->Height, kSide);
  picture::decoders::Info info;
  ASSERT_EQ(picture::decoders::FindCodec(bytes)->Probe(bytes, info), picture::decoders::Status::Ok);
  EXPECT_EQ(info.Frames, 3);
  const Composed got = compose(bytes);
  expectColours(got.colours, {kRed, kGreen, kBlue});
}

// HEVC P pictures, each predicted from the one before, where only the first is a sync sample:
// each frame is decoded from the sync sample on, and shows what it refers to (the red and blue
// halves the first coded) with its own change (a green square more each frame). A sample that
// would take more than kMaxChainedSamples pictures to decode, or of a track shown in another
// order than decoded, holds the frame before it for its time.
TEST(Sequence, HevcSamplesThatReferToThoseBeforeDecodeFromTheirSyncSample) {
  auto frame = [](int squares) {
    testsupport::RgbFrame f(kSide * kSide * 3);
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        const bool square = y >= 24 && y < 40 && x % 32 >= 8 && x % 32 < 24 && x / 32 < squares;
        const Rgba c = square ? kGreen : x < kSide / 2 ? kRed : kBlue;
        for (int i = 0; i < 3; ++i)
          f[static_cast<std::size_t>((y * kSide + x) * 3 + i)] = static_cast<std::uint8_t>(c[i]);
      }
    return f;
  };
  std::vector<testsupport::RgbFrame> frames;
  constexpr std::size_t kMost = picture::decoders::isobmff::kMaxChainedSamples;
  for (std::size_t i = 0; i < kMost + 2; ++i)
    frames.push_back(frame(static_cast<int>(std::min<std::size_t>(i, 2))));
  const std::vector<Bytes> samples = testsupport::EncodeHevcFrames(kSide, kSide, frames);
  ASSERT_EQ(samples.size(), frames.size());
  // A still of the same coding describes the samples.
  const Bytes still = heifStill(false, kRed, false);
  hb::Timing timing{
      .Ticks = std::vector<std::uint32_t>(frames.size(), 60), .Timescale = 600, .Sync = {1}};
  timing.Samples = samples;
  timing.Ticks[0] = 30;

  const Bytes bytes = hb::asSequence({still}, "hevc", timing, 1, 0);
  const Composed got = compose(bytes);
  // The last two samples hold the frame before them for their time.
  ASSERT_EQ(got.colours.size(), kMost);
  EXPECT_EQ(got.delays.front(), 50);
  EXPECT_EQ(got.delays[1], 100);
  EXPECT_EQ(got.delays.back(), 300);
  // The composer borrows the bytes.
  std::unique_ptr<picture::FrameComposer> c = picture::FrameComposer::Open(bytes);
  ASSERT_TRUE(c);
  std::unique_ptr<picture::Picture> canvas = picture::Picture::Zeroed(kSide, kSide);
  auto near = [&](int x, int y, const Rgba& want) {
    const std::uint8_t* px = canvas->Row(y) + x * 4;
    for (std::size_t i = 0; i < 3; ++i)
      if (std::abs(px[i] - want[i]) > 12) return false;
    return true;
  };
  int delay = 0;
  for (int f = 0; f < 3; ++f) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(c->Next(*canvas, delay));
    EXPECT_TRUE(near(2, 2, kRed));
    EXPECT_TRUE(near(60, 60, kBlue));
    EXPECT_TRUE(near(16, 32, f >= 1 ? kGreen : kRed));
    EXPECT_TRUE(near(48, 32, f >= 2 ? kGreen : kBlue));
  }

  timing.Reordered = true;
  const Bytes reordered = hb::asSequence({still}, "hevc", timing, 1, 0);
  const std::optional<picture::decoders::isobmff::Sequence> sequence =
      picture::decoders::isobmff::ReadSequence(reordered);
  ASSERT_TRUE(sequence);
  EXPECT_EQ(sequence->Frames.size(), 1u);
  EXPECT_FALSE(picture::IsAnimation(reordered));
}

// Frames of 1, 2 and 0 ticks of 50 ms, coalesced by libjxl, with the loop count of the header.
TEST(JxlAnimation, FramesTimesAndLoopsComeFromTheHeader) {
  const Rgba clear{0, 0, 255, 0}, half{0, 255, 0, 128};
  const struct {
    const char* name;
    std::uint32_t loops;
    bool alpha;
    std::vector<Rgba> colours;
  } cases[] = {
      {"loops 0 plays for ever", 0, false, {kRed, kGreen, kBlue}},
      {"loops 2 plays twice", 2, false, {kRed, kGreen, kBlue}},
      {"alpha", 1, true, {kRed, half, clear}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = jxlAnimation(c.colours, {1, 2, 0}, c.loops, c.alpha);
    ASSERT_FALSE(bytes.empty());
    picture::decoders::Info info;
    ASSERT_EQ(picture::decoders::FindCodec(bytes)->Probe(bytes, info),
              picture::decoders::Status::Ok);
    EXPECT_TRUE(info.Animated);
    EXPECT_EQ(info.Frames, 3);
    const Composed got = compose(bytes);
    // A transparent pixel keeps no colour worth comparing.
    std::vector<Rgba> colours = got.colours;
    for (Rgba& px : colours)
      if (px[3] == 0) px = clear;
    expectColours(colours, c.colours);
    EXPECT_EQ(got.delays, (std::vector<int>{50, 100, 0}));
    EXPECT_EQ(got.plays, static_cast<int>(c.loops));
  }
}

// Each frame shows as a still of it is shown: the first as the loaded picture, converted to
// sRGB from the file's colours (nclx, profile or JPEG XL's encoding) or tone-mapped from PQ; a
// later one as the still of its colour. Zero durations show for 100 ms, as every animation's.
TEST(AnimationColours, EveryFrameShowsAsItsStillIs) {
  testsupport::HeifSettings p3, tagged, pq;
  p3.Avif = p3.Lossless = true;
  p3.Codes = std::pair{12, 13};
  tagged.Lossless = true;
  tagged.Icc = testsupport::ProPhotoLikeProfile();
  pq.Lossless = true;
  pq.Bits = 10;
  pq.Codes = std::pair{9, 16};
  // Colours that sRGB cannot hold in Display P3, and light about and beyond reference white
  // (594 of 1023) in PQ.
  const std::vector<std::vector<std::uint16_t>> heifColours{{250, 10, 20}, {10, 200, 240}};
  const std::vector<std::vector<std::uint16_t>> pqColours{{620, 500, 300}, {300, 560, 640}};
  struct Case {
    const char* name;
    // A still of each frame.
    std::vector<Bytes> stills;
    Bytes animation;
  };
  auto sequence = [&](const char* name, const std::vector<std::vector<std::uint16_t>>& colours,
                      const testsupport::HeifSettings& settings) {
    std::vector<Bytes> stills;
    for (const auto& c : colours) {
      std::vector<std::uint16_t> s;
      for (int i = 0; i < kSide * kSide; ++i)
        s.insert(s.end(), c.begin(), c.end());
      stills.push_back(testsupport::EncodeHeif(kSide, kSide, s, settings));
    }
    return Case{name, stills,
                hb::asSequence(stills, settings.Avif ? "avis" : "hevc", {.Ticks = {0, 0}}, 1, 0)};
  };
  const Case cases[] = {
      sequence("avif display p3", heifColours, p3),
      sequence("heic with a profile", heifColours, tagged),
      sequence("heic pq", pqColours, pq),
      [&] {
        std::vector<Bytes> stills;
        testsupport::JxlPicture p;
        p.Width = p.Height = kSide;
        p.Bits = 16;
        p.Primaries = 9;
        p.Transfer = 16;
        // A frame of no time before the last is a layer of the next in JPEG XL: the first lasts
        // a tenth of a second, as long as the last one's zero shows.
        p.Durations = {1, 0};
        for (const auto& c : pqColours) {
          Bytes frame;
          for (int i = 0; i < kSide * kSide; ++i)
            for (std::uint16_t v : {c[0], c[1], c[2], std::uint16_t{1023}}) {
              const std::uint16_t wide = static_cast<std::uint16_t>(v * 64);
              frame.push_back(static_cast<std::uint8_t>(wide & 0xFF));
              frame.push_back(static_cast<std::uint8_t>(wide >> 8));
            }
          p.Frames.push_back(frame);
          testsupport::JxlPicture one = p;
          one.Frames = {frame};
          stills.push_back(testsupport::EncodeJxl(one));
        }
        return Case{"jxl pq", stills, testsupport::EncodeJxl(p)};
      }(),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.animation.empty());
    const picture::Decoded loaded = picture::DecodeForView({}, shared(c.animation), {});
    ASSERT_TRUE(loaded.Image);
    ASSERT_TRUE(loaded.Image->Animated);
    std::unique_ptr<picture::Animation> a =
        picture::Animation::Start(loaded.Image->Source, {kSide, kSide}, loaded.Image->FrameColour);
    ASSERT_TRUE(a);
    const auto frames = Play(*a, 2);
    ASSERT_EQ(frames.size(), 2u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(frames[i].DelayMs, 100);
      const picture::Decoded still = picture::DecodeForView({}, shared(c.stills[i]), {});
      ASSERT_TRUE(still.Image);
      ASSERT_EQ(frames[i].Image->ByteSize(), still.Image->ByteSize());
      const std::uint8_t* got = frames[i].Image->Pixels.get();
      const std::uint8_t* want = still.Image->Pixels.get();
      int worst = 0;
      for (std::size_t b = 0; b < still.Image->ByteSize(); ++b)
        worst = std::max(worst, std::abs(got[b] - want[b]));
      EXPECT_LE(worst, 1);
    }
    EXPECT_EQ(std::memcmp(frames[0].Image->Pixels.get(), loaded.Image->Pixels.get(),
                          loaded.Image->ByteSize()),
              0);
    EXPECT_NE(std::memcmp(frames[0].Image->Pixels.get(), frames[1].Image->Pixels.get(),
                          loaded.Image->ByteSize()),
              0);
  }
}

}  // namespace
