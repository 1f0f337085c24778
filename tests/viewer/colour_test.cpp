// Colour metadata read by the probes, and the colours of tagged pictures as the view shows them.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "picture/colour.h"
#include "picture/decode.h"
#include "picture/decoders/cicp.h"
#include "picture/decoders/decoder.h"
#include "picture/jpeg_writer.h"
#include "picture/levels.h"
#include "support/colour_profiles.h"
#include "support/content_stream.h"
#include "support/host.h"
#include "support/picture_bytes.h"
#include "support/pictures.h"
#include "viewer/load.h"

namespace {

using picture::decoders::Info;
using picture::decoders::Status;
using testsupport::Bytes;
using testsupport::IccChunk;

Info probe(const Bytes& bytes) {
  Info info;
  const picture::decoders::Codec* codec = picture::decoders::FindCodec(bytes);
  EXPECT_TRUE(codec);
  if (codec) {
    EXPECT_EQ(codec->Probe(bytes, info), Status::Ok);
  }
  return info;
}

// Pictures written by ImageMagick with profiles made by lcms2, in a directory of their own.
class Tagged : public testsupport::PictureSuite {
 protected:
  // `args` written to `file` with the profile attached (ImageMagick attaches a profile to a
  // picture that has none without touching its pixels).
  static Bytes write(const std::string& args, const Bytes& profile, const std::string& file) {
    const std::string icc = pictures().Put(file + ".icc", profile);
    return pictures().Write(args + " -profile '" + icc + "'", file);
  }

  static Bytes plain(const std::string& args, const std::string& file) {
    return pictures().Write(args, file);
  }
};

TEST_F(Tagged, ProbeGivesTheEmbeddedProfileOfEveryFormat) {
  const struct {
    const char* file;
    Bytes profile;
  } cases[] = {
      {"prophoto.jpg", testsupport::ProPhotoLikeProfile()},
      {"adobe.png", testsupport::AdobeRgbLikeProfile()},
      {"p3.webp", testsupport::DisplayP3LikeProfile()},
      {"prophoto.tif", testsupport::ProPhotoLikeProfile()},
      {"adobe.bmp", testsupport::AdobeRgbLikeProfile()},
      {"p3-lossless.webp", testsupport::DisplayP3LikeProfile()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string args = "-size 16x8 xc:red";
    if (std::string(c.file).ends_with("lossless.webp")) args += " -define webp:lossless=true";
    const Info info = probe(write(args, c.profile, c.file));
    EXPECT_EQ(info.ColourProfile, c.profile);
    EXPECT_EQ(info.Frames, 1);
    EXPECT_FALSE(info.Animated);
  }
}

TEST(Probe, UntaggedPicturesHaveNoProfile) {
  const Info info = probe(testsupport::png(2, 1, 8, 2, {{1, 2, 3, 4, 5, 6}}));
  EXPECT_TRUE(info.ColourProfile.empty());
  EXPECT_FALSE(info.Srgb);
}

// A profile cut into chunks, which the cases reorder, drop, repeat or misnumber.
TEST_F(Tagged, JpegIccChunksArePutTogetherOnlyWhenWholeAndConsistent) {
  const Bytes jpeg = plain("-size 16x8 xc:red", "plain.jpg");
  const Bytes profile = testsupport::ProPhotoLikeProfile();
  const std::vector<IccChunk> c = testsupport::IccChunks(profile, 200);
  ASSERT_EQ(c.size(), 3u);
  auto renumbered = [](IccChunk chunk, int seq, int count) {
    chunk.Seq = seq;
    chunk.Count = count;
    return chunk;
  };
  // Just within the cap, and just past it, in chunks of the largest size a segment holds.
  const Bytes big(64 * 65519, 0x5A);
  const Bytes tooBig(65 * 65519, 0x5A);
  const struct {
    const char* name;
    std::vector<IccChunk> chunks;
    Bytes want;
  } cases[] = {
      {"in order", c, profile},
      {"in reverse order", {c[2], c[0], c[1]}, profile},
      {"one missing", {c[0], c[2]}, {}},
      {"counts disagree", {c[0], renumbered(c[1], 2, 4), c[2]}, {}},
      {"a chunk twice", {c[0], c[1], c[1], c[2]}, {}},
      {"sequence number 0", {renumbered(c[0], 0, 3), c[1], c[2]}, {}},
      {"sequence number past the count", {c[0], c[1], renumbered(c[2], 4, 3)}, {}},
      {"4 MiB less a little", testsupport::IccChunks(big), big},
      {"over 4 MiB", testsupport::IccChunks(tooBig), {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(probe(testsupport::WithIccChunks(jpeg, k.chunks)).ColourProfile, k.want);
  }
}

// zlib's compression of `raw`.
Bytes deflated(const Bytes& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

// A 1 × 1 RGB PNG with the given chunks between its header and its pixel data.
Bytes pngWith(const std::vector<std::pair<const char*, Bytes>>& chunks) {
  Bytes out = testsupport::pngSignature();
  testsupport::pngChunk(out, "IHDR", testsupport::pngIhdr(1, 1, 8, 2));
  for (const auto& [type, data] : chunks)
    testsupport::pngChunk(out, type, data);
  testsupport::pngChunk(out, "IDAT", testsupport::zlibStored({0, 10, 20, 30}));
  testsupport::pngChunk(out, "IEND", {});
  return out;
}

Bytes iccp(const Bytes& zlibStream, const std::string& name = "icc") {
  Bytes data(name.begin(), name.end());
  data.push_back(0);
  data.push_back(0);  // compression method
  data.insert(data.end(), zlibStream.begin(), zlibStream.end());
  return data;
}

TEST(Probe, PngIccpInflatedWithinTheCapAndTheSrgbChunk) {
  const Bytes profile = testsupport::AdobeRgbLikeProfile();
  const Bytes z = deflated(profile);
  Bytes cut = z;
  cut.resize(z.size() / 2);
  const Bytes bomb = deflated(Bytes(8 * 1024 * 1024, 0));
  const struct {
    const char* name;
    std::vector<std::pair<const char*, Bytes>> chunks;
    Bytes want;
    bool srgb;
  } cases[] = {
      {"profile", {{"iCCP", iccp(z)}}, profile, false},
      {"profile beside an sRGB chunk", {{"sRGB", {0}}, {"iCCP", iccp(z)}}, profile, true},
      {"sRGB chunk alone", {{"sRGB", {0}}}, {}, true},
      {"deflate stream cut short", {{"iCCP", iccp(cut)}}, {}, false},
      {"no name", {{"iCCP", iccp(z, "")}}, {}, false},
      {"inflates to 8 MiB", {{"iCCP", iccp(bomb)}}, {}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Info info = probe(pngWith(k.chunks));
    EXPECT_EQ(info.ColourProfile, k.want);
    EXPECT_EQ(info.Srgb, k.srgb);
  }
  // A chunk whose CRC does not match is passed over.
  Bytes damaged = pngWith({{"iCCP", iccp(z)}});
  const std::size_t crc = 8 + 25 + 8 + iccp(z).size();
  damaged[crc] ^= 1;
  EXPECT_TRUE(probe(damaged).ColourProfile.empty());
}

TEST_F(Tagged, BmpProfileReachingPastTheFileIsAbsent) {
  const Bytes profile = testsupport::ProPhotoLikeProfile();
  Bytes bmp = write("-size 4x4 xc:red", profile, "tagged.bmp");
  ASSERT_EQ(probe(bmp).ColourProfile, profile);
  // The profile's size, at 116 in the V5 header after the 14-byte file header.
  const std::size_t at = 14 + 116;
  bmp[at] = static_cast<std::uint8_t>(profile.size() + 1);
  bmp[at + 1] = static_cast<std::uint8_t>((profile.size() + 1) >> 8);
  EXPECT_TRUE(probe(bmp).ColourProfile.empty());
}

TEST_F(Tagged, ProbeCountsFramesOfAnimations) {
  const struct {
    const char* file;
    std::string args;
    std::int64_t frames;
    bool animated;
  } cases[] = {
      {"still.gif", "-size 4x4 xc:red", 1, false},
      {"three.gif", "-size 4x4 xc:red xc:green xc:blue -loop 0", 3, true},
      {"still.webp", "-size 4x4 xc:red", 1, false},
      {"three.webp", "-size 4x4 xc:red xc:green xc:blue -loop 0 -define webp:lossless=true", 3,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Info info = probe(plain(c.args, c.file));
    EXPECT_EQ(info.Frames, c.frames);
    EXPECT_EQ(info.Animated, c.animated);
  }
}

// ---- Colours as the view shows them.

base::SharedBytes shared(const Bytes& b) {
  return std::make_shared<const Bytes>(b);
}

Bytes pixelsOf(const picture::Picture& p) {
  return Bytes(p.Pixels.get(), p.Pixels.get() + p.ByteSize());
}

Bytes stored(const Bytes& bytes) {
  const viewer::LoadResult r = picture::Decode({}, bytes);
  EXPECT_TRUE(r.Image) << r.Err.text();
  return r.Image ? pixelsOf(*r.Image) : Bytes{};
}

Bytes shown(const Bytes& bytes, picture::PixelSize view = {}) {
  const viewer::LoadResult r = picture::DecodeForView({}, shared(bytes), view);
  EXPECT_TRUE(r.Image) << r.Err.text();
  return r.Image ? pixelsOf(*r.Image) : Bytes{};
}

// Per channel within `tolerance`; reports the first pixel that is not.
void expectNear(const Bytes& got, const Bytes& want, int tolerance = 2) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::abs(int{got[i]} - int{want[i]}) > tolerance) {
      FAIL() << "pixel " << i / 4 << " channel " << i % 4 << ": got " << int{got[i]} << ", want "
             << int{want[i]};
    }
  }
}

// Red, green, blue, white, a mid grey and a dull orange side by side, and in the PNG half
// transparent too.
const std::string kSwatches =
    "-size 8x8 xc:'rgb(255,0,0)' xc:'rgb(0,255,0)' xc:'rgb(0,0,255)' xc:white "
    "xc:'rgb(128,128,128)' xc:'rgb(200,120,40)' +append";

TEST_F(Tagged, ShownColoursAreTheProfilesConvertedToSrgb) {
  const struct {
    const char* file;
    std::string args;
    Bytes profile;
  } cases[] = {
      {"swatches-prophoto.jpg", kSwatches + " -quality 100", testsupport::ProPhotoLikeProfile()},
      {"swatches-adobe.jpg", kSwatches + " -quality 100", testsupport::AdobeRgbLikeProfile()},
      {"swatches-p3.png", kSwatches + " -alpha set -channel A -evaluate set 50% +channel",
       testsupport::DisplayP3LikeProfile()},
      {"swatches-prophoto.tif", kSwatches, testsupport::ProPhotoLikeProfile()},
      {"swatches-adobe.webp", kSwatches + " -define webp:lossless=true",
       testsupport::AdobeRgbLikeProfile()},
      {"swatches-p3.bmp", kSwatches, testsupport::DisplayP3LikeProfile()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes bytes = write(c.args, c.profile, c.file);
    const Bytes pixels = stored(bytes);
    expectNear(shown(bytes), testsupport::ToSrgb(c.profile, pixels));
  }
}

// sRGB's red as a ProPhoto picture stores it, a brick red, shows as sRGB's red again.
TEST_F(Tagged, RedOfAProPhotoJpegShowsAsSrgbsRed) {
  const Bytes profile = testsupport::ProPhotoLikeProfile();
  const Bytes brick = testsupport::FromSrgb(profile, {255, 0, 0, 255});
  ASSERT_LT(brick[0], 200);
  // Built by appending: GCC 12 at -O3 warns falsely on a literal plus a temporary string.
  std::string args = "-size 16x16 xc:'rgb(";
  for (std::size_t c = 0; c < 3; ++c) {
    args += std::to_string(brick[c]);
    args += c < 2 ? "," : ")' -quality 100";
  }
  const Bytes bytes = write(args, profile, "red.jpg");
  const Bytes red = shown(bytes);
  ASSERT_FALSE(red.empty());
  EXPECT_GE(red[0], 250);
  EXPECT_LE(red[1], 6);
  EXPECT_LE(red[2], 6);
  EXPECT_NEAR(stored(bytes)[0], brick[0], 2);
}

TEST_F(Tagged, ReductionForAViewIsConvertedAndItsLevelsToo) {
  const Bytes profile = testsupport::ProPhotoLikeProfile();
  const std::string args = "-size 640x480 gradient:'rgb(255,0,0)'-'rgb(0,0,255)' -quality 95";
  const Bytes tagged = write(args, profile, "gradient-prophoto.jpg");
  const Bytes untagged = plain(args, "gradient.jpg");
  const picture::PixelSize view{160, 120};
  // The reduction of the stored picture, converted.
  expectNear(shown(tagged, view), testsupport::ToSrgb(profile, shown(untagged, view)));

  const viewer::LoadResult full = picture::DecodeForView({}, shared(tagged), {});
  ASSERT_TRUE(full.Image);
  ASSERT_FALSE(full.Image->Levels.empty());
  // Built from the converted picture, not from the stored one.
  EXPECT_EQ(pixelsOf(*full.Image->Levels.back()),
            pixelsOf(*picture::BuildLevels(*full.Image).back()));
  EXPECT_NE(pixelsOf(*full.Image->Levels.back()),
            pixelsOf(*picture::BuildLevels(*picture::Decode({}, untagged).Image).back()));
}

TEST_F(Tagged, UntaggedAndSrgbPicturesAreShownAsStored) {
  const Bytes srgbJpeg = write(kSwatches + " -quality 100", testsupport::SrgbProfile(), "srgb.jpg");
  const Bytes srgbPng = pngWith({{"sRGB", {0}}});
  const Bytes untagged = plain(kSwatches + " -define webp:lossless=true", "untagged.webp");
  for (const Bytes* bytes : {&srgbJpeg, &srgbPng, &untagged}) {
    EXPECT_EQ(shown(*bytes), stored(*bytes));
  }
  // Load keeps the stored pixels of a tagged picture; LoadForView converts them.
  const Bytes tagged =
      write(kSwatches + " -quality 100", testsupport::AdobeRgbLikeProfile(), "load.jpg");
  const pluginhost::ViewerReference ref = testsupport::Selection({"a.jpg"}, testsupport::Handle(1));
  const pluginhost::ContentReader reader = [&](const base::CancelContext&, std::int64_t) {
    return base::Result<base::SharedBytes>(shared(tagged));
  };
  const viewer::LoadResult loaded = viewer::Load({}, 0, reader, ref);
  ASSERT_TRUE(loaded.Image) << loaded.Err.text();
  EXPECT_EQ(pixelsOf(*loaded.Image), stored(tagged));
  const viewer::LoadResult forView =
      viewer::LoadForView({}, 0, testsupport::StreamingFrom(reader), ref, {});
  ASSERT_TRUE(forView.Image) << forView.Err.text();
  expectNear(pixelsOf(*forView.Image),
             testsupport::ToSrgb(testsupport::AdobeRgbLikeProfile(), stored(tagged)));
}

TEST(Colour, CmykJpegWithAProfileIsConvertedByIt) {
  // Red (full magenta and yellow ink) and half black, as ink amounts.
  const std::array<std::uint8_t, 4> red{0, 255, 255, 0}, grey{0, 0, 0, 128};
  auto inverted = [](std::array<std::uint8_t, 4> ink) {
    for (auto& v : ink)
      v = static_cast<std::uint8_t>(255 - v);
    return ink;
  };
  const Bytes profile = testsupport::CmykProfile();
  for (bool adobe : {false, true}) {
    SCOPED_TRACE(adobe ? "Adobe" : "plain");
    const auto left = adobe ? inverted(red) : red;
    const auto right = adobe ? inverted(grey) : grey;
    const Bytes jpeg = testsupport::WithIccChunks(testsupport::cmykJpeg(left, right, adobe),
                                                  testsupport::IccChunks(profile));
    Bytes samples;
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 16; ++x) {
        const auto& px = x < 8 ? left : right;
        samples.insert(samples.end(), px.begin(), px.end());
      }
    }
    const Bytes want = testsupport::ToSrgb(profile, samples, true, adobe);
    expectNear(shown(jpeg), want);
    // The formula's half black is far darker than the profile's on its warm paper.
    const Bytes formula = stored(jpeg);
    ASSERT_FALSE(formula.empty());
    EXPECT_GT(want[8 * 4] - formula[8 * 4], 30);
  }
}

// Profiles that cannot convert the picture leave it as stored, and nothing is printed.
TEST_F(Tagged, BrokenOrUnfittingProfilesShowThePictureAsStored) {
  const Bytes good = testsupport::AdobeRgbLikeProfile();
  const Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  Bytes badTag = good;
  // Every tag's offset past the end: the tag count at 128, then 12 bytes a tag.
  const std::size_t tags = std::size_t{good[130]} << 8 | good[131];
  for (std::size_t k = 0; k < tags; ++k)
    badTag[132 + 12 * k + 4] = 0x7F;
  const Bytes garbage(3000, 0xA5);
  const struct {
    const char* name;
    Bytes jpeg;
    Bytes profile;
  } cases[] = {
      {"truncated", plain(kSwatches, "t.jpg"), truncated},
      {"tags out of bounds", plain(kSwatches, "t.jpg"), badTag},
      {"garbage", plain(kSwatches, "t.jpg"), garbage},
      {"CMYK profile on RGB pixels", plain(kSwatches, "t.jpg"), testsupport::CmykProfile()},
      {"RGB profile on CMYK pixels", testsupport::cmykJpeg({0, 255, 255, 0}, {0, 0, 0, 128}, false),
       good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes jpeg = testsupport::WithIccChunks(c.jpeg, testsupport::IccChunks(c.profile));
    EXPECT_EQ(shown(jpeg), stored(jpeg));
  }
}

// The load task and the pool that decodes again for a zoomed view convert at the same time,
// sharing the transform of a profile made once.
TEST(Colour, TransformsAreSharedAcrossThreads) {
  const Bytes profiles[] = {testsupport::ProPhotoLikeProfile(), testsupport::AdobeRgbLikeProfile(),
                            testsupport::DisplayP3LikeProfile()};
  EXPECT_EQ(picture::TransformToSrgb(profiles[0], picture::ColourInput::Rgba),
            picture::TransformToSrgb(profiles[0], picture::ColourInput::Rgba));
  EXPECT_FALSE(picture::TransformToSrgb(testsupport::SrgbProfile(), picture::ColourInput::Rgba));
  Bytes pixels;
  for (int i = 0; i < 4096; ++i)
    pixels.insert(pixels.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 4),
                                 static_cast<std::uint8_t>(i * 7), 255});
  std::vector<Bytes> results(6, pixels);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        Bytes px = pixels;
        picture::TransformToSrgb(profiles[t % 3], picture::ColourInput::Rgba)
            ->Apply(px.data(), px.size() / 4);
        results[t] = px;
      }
    });
  }
  for (std::thread& th : threads)
    th.join();
  for (std::size_t t = 0; t < results.size(); ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(results[t], results[t % 3]);
    expectNear(results[t], testsupport::ToSrgb(profiles[t % 3], pixels));
  }
}

}  // namespace

// ---- Colours given by code points (HEIF, AVIF, JPEG XL) instead of a profile.

Info withCodes(int primaries, int transfer) {
  Info info;
  info.Colours = {primaries, transfer};
  return info;
}

TEST(CodePoints, WideGamutCodesConvertAsTheirProfileWould) {
  // Display P3: P3's primaries with sRGB's curve, as phones write it.
  const auto t = picture::DisplayTransform(withCodes(12, 13));
  ASSERT_TRUE(t);
  Bytes px = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 255, 200, 120, 40, 255, 128, 128, 128, 0};
  const Bytes want = testsupport::ToSrgb(testsupport::DisplayP3LikeProfile(), px);
  t->Apply(px.data(), px.size() / 4);
  expectNear(px, want);
}

TEST(CodePoints, SrgbHdrAndUnknownCodesAreNotConverted) {
  const struct {
    int primaries, transfer;
  } cases[] = {
      {1, 13},  {2, 2},  {1, 2}, {2, 13},  // sRGB, or unspecified
      {9, 16},  {9, 18},                   // HDR: tone-mapped by the decoder
      {22, 13}, {1, 99}, {0, 0},           // not known here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.primaries << "/" << c.transfer);
    EXPECT_FALSE(picture::DisplayTransform(withCodes(c.primaries, c.transfer)));
  }
  // An embedded profile comes first.
  Info tagged = withCodes(12, 13);
  tagged.ColourProfile = testsupport::SrgbProfile();
  EXPECT_FALSE(picture::DisplayTransform(tagged));
}

// The 16-bit code value of `nits` in SMPTE ST 2084.
std::uint16_t pqCode(double nits) {
  const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096,
               c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
  const double y = std::pow(nits / 10000, m1);
  return static_cast<std::uint16_t>(
      std::lround(std::pow((c1 + c2 * y) / (1 + c3 * y), m2) * 65535));
}

TEST(ToneMapping, HdrGreysKeepTheirGradingAndHighlightsRollOffToWhite) {
  const picture::decoders::ToneMapper pq({9, picture::decoders::kTransferPq});
  const struct {
    double nits;
    int srgb;
  } greys[] = {
      {0, 0},       {0.5 * 203, 188},  // below the knee: linear light 0.5 as SDR shows it
      {203, 243},                      // reference white, just under the knee's roll-off
      {1000, 255},                     // the mastering peak is white
      {10000, 255},
  };
  for (const auto& g : greys) {
    SCOPED_TRACE(g.nits);
    const std::uint16_t v = pqCode(g.nits);
    const std::uint16_t in[4] = {v, v, v, 65535};
    std::uint8_t out[4];
    pq.Apply(in, out, 1);
    EXPECT_NEAR(out[0], g.srgb, 2);
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(out[1], out[2]);
    EXPECT_EQ(out[3], 255);
  }
  // A bright orange keeps its hue: red stays the largest channel, blue the smallest.
  const std::uint16_t orange[4] = {pqCode(800), pqCode(300), pqCode(20), 32768};
  std::uint8_t out[4];
  pq.Apply(orange, out, 1);
  EXPECT_GT(out[0], out[1]);
  EXPECT_GT(out[1], out[2]);
  EXPECT_EQ(out[3], 128);

  // HLG's 75 % is reference white (BT.2408).
  const picture::decoders::ToneMapper hlg({9, picture::decoders::kTransferHlg});
  const std::uint16_t v = static_cast<std::uint16_t>(0.75 * 65535);
  const std::uint16_t white[4] = {v, v, v, 65535};
  hlg.Apply(white, out, 1);
  EXPECT_NEAR(out[0], 243, 3);
}
