// Colour metadata read by the probes, and the colours of tagged pictures as the view shows them.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/colour_profiles.h"
#include "support/picture_bytes.h"
#include "viewer/content.h"
#include "viewer/decoders/decoder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::IccChunk;
using viewer::decoders::Info;
using viewer::decoders::Status;

Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Info probe(const Bytes& bytes) {
  Info info;
  const viewer::decoders::Codec* codec = viewer::decoders::FindCodec(bytes);
  EXPECT_TRUE(codec);
  if (codec) {
    EXPECT_EQ(codec->Probe(bytes, info), Status::Ok);
  }
  return info;
}

// Pictures written by ImageMagick with profiles made by lcms2, in a directory of their own.
class Tagged : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/lumascope-colour-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // `args` written to `file` with the profile attached (ImageMagick attaches a profile to a
  // picture that has none without touching its pixels).
  static Bytes write(const std::string& args, const Bytes& profile, const std::string& file) {
    const fs::path icc = dir_ / (file + ".icc");
    writeFile(icc, profile);
    const fs::path out = dir_ / file;
    std::string cmd = "convert ";
    cmd += args;
    cmd += " -profile '";
    cmd += icc.string();
    cmd += "' '";
    cmd += out.string();
    cmd += "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return readFile(out);
  }

  static Bytes plain(const std::string& args, const std::string& file) {
    const fs::path out = dir_ / file;
    std::string cmd = "convert ";
    cmd += args;
    cmd += " '";
    cmd += out.string();
    cmd += "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return readFile(out);
  }

  static inline fs::path dir_;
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

}  // namespace
