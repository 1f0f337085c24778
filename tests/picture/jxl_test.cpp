// JPEG XL pictures through the decoder: written by cjxl from PNGs ImageMagick made, or by
// libjxl's encoder in code for orientations, code-point colours and animations; compared with
// the pixels they were made from.

#include <gtest/gtest.h>
#include <jxl/encode.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "picture/decode.h"
#include "picture/decoders/cicp.h"
#include "picture/decoders/decoder.h"
#include "recording_sink.h"
#include "support/colour_profiles.h"
#include "support/jxl_bytes.h"
#include "support/pictures.h"

namespace {

using picture::decoders::Info;
using picture::decoders::Status;
using testsupport::Bytes;
using testsupport::EncodeJxl;
using testsupport::JxlPicture;

constexpr std::uint32_t kW = 50, kH = 30;

// Red growing to the right, green downwards, blue across; alpha varying where `alpha`.
Bytes gradient(bool alpha = false) {
  Bytes px;
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      px.insert(px.end(), {static_cast<std::uint8_t>(x * 5), static_cast<std::uint8_t>(y * 8),
                           static_cast<std::uint8_t>((x + y) * 3),
                           static_cast<std::uint8_t>(alpha ? (x * 7 + y * 3) % 256 : 255)});
    }
  }
  return px;
}

// The gradient in 16 bits: each sample v as v·257 plus a low byte that rounds back to v.
Bytes gradient16() {
  const Bytes px = gradient();
  Bytes out(px.size() * 2);
  auto* s = reinterpret_cast<std::uint16_t*>(out.data());
  for (std::size_t i = 0; i < px.size(); ++i)
    s[i] = static_cast<std::uint16_t>(px[i] * 257 + (i % 4 == 3 ? 0 : (i % 100)));
  return out;
}

JxlPicture still(Bytes px) {
  JxlPicture p;
  p.Width = kW;
  p.Height = kH;
  p.Frames = {std::move(px)};
  return p;
}

// The stored pixels as shown upright for `orientation` (3, 6 or 8).
Bytes oriented(const Bytes& px, int orientation) {
  const bool exchanged = orientation != 3;
  const std::uint32_t w = exchanged ? kH : kW, h = exchanged ? kW : kH;
  Bytes out(px.size());
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t sx = 0, sy = 0;
      if (orientation == 3) sx = kW - 1 - x, sy = kH - 1 - y;  // turned half round
      if (orientation == 6) sx = y, sy = kH - 1 - x;           // turned a quarter clockwise
      if (orientation == 8) sx = kW - 1 - y, sy = x;           // and anticlockwise
      std::copy_n(&px[(sy * kW + sx) * 4], 4, &out[(y * w + x) * 4]);
    }
  }
  return out;
}

Bytes pixelsOf(const picture::Decoded& r) {
  EXPECT_TRUE(r.Image) << r.Err.text();
  if (!r.Image) return {};
  return Bytes(r.Image->Pixels.get(), r.Image->Pixels.get() + r.Image->ByteSize());
}

// Per channel within `tolerance`, reporting the first pixel that is not; and, for a lossy
// picture's colours, the channels' mean error within `meanTolerance`.
void expectNear(const Bytes& got, const Bytes& want, int tolerance, double meanTolerance = 1) {
  ASSERT_EQ(got.size(), want.size());
  double total = 0;
  for (std::size_t i = 0; i < got.size(); ++i)
    total += std::abs(int{got[i]} - int{want[i]});
  EXPECT_LE(total / static_cast<double>(got.size()), meanTolerance);
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::abs(int{got[i]} - int{want[i]}) > tolerance) {
      FAIL() << "pixel " << i / 4 << " channel " << i % 4 << ": got " << int{got[i]} << ", want "
             << int{want[i]};
    }
  }
}

Info probe(const Bytes& bytes) {
  Info info;
  const picture::decoders::Codec* codec = picture::decoders::FindCodec(bytes);
  EXPECT_TRUE(codec && std::string(codec->Name) == "jxl");
  if (codec) {
    EXPECT_EQ(codec->Probe(bytes, info), Status::Ok);
  }
  return info;
}

// Files cjxl writes from PNGs of given pixels, in a directory of their own.
class Cjxl : public testsupport::PictureSuite {
 protected:
  // The gradient as a PNG (tagged with `profile` if any), encoded by cjxl with `args`.
  static Bytes encode(const std::string& name, const Bytes& profile, const std::string& args) {
    const std::string raw = pictures().Put(name + ".rgba", gradient());
    std::string convert = "-size 50x30 -depth 8 'rgba:" + raw + "' -alpha off";
    if (!profile.empty()) {
      const std::string icc = pictures().Put(name + ".icc", profile);
      convert += " -profile '" + icc + "'";
    }
    // A PNG ImageMagick writes carries its gamma, 1/2.2, which cjxl would keep; a PPM is sRGB.
    pictures().Write(convert, name + ".png", profile.empty() ? "ppm" : "");
    const std::string cmd = "cjxl --quiet " + args + " '" + pictures().file(name + ".png") + "' '" +
                            pictures().file(name + ".jxl") + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return pictures().Read(name + ".jxl");
  }
};

TEST(Jxl, SniffsTheCodestreamAndTheContainerOnly) {
  const struct {
    Bytes bytes;
    bool jxl;
  } cases[] = {
      {{0xFF, 0x0A}, true},
      {{0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A}, true},
      {{0xFF, 0x0B}, false},
      {{0xFF}, false},
      {{0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87}, false},
  };
  for (const auto& c : cases) {
    const picture::decoders::Codec* codec = picture::decoders::FindCodec(c.bytes);
    EXPECT_EQ(codec && std::string(codec->Name) == "jxl", c.jxl) << c.bytes.size();
  }
}

TEST_F(Cjxl, ProbeAndDecodeGiveTheUprightFirstFrame) {
  JxlPicture alpha = still(gradient(true));
  alpha.Alpha = true;
  JxlPicture deep = still(gradient16());
  deep.Bits = 16;
  JxlPicture animation = still(gradient());
  animation.Frames.push_back(Bytes(kW * kH * 4, 0x40));
  const auto turned = [](int orientation) {
    JxlPicture p = still(gradient());
    p.Orientation = orientation;
    return EncodeJxl(p);
  };
  const struct {
    const char* name;
    Bytes bytes;
    std::uint32_t width, height;
    Bytes want;
    int tolerance;
    bool animated;
  } cases[] = {
      {"lossless", EncodeJxl(still(gradient())), kW, kH, gradient(), 0, false},
      {"lossless in the container", EncodeJxl(still(gradient()), true), kW, kH, gradient(), 0,
       false},
      {"straight alpha", EncodeJxl(alpha), kW, kH, gradient(true), 0, false},
      {"16 bits", EncodeJxl(deep), kW, kH, gradient(), 0, false},
      {"turned half round", turned(3), kW, kH, oriented(gradient(), 3), 0, false},
      {"turned a quarter clockwise", turned(6), kH, kW, oriented(gradient(), 6), 0, false},
      {"turned a quarter anticlockwise", turned(8), kH, kW, oriented(gradient(), 8), 0, false},
      {"animation", EncodeJxl(animation), kW, kH, gradient(), 0, true},
      {"lossy by cjxl", encode("lossy", {}, "-d 1"), kW, kH, gradient(), 12, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    const Info info = probe(c.bytes);
    EXPECT_STREQ(info.Format, "jxl");
    EXPECT_EQ(info.Width, c.width);
    EXPECT_EQ(info.Height, c.height);
    EXPECT_EQ(info.Orientation, 1);
    EXPECT_EQ(info.Animated, c.animated);
    // Stored sRGB, by code points.
    EXPECT_EQ(info.Colours.Primaries, 1);
    EXPECT_EQ(info.Colours.Transfer, 13);
    EXPECT_TRUE(info.ColourProfile.empty());
    expectNear(pixelsOf(picture::Decode({}, c.bytes)), c.want, c.tolerance, c.tolerance ? 2 : 0);
  }
}

// What Info says of the colours describes the pixels the decode gives, so the view converts
// them to what the source's colours were: the probe and the decode agree on how libjxl turns a
// lossy picture's XYB back into RGB.
TEST_F(Cjxl, TaggedPicturesShowTheirColoursInSrgb) {
  const Bytes prophoto = testsupport::ProPhotoLikeProfile();
  const Bytes p3 = testsupport::DisplayP3LikeProfile();
  JxlPicture p3Codes = still(gradient());
  p3Codes.Primaries = 11;  // with D65 white: Display P3
  JxlPicture gamma22 = still(gradient());
  gamma22.Transfer = 65535;
  gamma22.Gamma = 1 / 2.2;
  const auto shown = [](const Bytes& b) {
    return pixelsOf(picture::DecodeForView({}, std::make_shared<const Bytes>(b), {}));
  };
  const struct {
    const char* name;
    Bytes bytes;
    Bytes profile;  // the source's
    picture::decoders::Cicp colours;
    bool hasProfile;
    int tolerance;
  } cases[] = {
      {"ProPhoto profile, lossless",
       encode("prophoto", prophoto, "-d 0 --container=1"),
       prophoto,
       {2, 2},
       true,
       2},
      {"ProPhoto profile, lossy: libjxl gives sRGB",
       encode("prophoto-lossy", prophoto, "-d 1"),
       prophoto,
       {1, 13},
       false,
       // The loss is largest where ProPhoto's colours lie past sRGB's gamut and are clipped.
       40},
      {"Display P3 by code points", EncodeJxl(p3Codes), p3, {12, 13}, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    const Info info = probe(c.bytes);
    EXPECT_EQ(info.Colours.Primaries, c.colours.Primaries);
    EXPECT_EQ(info.Colours.Transfer, c.colours.Transfer);
    EXPECT_EQ(!info.ColourProfile.empty(), c.hasProfile);
    expectNear(shown(c.bytes), testsupport::ToSrgb(c.profile, gradient()), c.tolerance,
               c.tolerance > 2 ? 2 : 1);
  }

  // sRGB's primaries with a pure gamma of 2.2: no ICC profile at hand, so by the formulas.
  SCOPED_TRACE("gamma 2.2 by code points");
  const Bytes bytes = EncodeJxl(gamma22);
  const Info info = probe(bytes);
  EXPECT_EQ(info.Colours.Primaries, 1);
  EXPECT_EQ(info.Colours.Transfer, 4);
  Bytes want = gradient();
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (i % 4 == 3) continue;
    const double linear = std::pow(want[i] / 255.0, 2.2);
    const double srgb =
        linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
    want[i] = static_cast<std::uint8_t>(std::lround(srgb * 255));
  }
  expectNear(shown(bytes), want, 2);
}

TEST(Jxl, PqPictureIsToneMappedIntoSrgb) {
  JxlPicture pq = still(gradient16());
  pq.Bits = 16;
  pq.Primaries = 9;
  pq.Transfer = picture::decoders::kTransferPq;
  const Bytes bytes = EncodeJxl(pq);
  ASSERT_FALSE(bytes.empty());
  const Info info = probe(bytes);
  EXPECT_EQ(info.Colours.Primaries, 9);
  EXPECT_EQ(info.Colours.Transfer, picture::decoders::kTransferPq);

  const Bytes source = gradient16();
  Bytes want(kW * kH * 4);
  picture::decoders::ToneMapper({9, picture::decoders::kTransferPq})
      .Apply(reinterpret_cast<const std::uint16_t*>(source.data()), want.data(), kW * kH);
  expectNear(pixelsOf(picture::Decode({}, bytes)), want, 0);
  // Already sRGB: the view leaves it as it is.
  expectNear(pixelsOf(picture::DecodeForView({}, std::make_shared<const Bytes>(bytes), {})), want,
             0);
}

TEST(Jxl, WholePictureGoesStraightIntoTheSinksMemory) {
  const Bytes bytes = EncodeJxl(still(gradient()));
  for (const bool offer : {true, false}) {
    SCOPED_TRACE(offer);
    testsupport::RecordingSink sink;
    sink.OfferPlace = offer;
    ASSERT_EQ(testsupport::DecodeInto(bytes, sink), Status::Ok);
    EXPECT_EQ(sink.Bands.size(), 1u);
    EXPECT_EQ(sink.Placed, offer ? 1 : 0);
    EXPECT_TRUE(sink.CoveredOnce());
    expectNear(
        Bytes(sink.Picture->Pixels.get(), sink.Picture->Pixels.get() + sink.Picture->ByteSize()),
        gradient(), 0);
  }
}

TEST(Jxl, PixelLimitHoldsBeforeAnyPixelIsDecoded) {
  const struct {
    std::uint32_t width, height;
  } cases[] = {{8000, 5000}, {5000, 8000}, {1, 40000000}, {1u << 30, 1u << 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    const Bytes bytes = testsupport::JxlHeader(c.width, c.height);
    const Info info = probe(bytes);
    EXPECT_EQ(info.Width, c.width);
    EXPECT_EQ(info.Height, c.height);
    testsupport::RecordingSink sink;
    EXPECT_EQ(testsupport::DecodeInto(bytes, sink), Status::TooManyPixels);
    EXPECT_EQ(sink.Starts, 0);
    EXPECT_EQ(picture::Decode({}, bytes).Err, picture::kTooManyPixels);
  }
}

// libjxl's failures come back as statuses; nothing reaches standard error, which a host may
// read alongside the protocol.
TEST(Jxl, CutShortOrDamagedFilesFailQuietly) {
  JxlPicture alpha = still(gradient(true));
  alpha.Alpha = true;
  const Bytes whole = EncodeJxl(alpha);
  const Bytes lossy = [] {
    JxlPicture p = still(gradient());
    p.Distance = 1;
    return EncodeJxl(p, true);
  }();
  std::vector<std::pair<std::string, Bytes>> files;
  for (const Bytes* b : {&whole, &lossy}) {
    for (const std::size_t at : {std::size_t{3}, std::size_t{14}, b->size() / 2, b->size() - 1}) {
      files.emplace_back("cut at " + std::to_string(at), Bytes(b->begin(), b->begin() + at));
    }
    Bytes scrambled = *b;
    for (std::size_t i = scrambled.size() / 3; i < scrambled.size(); i += 7)
      scrambled[i] ^= 0x5A;
    files.emplace_back("scrambled", scrambled);
  }
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    ::testing::internal::CaptureStderr();
    const picture::Decoded r = picture::Decode({}, bytes);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    if (name == "scrambled" && r.Image) continue;  // the damage may fall where nothing checks it
    EXPECT_TRUE(r.Err == picture::kCouldNotDecode || r.Err == picture::kUnsupportedPicture)
        << r.Err.text();
  }
}

// A CMYK picture as libjxl stores one: cyan, magenta and yellow as its colour channels, black
// as an extra channel, every sample inverted (255 no ink), and a CMYK profile. Empty when
// libjxl refuses it.
Bytes cmykJxl(std::uint32_t w, std::uint32_t h, const Bytes& cmyk, const Bytes& profile) {
  struct EncoderDeleter {
    void operator()(JxlEncoder* e) const { JxlEncoderDestroy(e); }
  };
  const std::unique_ptr<JxlEncoder, EncoderDeleter> enc(JxlEncoderCreate(nullptr));
  JxlBasicInfo basic;
  JxlEncoderInitBasicInfo(&basic);
  basic.xsize = w;
  basic.ysize = h;
  basic.bits_per_sample = 8;
  basic.num_color_channels = 3;
  basic.num_extra_channels = 1;
  basic.uses_original_profile = JXL_TRUE;
  if (JxlEncoderSetBasicInfo(enc.get(), &basic) != JXL_ENC_SUCCESS) return {};
  JxlExtraChannelInfo black;
  JxlEncoderInitExtraChannelInfo(JXL_CHANNEL_BLACK, &black);
  black.bits_per_sample = 8;
  if (JxlEncoderSetExtraChannelInfo(enc.get(), 0, &black) != JXL_ENC_SUCCESS ||
      JxlEncoderSetICCProfile(enc.get(), profile.data(), profile.size()) != JXL_ENC_SUCCESS)
    return {};
  JxlEncoderFrameSettings* frame = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
  JxlEncoderSetFrameLossless(frame, JXL_TRUE);
  JxlEncoderFrameSettingsSetOption(frame, JXL_ENC_FRAME_SETTING_EFFORT, 3);
  Bytes cmy, k;
  for (std::size_t i = 0; i < cmyk.size(); i += 4) {
    cmy.insert(cmy.end(), {cmyk[i], cmyk[i + 1], cmyk[i + 2]});
    k.push_back(cmyk[i + 3]);
  }
  const JxlPixelFormat three{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  const JxlPixelFormat one{1, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  if (JxlEncoderAddImageFrame(frame, &three, cmy.data(), cmy.size()) != JXL_ENC_SUCCESS ||
      JxlEncoderSetExtraChannelBuffer(frame, &one, k.data(), k.size(), 0) != JXL_ENC_SUCCESS)
    return {};
  return testsupport::FinishJxl(enc.get());
}

// The picture shows its black: its colours are lcms2's own conversion of the same CMYK samples
// by the same profile.
TEST(Jxl, CmykPictureShowsWithItsBlackThroughItsProfile) {
  constexpr std::uint32_t w = 64, h = 48;
  Bytes cmyk;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Inks rising across, and a band of black text-like ink at the left.
      cmyk.push_back(static_cast<std::uint8_t>(255 - x * 255 / (w - 1)));
      cmyk.push_back(static_cast<std::uint8_t>(255 - y * 255 / (h - 1)));
      cmyk.push_back(static_cast<std::uint8_t>(128 + (x + y) % 64));
      cmyk.push_back(static_cast<std::uint8_t>(x < 16 ? 20 : 255 - (y * 2)));
    }
  const Bytes profile = testsupport::CmykProfile();
  const Bytes bytes = cmykJxl(w, h, cmyk, profile);
  ASSERT_FALSE(bytes.empty());
  Info info;
  const picture::decoders::Codec* codec = picture::decoders::FindCodec(bytes);
  ASSERT_TRUE(codec);
  ASSERT_EQ(codec->Probe(bytes, info), Status::Ok);
  EXPECT_TRUE(info.Cmyk);
  const picture::Decoded r = picture::DecodeForView(
      base::CancelContext(), std::make_shared<const Bytes>(bytes), picture::PixelSize{0, 0});
  ASSERT_FALSE(r.Err) << r.Err.text();
  ASSERT_TRUE(r.Image);
  ASSERT_EQ(r.Image->Width, w);
  const Bytes want = testsupport::ToSrgb(profile, cmyk, true, true);
  const Bytes got(r.Image->Pixels.get(), r.Image->Pixels.get() + r.Image->ByteSize());
  int worst = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (i % 4 == 3) {
      EXPECT_EQ(got[i], 255);
      continue;
    }
    worst = std::max(worst, std::abs(int{got[i]} - int{want[i]}));
  }
  EXPECT_LE(worst, 2);
}

}  // namespace
