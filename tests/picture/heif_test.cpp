// HEIC and AVIF through the heif codec: files written by libheif's encoders in code, compared
// with the samples they were made from (lossless) and with libheif's own decode (lossy).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "picture/decode.h"
#include "picture/decoders/cicp.h"
#include "picture/decoders/decoder.h"
#include "picture/decoders/isobmff.h"
#include "picture/encode.h"
#include "recording_sink.h"
#include "support/colour_profiles.h"
#include "support/heif_boxes.h"
#include "support/heif_writer.h"

// Settings are built with designated initializers naming only the members that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using picture::decoders::Info;
using picture::decoders::Status;
using testsupport::Bytes;
using testsupport::EncodeHeif;
using testsupport::HeifSettings;
using Samples = std::vector<std::uint16_t>;

// w × h samples: red growing to the right, green downwards, blue constant, and with alpha from
// nearly clear at the top-left to opaque at the bottom-right; values up to `max`.
Samples gradient(int w, int h, bool alpha, int max = 255) {
  Samples s;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      s.push_back(static_cast<std::uint16_t>(x * max / (w - 1)));
      s.push_back(static_cast<std::uint16_t>(y * max / (h - 1)));
      s.push_back(static_cast<std::uint16_t>(max / 2));
      if (alpha) s.push_back(static_cast<std::uint16_t>((x + y + 1) * max / (w + h - 1)));
    }
  }
  return s;
}

// The samples as 8-bit RGBA, scaled down from `bits` bits, opaque where they have no alpha.
Bytes asRgba8(const Samples& s, bool alpha, int bits) {
  Bytes out;
  const int channels = alpha ? 4 : 3;
  const int max = (1 << bits) - 1;
  for (std::size_t i = 0; i < s.size(); i += static_cast<std::size_t>(channels)) {
    for (int c = 0; c < 4; ++c) {
      const int v = c < channels ? s[i + static_cast<std::size_t>(c)] : max;
      out.push_back(static_cast<std::uint8_t>((v * 255 + max / 2) / max));
    }
  }
  return out;
}

// libheif's own decode of the primary image to interleaved samples: 8-bit RGBA, or 16-bit
// native RRGGBBAA (`deep`), rows packed.
template <typename T>
std::vector<T> libheifDecode(const Bytes& bytes, bool deep, int& w, int& h) {
  heif_context* ctx = heif_context_alloc();
  heif_context_read_from_memory_without_copy(ctx, bytes.data(), bytes.size(), nullptr);
  heif_image_handle* handle = nullptr;
  heif_context_get_primary_image_handle(ctx, &handle);
  heif_image* img = nullptr;
  const heif_chroma chroma = !deep ? heif_chroma_interleaved_RGBA
                             : std::endian::native == std::endian::little
                                 ? heif_chroma_interleaved_RRGGBBAA_LE
                                 : heif_chroma_interleaved_RRGGBBAA_BE;
  const heif_error err = heif_decode_image(handle, &img, heif_colorspace_RGB, chroma, nullptr);
  std::vector<T> out;
  if (err.code == heif_error_Ok) {
    w = heif_image_get_width(img, heif_channel_interleaved);
    h = heif_image_get_height(img, heif_channel_interleaved);
    int stride = 0;
    const std::uint8_t* p = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
    for (int y = 0; y < h; ++y) {
      const T* row = reinterpret_cast<const T*>(p + y * stride);
      out.insert(out.end(), row, row + w * 4);
    }
    heif_image_release(img);
  }
  heif_image_handle_release(handle);
  heif_context_free(ctx);
  return out;
}

picture::PicturePtr decodeOk(const Bytes& bytes) {
  const picture::Decoded r = picture::Decode({}, bytes);
  EXPECT_FALSE(r.Err) << r.Err.text();
  return r.Image;
}

Bytes pixelsOf(const picture::Picture& p) {
  return Bytes(p.Pixels.get(), p.Pixels.get() + p.ByteSize());
}

// The largest difference of a channel between two pictures of the same size; colours of pixels
// fully transparent in `want` are not compared.
int maxDifference(const Bytes& got, const Bytes& want) {
  EXPECT_EQ(got.size(), want.size());
  int worst = 0;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    if (i % 4 != 3 && want[i - i % 4 + 3] == 0) continue;
    worst = std::max(worst, std::abs(int{got[i]} - int{want[i]}));
  }
  return worst;
}

Info probe(const Bytes& bytes) {
  Info info;
  const picture::decoders::Codec* codec = picture::decoders::FindCodec(bytes);
  EXPECT_TRUE(codec && std::string(codec->Name) == "heif");
  if (codec) {
    EXPECT_EQ(codec->Probe(bytes, info), Status::Ok);
  }
  return info;
}

// The stored w × h RGBA picture turned as the orientation shows it.
Bytes turned(const Bytes& rgba, int w, int h, heif_orientation o, int& outW, int& outH) {
  const bool exchanged = o == heif_orientation_rotate_90_cw || o == heif_orientation_rotate_270_cw;
  outW = exchanged ? h : w;
  outH = exchanged ? w : h;
  Bytes out(rgba.size());
  for (int y = 0; y < outH; ++y) {
    for (int x = 0; x < outW; ++x) {
      int sx = x, sy = y;
      if (o == heif_orientation_rotate_90_cw) sx = y, sy = h - 1 - x;
      if (o == heif_orientation_rotate_270_cw) sx = w - 1 - y, sy = x;
      if (o == heif_orientation_flip_horizontally) sx = w - 1 - x;
      if (o == heif_orientation_flip_vertically) sy = h - 1 - y;
      if (o == heif_orientation_rotate_180) sx = w - 1 - x, sy = h - 1 - y;
      std::memcpy(&out[static_cast<std::size_t>(y * outW + x) * 4],
                  &rgba[static_cast<std::size_t>(sy * w + sx) * 4], 4);
    }
  }
  return out;
}

struct DecodeCase {
  const char* name;
  HeifSettings settings;
  // Against the samples the file was made from: libheif's lossless round trip through its
  // identity matrix still comes back within 1.
  int tolerance;
};

// 50 × 30: odd chroma and a size no coding block divides.
const DecodeCase kDecodeCases[] = {
    {"heic lossless", {.Lossless = true}, 1},
    {"heic lossless alpha", {.Lossless = true, .Alpha = true}, 1},
    {"heic lossy", {.Quality = 90}, 12},
    {"heic 10-bit", {.Lossless = true, .Bits = 10}, 1},
    {"heic turned 90 cw", {.Lossless = true, .Orientation = heif_orientation_rotate_90_cw}, 1},
    {"heic mirrored", {.Lossless = true, .Orientation = heif_orientation_flip_horizontally}, 1},
    {"avif lossless", {.Avif = true, .Lossless = true}, 1},
    {"avif lossless alpha", {.Avif = true, .Lossless = true, .Alpha = true}, 1},
    {"avif lossy alpha", {.Avif = true, .Quality = 90, .Alpha = true}, 12},
    {"heic 12-bit", {.Lossless = true, .Bits = 12}, 1},
    {"avif turned 270 cw", {.Avif = true, .Orientation = heif_orientation_rotate_270_cw}, 12},
};

TEST(Heif, DecodesTheShownPictureAsLibheifDoes) {
  constexpr int w = 50, h = 30;
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    const HeifSettings& s = c.settings;
    const Samples samples = gradient(w, h, s.Alpha, (1 << s.Bits) - 1);
    const Bytes bytes = EncodeHeif(w, h, samples, s);
    ASSERT_FALSE(bytes.empty());
    int shownW = 0, shownH = 0;
    const Bytes want =
        turned(asRgba8(samples, s.Alpha, s.Bits), w, h, s.Orientation, shownW, shownH);
    const Info info = probe(bytes);
    EXPECT_STREQ(info.Format, "heif");
    EXPECT_EQ(info.Width, shownW);
    EXPECT_EQ(info.Height, shownH);
    EXPECT_EQ(info.Orientation, 1);
    EXPECT_FALSE(info.Animated);
    const picture::PicturePtr pic = decodeOk(bytes);
    ASSERT_TRUE(pic);
    ASSERT_EQ(pic->Width, shownW);
    ASSERT_EQ(pic->Height, shownH);
    EXPECT_LE(maxDifference(pixelsOf(*pic), want), c.tolerance);
    int lw = 0, lh = 0;
    EXPECT_EQ(pixelsOf(*pic), libheifDecode<std::uint8_t>(bytes, false, lw, lh));
  }
}

// A picture taller than a band goes out in bands of 128 rows, into the sink's memory when it
// offers some, and a sink that stops is heard at the next band.
// A sink that keeps the picture as it comes takes libheif's memory over whole, uncopied; any
// other gets the same pixels in bands.
TEST(Heif, DecodesInBandsIntoTheSinksMemoryOrItsOwnAndStops) {
  const Bytes bytes =
      EncodeHeif(50, 300, gradient(50, 300, true), {.Lossless = true, .Alpha = true});
  const picture::PicturePtr whole = decodeOk(bytes);
  ASSERT_TRUE(whole);
  // libheif pads these rows to 16 bytes: the picture is copied out of its memory.
  EXPECT_FALSE(whole->Pixels.get_deleter().Owner);
  const std::vector<std::pair<std::int64_t, std::int64_t>> bands = {
      {0, 128}, {128, 128}, {256, 44}};
  for (bool offer : {false, true}) {
    testsupport::RecordingSink sink;
    sink.OfferPlace = offer;
    ASSERT_EQ(testsupport::DecodeInto(bytes, sink), Status::Ok);
    EXPECT_EQ(sink.Bands, bands);
    EXPECT_EQ(sink.Placed, offer ? 3 : 0);
    EXPECT_EQ(pixelsOf(*sink.Picture), pixelsOf(*whole));
  }
  testsupport::RecordingSink stopping;
  stopping.StopAt = 1;
  EXPECT_EQ(testsupport::DecodeInto(bytes, stopping), Status::Stopped);
  EXPECT_EQ(stopping.Bands.size(), 1u);

  // Rows of 64 pixels need no padding: the picture is libheif's memory, taken over.
  const Bytes unpadded =
      EncodeHeif(64, 48, gradient(64, 48, true), {.Lossless = true, .Alpha = true});
  const picture::PicturePtr taken = decodeOk(unpadded);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->Pixels.get_deleter().Owner);
  testsupport::RecordingSink banded;
  ASSERT_EQ(testsupport::DecodeInto(unpadded, banded), Status::Ok);
  EXPECT_EQ(pixelsOf(*taken), pixelsOf(*banded.Picture));
}

// A sample of each colour: the pixels as stored, and the same pixels shown in sRGB.
Samples swatches() {
  const std::array<std::array<std::uint16_t, 3>, 5> colours{
      {{255, 0, 0}, {0, 255, 0}, {200, 120, 40}, {128, 128, 128}, {30, 160, 220}}};
  Samples s;
  for (int y = 0; y < 8; ++y)
    for (const auto& c : colours)
      for (int x = 0; x < 8; ++x)
        s.insert(s.end(), c.begin(), c.end());
  return s;
}

Bytes shown(const Bytes& bytes) {
  const picture::Decoded r =
      picture::DecodeForView(base::CancelContext(), std::make_shared<const Bytes>(bytes), {});
  EXPECT_FALSE(r.Err) << r.Err.text();
  return r.Image ? pixelsOf(*r.Image) : Bytes{};
}

// An embedded profile reaches Info and the shown colours; so do code points other than sRGB's,
// by the profile they describe. sRGB's code points show the picture as stored.
TEST(Heif, ProfileAndCodePointsReachInfoAndTheShownColours) {
  const Bytes p3 = testsupport::DisplayP3LikeProfile();
  const Bytes prophoto = testsupport::ProPhotoLikeProfile();
  // Settings built in the loop: GCC 12 at -O3 warns falsely on a table of them built by
  // designated initialisers.
  const struct {
    const char* name;
    bool avif;
    const Bytes* icc;               // embedded, if any
    picture::decoders::Cicp codes;  // written as an nclx box when there is no profile
    const Bytes* profile;           // the one the shown colours are converted by; none: as stored
  } cases[] = {
      {"heic icc", false, &prophoto, {2, 2}, &prophoto},
      {"avif icc", true, &p3, {2, 2}, &p3},
      {"heic display p3 codes", false, nullptr, {12, 13}, &p3},
      {"avif display p3 codes", true, nullptr, {12, 13}, &p3},
      {"avif srgb codes", true, nullptr, {1, 13}, nullptr},
  };
  const Samples samples = swatches();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeifSettings settings;
    settings.Avif = c.avif;
    settings.Lossless = true;
    if (c.icc) {
      settings.Icc = *c.icc;
    } else {
      settings.Codes = std::pair{c.codes.Primaries, c.codes.Transfer};
    }
    const Bytes bytes = EncodeHeif(40, 8, samples, settings);
    ASSERT_FALSE(bytes.empty());
    const Info info = probe(bytes);
    EXPECT_EQ(info.ColourProfile, settings.Icc);
    if (settings.Icc.empty()) {
      EXPECT_EQ(info.Colours.Primaries, c.codes.Primaries);
      EXPECT_EQ(info.Colours.Transfer, c.codes.Transfer);
    }
    const picture::PicturePtr stored = decodeOk(bytes);
    ASSERT_TRUE(stored);
    EXPECT_LE(maxDifference(pixelsOf(*stored), asRgba8(samples, false, 8)), 1);
    const Bytes want =
        c.profile ? testsupport::ToSrgb(*c.profile, pixelsOf(*stored)) : pixelsOf(*stored);
    EXPECT_LE(maxDifference(shown(bytes), want), 2);
  }
}

// An HDR picture (PQ, BT.2020) is decoded at 16 bits and tone-mapped into sRGB by the decoder;
// the shown colours are those, not converted again, and a profile beside the code points does
// not describe them.
TEST(Heif, PqPictureIsToneMappedIntoSrgb) {
  constexpr int w = 40, h = 8;
  Samples samples;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        samples.push_back(static_cast<std::uint16_t>(x * 1023 / (w - 1)));
  {
    const Bytes bytes = EncodeHeif(w, h, samples,
                                   {.Lossless = true,
                                    .Bits = 10,
                                    .Icc = testsupport::ProPhotoLikeProfile(),
                                    .Codes = {{9, 16}}});
    ASSERT_FALSE(bytes.empty());
    const Info info = probe(bytes);
    EXPECT_EQ(info.Colours.Transfer, picture::decoders::kTransferPq);
    EXPECT_TRUE(info.ColourProfile.empty());
    // libheif gives the 10-bit codes as they are, in its 16-bit plane; they mean the same
    // light as the full 16-bit range's codes the tone mapper takes.
    int lw = 0, lh = 0;
    const std::vector<std::uint16_t> deep = libheifDecode<std::uint16_t>(bytes, true, lw, lh);
    ASSERT_EQ(deep.size(), std::size_t{w * h * 4});
    EXPECT_EQ(deep[(w - 1) * 4], 1023);
    std::vector<std::uint16_t> full(deep.size(), 65535);
    for (std::size_t i = 0; i < full.size(); ++i)
      if (i % 4 != 3)
        full[i] = static_cast<std::uint16_t>((samples[i / 4 * 3 + i % 4] * 65535u + 511) / 1023);
    Bytes want(deep.size());
    picture::decoders::ToneMapper({9, 16}).Apply(full.data(), want.data(), w * h);
    const picture::PicturePtr pic = decodeOk(bytes);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pixelsOf(*pic), want);
    EXPECT_EQ(shown(bytes), want);
    // The mid-tones are not the 10-bit codes cut to 8 bits, and code 524 of 1023 (about 100
    // nits, half of reference white's light) shows as half of SDR white's: about 188 in sRGB.
    EXPECT_NE(want[(w / 2) * 4], samples[(w / 2) * 3] >> 2);
    EXPECT_NEAR(pixelsOf(*pic)[(w / 2) * 4], 188, 6);
  }
}

// Runs `body` with standard error going to a file, and gives what was written there.
template <typename F>
std::string stderrOf(F&& body) {
  std::fflush(stderr);
  char path[] = "/tmp/lumascope-heif-stderr-XXXXXX";
  const int fd = mkstemp(path);
  const int saved = dup(2);
  dup2(fd, 2);
  body();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  close(fd);
  unlink(path);
  return text;
}

// Files cut short or with their coded data flipped fail with one of Decode's texts, and
// neither libheif nor its codecs print anything on the way: the plug-in's output is the
// protocol.
TEST(Heif, CutShortOrDamagedFilesFailQuietly) {
  for (bool avif : {false, true}) {
    const Bytes whole =
        EncodeHeif(64, 48, gradient(64, 48, true), {.Avif = avif, .Quality = 80, .Alpha = true});
    ASSERT_FALSE(whole.empty());
    std::vector<std::pair<std::string, Bytes>> files;
    for (std::size_t keep : {std::size_t{16}, whole.size() / 4, whole.size() / 2,
                             whole.size() * 9 / 10, whole.size() - 1}) {
      files.emplace_back("cut to " + std::to_string(keep),
                         Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep)));
    }
    // libheif writes the coded data (mdat) after the boxes that describe it.
    for (std::size_t at : {whole.size() * 6 / 10, whole.size() * 8 / 10}) {
      Bytes flipped = whole;
      for (std::size_t i = at; i < at + 16; ++i)
        flipped[i] ^= 0x5A;
      files.emplace_back("flipped at " + std::to_string(at), flipped);
    }
    for (const auto& file : files) {
      const std::string& name = file.first;
      const auto& bytes = file.second;
      SCOPED_TRACE(std::string(avif ? "avif " : "heic ") + name);
      picture::Decoded r;
      const std::string printed = stderrOf([&] {
        r = picture::Decode({}, bytes);
        picture::DecodeForView(base::CancelContext(), std::make_shared<const Bytes>(bytes), {});
      });
      EXPECT_EQ(printed, "");
      if (r.Image) {
        // Flipped bits of lossy coded data may well decode to other pixels.
        EXPECT_TRUE(name.starts_with("flipped"));
        continue;
      }
      EXPECT_TRUE(r.Err == picture::kCouldNotDecode || r.Err == picture::kUnsupportedPicture)
          << r.Err.text();
    }
  }
}

// The offset of the first box of the type in the bytes, found by its name.
std::size_t boxAt(const Bytes& b, const char* type) {
  for (std::size_t i = 4; i + 4 <= b.size(); ++i)
    if (std::memcmp(&b[i], type, 4) == 0) return i - 4;
  return std::string::npos;
}

void putBe32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A picture whose ispe box claims more than 32 megapixels is refused by the probe and by the
// codec's own decode alike, before a pixel is decoded; one side past the limit is refused while
// libheif reads the boxes.
TEST(Heif, SizeBeyondThePixelLimitIsRefusedBeforeDecoding) {
  const Bytes small = EncodeHeif(64, 64, gradient(64, 64, false), {.Quality = 50});
  const std::size_t ispe = boxAt(small, "ispe");
  ASSERT_NE(ispe, std::string::npos);
  const struct {
    std::uint32_t w, h;
    std::string error;
  } cases[] = {
      {8193, 4096, std::string(picture::kTooManyPixels.text())},
      {65536, 65536, std::string(picture::kTooManyPixels.text())},
      {1u << 31, 1, std::string(picture::kUnsupportedPicture.text())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Bytes b = small;
    // Box header, version and flags, then width and height.
    putBe32(b, ispe + 12, c.w);
    putBe32(b, ispe + 16, c.h);
    EXPECT_EQ(picture::Decode({}, b).Err.text(), c.error);
    const picture::decoders::Codec* codec = picture::decoders::FindCodec(b);
    ASSERT_TRUE(codec);
    testsupport::RecordingSink sink;
    const Status st = picture::decoders::DecodeRows(*codec, b, 1, sink);
    EXPECT_TRUE(st == Status::TooManyPixels || st == Status::Damaged);
    EXPECT_EQ(sink.Starts, 0);
  }
}

// The ftyp box names the format; the file's name never does.
TEST(Heif, SniffedByTheBrandsOfTheFtypBox) {
  auto ftyp = [](std::uint32_t size, const char* major, std::vector<const char*> compatible) {
    Bytes b(4);
    putBe32(b, 0, size);
    b.insert(b.end(), {'f', 't', 'y', 'p'});
    b.insert(b.end(), major, major + 4);
    b.insert(b.end(), 4, 0);
    for (const char* c : compatible)
      b.insert(b.end(), c, c + 4);
    b.resize(std::max<std::size_t>(b.size(), 64), 0);
    return b;
  };
  const struct {
    const char* name;
    Bytes bytes;
    bool heif;
  } cases[] = {
      {"major heic", ftyp(24, "heic", {"mif1", "heic"}), true},
      {"major avif", ftyp(32, "avif", {"avif", "mif1", "miaf", "MA1B"}), true},
      {"avis sequence", ftyp(20, "avis", {"msf1"}), true},
      {"compatible mif1 only", ftyp(24, "miaf", {"isom", "mif1"}), true},
      {"brand past the box", ftyp(20, "isom", {"mp41", "heic"}), false},
      {"mp4 video", ftyp(24, "isom", {"isom", "mp41"}), false},
      {"box too small", ftyp(12, "heic", {}), false},
      {"box too large", ftyp(8192, "heic", {"mif1"}), false},
      {"no ftyp", Bytes{0, 0, 0, 24, 'm', 'o', 'o', 'v', 'h', 'e', 'i', 'c', 0, 0, 0, 0}, false},
      {"cut before the brand", Bytes{0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e'}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const picture::decoders::Codec* codec = picture::decoders::FindCodec(c.bytes);
    EXPECT_EQ(codec && std::string(codec->Name) == "heif", c.heif);
  }
}

// An AVIF is told from a HEIC by its major brand alone, read as far as the bytes go: a HEIC
// listing avif among its compatible brands is a HEIC.
TEST(Heif, TheMajorBrandAloneTellsAnAvifFromAHeic) {
  auto ftyp = [](const char* major, std::vector<const char*> compatible) {
    Bytes b(4);
    putBe32(b, 0, static_cast<std::uint32_t>(16 + 4 * compatible.size()));
    b.insert(b.end(), {'f', 't', 'y', 'p'});
    b.insert(b.end(), major, major + 4);
    b.insert(b.end(), 4, 0);
    for (const char* c : compatible)
      b.insert(b.end(), c, c + 4);
    return b;
  };
  const struct {
    const char* name;
    Bytes bytes;
    const char* mime;
  } cases[] = {
      {"major avif", ftyp("avif", {"avif", "mif1", "miaf"}), "image/avif"},
      {"major avis", ftyp("avis", {"msf1"}), "image/avif"},
      {"major heic", ftyp("heic", {"mif1", "heic"}), "image/heic"},
      {"major heic listing avif", ftyp("heic", {"mif1", "avif"}), "image/heic"},
      {"major mif1 listing avif", ftyp("mif1", {"avif", "miaf"}), "image/heic"},
      {"cut inside the box after the brand",
       Bytes{0, 0, 0, 32, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f', 0, 0, 0, 0}, "image/avif"},
      {"avif in a box other than ftyp",
       Bytes{0, 0, 0, 16, 'm', 'o', 'o', 'v', 'a', 'v', 'i', 'f', 0, 0, 0, 0}, ""},
      {"written as AVIF", EncodeHeif(8, 8, gradient(8, 8, false), {.Avif = true}), "image/avif"},
      {"written as HEIC", EncodeHeif(8, 8, gradient(8, 8, false), {}), "image/heic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(picture::MimeTypeOf(c.bytes), c.mime);
    EXPECT_EQ(picture::decoders::isobmff::AvifBrand(c.bytes),
              std::string_view(c.mime) == "image/avif");
  }
}

// An image sequence (avis) is told as animated; libheif reads its still primary image, which is
// the one decoded.
TEST(Heif, SequenceBrandIsAnimatedAndItsPrimaryImageDecodes) {
  Bytes b = EncodeHeif(16, 8, gradient(16, 8, false), {.Avif = true, .Lossless = true});
  const std::size_t ftypSize = std::size_t{b[2]} << 8 | b[3];
  bool replaced = false;
  for (std::size_t at = 16; at + 4 <= ftypSize && !replaced; at += 4) {
    if (std::memcmp(&b[at], "miaf", 4) == 0) {
      std::memcpy(&b[at], "avis", 4);
      replaced = true;
    }
  }
  ASSERT_TRUE(replaced);
  const Info info = probe(b);
  EXPECT_TRUE(info.Animated);
  EXPECT_EQ(info.Frames, 1);
  const picture::PicturePtr pic = decodeOk(b);
  ASSERT_TRUE(pic);
  EXPECT_LE(maxDifference(pixelsOf(*pic), asRgba8(gradient(16, 8, false), false, 8)), 1);
}

// A picture held as its rows of RGBA, turned, mirrored and cropped pixel by pixel as the boxes
// say: the shown picture the decode is checked against.
struct Shown {
  int w = 0, h = 0;
  Bytes px;
  const std::uint8_t* at(int x, int y) const {
    return &px[static_cast<std::size_t>(y * w + x) * 4];
  }
};

Shown rearranged(const Shown& in, int w, int h,
                 const std::function<std::pair<int, int>(int, int)>& from) {
  Shown out{w, h, Bytes(static_cast<std::size_t>(w * h) * 4)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const auto [sx, sy] = from(x, y);
      std::memcpy(&out.px[static_cast<std::size_t>(y * w + x) * 4], in.at(sx, sy), 4);
    }
  return out;
}

// A quarter turn anticlockwise, as irot counts them.
Shown quarterTurn(const Shown& in) {
  return rearranged(in, in.h, in.w, [&](int x, int y) { return std::pair{in.w - 1 - y, x}; });
}
// imir: axis 0 exchanges top and bottom, axis 1 left and right.
Shown mirrored(const Shown& in, int axis) {
  return rearranged(in, in.w, in.h, [&](int x, int y) {
    return axis == 1 ? std::pair{in.w - 1 - x, y} : std::pair{x, in.h - 1 - y};
  });
}
// clap of cw × ch, its centre (dx2 / 2, dy2 / 2) from the picture's: whole pixels in these cases.
Shown cropped(const Shown& in, int cw, int ch, int dx2, int dy2) {
  const int left = (in.w - cw + dx2) / 2, top = (in.h - ch + dy2) / 2;
  return rearranged(in, cw, ch, [&](int x, int y) { return std::pair{x + left, y + top}; });
}

// libheif's decode of the coded image, none of its transforms applied.
Shown coded(const Bytes& bytes) {
  heif_context* ctx = heif_context_alloc();
  heif_context_read_from_memory_without_copy(ctx, bytes.data(), bytes.size(), nullptr);
  heif_image_handle* handle = nullptr;
  heif_context_get_primary_image_handle(ctx, &handle);
  heif_decoding_options* options = heif_decoding_options_alloc();
  options->ignore_transformations = 1;
  heif_image* img = nullptr;
  Shown out;
  if (handle &&
      heif_decode_image(handle, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, options)
              .code == heif_error_Ok) {
    out.w = heif_image_get_width(img, heif_channel_interleaved);
    out.h = heif_image_get_height(img, heif_channel_interleaved);
    int stride = 0;
    const std::uint8_t* p = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
    for (int y = 0; y < out.h; ++y)
      out.px.insert(out.px.end(), p + y * stride, p + y * stride + out.w * 4);
    heif_image_release(img);
  }
  heif_decoding_options_free(options);
  heif_image_handle_release(handle);
  heif_context_free(ctx);
  return out;
}

struct Transform {
  const char* name;
  std::vector<Bytes> boxes;
  std::function<Shown(const Shown&)> apply;
};

// AVIF as other writers make it: the coded size in the ispe, and the transforms listed after
// it, or before it (which libheif 1.15 takes for a size already turned). Every combination shows
// upright, at its size, with the pixels of the coded image it shows.
TEST(Heif, AvifTurnedMirroredAndCroppedShowsUpright) {
  namespace hb = testsupport::heifboxes;
  const std::vector<Transform> transforms = {
      {"quarter turn", {hb::irot(1)}, quarterTurn},
      {"three quarters",
       {hb::irot(3)},
       [](const Shown& s) { return quarterTurn(quarterTurn(quarterTurn(s))); }},
      {"half turn", {hb::irot(2)}, [](const Shown& s) { return quarterTurn(quarterTurn(s)); }},
      {"crop", {hb::clap(40, 60, 6, -4)}, [](const Shown& s) { return cropped(s, 40, 60, 6, -4); }},
      {"mirror, turn",
       {hb::imir(1), hb::irot(1)},
       [](const Shown& s) { return quarterTurn(mirrored(s, 1)); }},
      {"turn, mirror",
       {hb::irot(1), hb::imir(0)},
       [](const Shown& s) { return mirrored(quarterTurn(s), 0); }},
      {"crop, turn, mirror",
       {hb::clap(40, 60, 6, -4), hb::irot(3), hb::imir(1)},
       [](const Shown& s) {
         return mirrored(quarterTurn(quarterTurn(quarterTurn(cropped(s, 40, 60, 6, -4)))), 1);
       }},
  };
  constexpr int w = 70, h = 100;
  const Bytes plain = EncodeHeif(w, h, gradient(w, h, false), {.Avif = true});
  ASSERT_FALSE(plain.empty());
  const Shown stored = coded(plain);
  ASSERT_EQ(stored.w, w);
  for (const Transform& t : transforms) {
    for (bool first : {false, true}) {
      SCOPED_TRACE(std::string(t.name) + (first ? ", before the size" : ", after the size"));
      const Bytes bytes = hb::withProperties(plain, t.boxes, first);
      const Shown want = t.apply(stored);
      const Info info = probe(bytes);
      EXPECT_EQ(info.Width, want.w);
      EXPECT_EQ(info.Height, want.h);
      const picture::PicturePtr pic = decodeOk(bytes);
      ASSERT_TRUE(pic);
      ASSERT_EQ(pic->Width, want.w);
      ASSERT_EQ(pic->Height, want.h);
      EXPECT_EQ(pixelsOf(*pic), want.px);
    }
  }
}

// The size of the collection's turned pictures, 722 × 1024 shown from 1024 × 722 coded.
TEST(Heif, LargeAvifTurnedBeforeItsSizeShowsUpright) {
  namespace hb = testsupport::heifboxes;
  const Bytes plain = EncodeHeif(1024, 722, gradient(1024, 722, false), {.Avif = true});
  ASSERT_FALSE(plain.empty());
  const Bytes bytes = hb::withProperties(plain, {hb::irot(3)}, true);
  const Shown want = quarterTurn(quarterTurn(quarterTurn(coded(plain))));
  const picture::PicturePtr pic = decodeOk(bytes);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->Width, 722);
  EXPECT_EQ(pic->Height, 1024);
  EXPECT_EQ(pixelsOf(*pic), want.px);
}

// A monochrome AVIF of `bits` bits from grey levels 0 to 255, stored in limited range (16 to 235
// at 8 bits) as its nclx box says.
Bytes greyFile(bool avif, int w, int h, int bits, const std::vector<int>& levels) {
  using namespace testsupport::heifdetail;
  heif_image* raw = nullptr;
  if (heif_image_create(w, h, heif_colorspace_monochrome, heif_chroma_monochrome, &raw).code !=
      heif_error_Ok)
    return {};
  const std::unique_ptr<heif_image, Img> image(raw);
  heif_image_add_plane(image.get(), heif_channel_Y, w, h, bits);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_Y, &stride);
  const int scale = 1 << (bits - 8);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int v = (16 + (levels[static_cast<std::size_t>(x)] * 219 + 127) / 255) * scale;
      if (bits == 8)
        plane[y * stride + x] = static_cast<std::uint8_t>(v);
      else
        reinterpret_cast<std::uint16_t*>(plane + y * stride)[x] = static_cast<std::uint16_t>(v);
    }
  const std::unique_ptr<heif_color_profile_nclx, Nclx> nclx(heif_nclx_color_profile_alloc());
  nclx->matrix_coefficients = heif_matrix_coefficients_ITU_R_BT_601_6;
  nclx->full_range_flag = 0;
  heif_image_set_nclx_color_profile(image.get(), nclx.get());
  const std::unique_ptr<heif_context, Ctx> ctx(heif_context_alloc());
  heif_encoder* rawEncoder = nullptr;
  if (heif_context_get_encoder_for_format(
          ctx.get(), avif ? heif_compression_AV1 : heif_compression_HEVC, &rawEncoder)
          .code != heif_error_Ok)
    return {};
  const std::unique_ptr<heif_encoder, Enc> encoder(rawEncoder);
  heif_encoder_set_lossy_quality(encoder.get(), 100);
  if (avif) heif_encoder_set_parameter(encoder.get(), "speed", "8");
  const std::unique_ptr<heif_encoding_options, Opt> options(heif_encoding_options_alloc());
  options->output_nclx_profile = nclx.get();
  options->macOS_compatibility_workaround_no_nclx_profile = 0;
  const heif_error e =
      heif_context_encode_image(ctx.get(), image.get(), encoder.get(), options.get(), nullptr);
  if (e.code != heif_error_Ok) {
    ADD_FAILURE() << e.message;
    return {};
  }
  Bytes out;
  heif_writer writer{1, append};
  if (heif_context_write(ctx.get(), &writer, &out).code != heif_error_Ok) return {};
  return out;
}

TEST(Heif, GreyAvifInLimitedRangeShowsFromBlackToWhite) {
  std::vector<int> ramp(256);
  for (int i = 0; i < 256; ++i)
    ramp[static_cast<std::size_t>(i)] = i;
  // libheif 1.15 drives aom to encode monochrome at 8 bits only: its deeper greys fail to encode.
  for (int bits : {8}) {
    SCOPED_TRACE(bits);
    const bool avif = true;
    const Bytes bytes = greyFile(avif, 256, 9, bits, ramp);
    ASSERT_FALSE(bytes.empty());
    const picture::PicturePtr pic = decodeOk(bytes);
    ASSERT_TRUE(pic);
    ASSERT_EQ(pic->Width, 256);
    int worst = 0;
    for (std::int64_t y = 0; y < pic->Height; ++y)
      for (int x = 0; x < 256; ++x) {
        const std::uint8_t* p = pic->Row(y) + x * 4;
        for (int c = 0; c < 3; ++c)
          worst = std::max(worst, std::abs(p[c] - x));
        EXPECT_EQ(p[3], 255);
      }
    EXPECT_LE(worst, 2);
  }
}

// A sequence with no still image, as AVIF sequences and HEIF files of a track alone come: its
// first frame shows, with its colours and alpha, as the still image it was made from.
TEST(Heif, TrackOnlyFileShowsItsFirstFrame) {
  namespace hb = testsupport::heifboxes;
  // libheif writes a HEIC whose size x265's blocks do not fill as a grid of one tile: 64 × 64
  // is a single image.
  const struct {
    const char* name;
    int w, h;
    HeifSettings settings;
    const char* brand;
    std::uint64_t colour, alpha, colr;
  } cases[] = {
      {"avis", 50, 30, {.Avif = true, .Lossless = true, .Alpha = true}, "avis", 1, 2, 1},
      {"avis opaque", 50, 30, {.Avif = true, .Quality = 80}, "avis", 1, 0, 1},
      {"msf1 hevc", 64, 64, {.Lossless = true, .Alpha = true}, "hevc", 1, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes still = EncodeHeif(c.w, c.h, gradient(c.w, c.h, c.settings.Alpha), c.settings);
    ASSERT_FALSE(still.empty());
    const Bytes sequence = hb::asTrackOnly(still, c.brand, c.colour, c.alpha, c.colr);
    const Info info = probe(sequence);
    EXPECT_EQ(info.Width, c.w);
    EXPECT_EQ(info.Height, c.h);
    EXPECT_TRUE(info.Animated);
    const picture::PicturePtr pic = decodeOk(sequence);
    ASSERT_TRUE(pic);
    int lw = 0, lh = 0;
    const Bytes want = libheifDecode<std::uint8_t>(still, false, lw, lh);
    EXPECT_EQ(pixelsOf(*pic), want);
    if (c.settings.Alpha) {
      EXPECT_NE(want[3], 255);
    }
  }
}

}  // namespace
