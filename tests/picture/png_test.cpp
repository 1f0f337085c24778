// The PNG decode of pictures in memory, inflated whole and unfiltered on SIMD, against libspng's
// decode row by row: the same status, the same bands and the same pixels, on PngSuite, on every
// kind of sample layout, and on damaged, cut-short and stopped decodes.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "picture/decoders/codecs.h"
#include "picture/decoders/unfilter.h"
#include "recording_sink.h"
#include "support/photo.h"
#include "support/picture_bytes.h"

namespace {

namespace fs = std::filesystem;
using picture::decoders::Status;
using testsupport::Bytes;

Bytes randomBytes(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& v : b)
    v = static_cast<std::uint8_t>(rng());
  return b;
}

TEST(Unfilter, SimdGivesThePlainResult) {
  std::mt19937 rng(24);
  for (int bpp = 1; bpp <= 8; ++bpp) {
    for (std::uint8_t type = 0; type <= 4; ++type) {
      for (std::size_t size :
           {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{7},
            std::size_t{16}, std::size_t{33}, std::size_t(bpp) * 5, std::size_t(bpp) * 64,
            std::size_t(bpp) * 301}) {
        if (size < static_cast<std::size_t>(bpp)) continue;
        SCOPED_TRACE(testing::Message()
                     << "bpp " << bpp << " type " << int(type) << " size " << size);
        // One byte more than the row, which a 3-byte pixel's load reads.
        const Bytes prior = randomBytes(rng, size + 1);
        Bytes simd = randomBytes(rng, size + 1);
        Bytes plain = simd;
        picture::decoders::Unfilter(type, simd.data(), prior.data(), size, bpp);
        picture::decoders::UnfilterPlain(type, plain.data(), prior.data(), size, bpp);
        EXPECT_EQ(simd, plain);
      }
    }
  }
}

TEST(Unfilter, RgbToRgbaOpaque) {
  std::mt19937 rng(7);
  for (std::size_t width = 0; width < 40; ++width) {
    const Bytes rgb = randomBytes(rng, width * 3);
    Bytes rgba(width * 4);
    picture::decoders::RgbToRgba(rgb.data(), rgba.data(), width);
    for (std::size_t x = 0; x < width; ++x) {
      ASSERT_EQ(rgba[x * 4], rgb[x * 3]);
      ASSERT_EQ(rgba[x * 4 + 1], rgb[x * 3 + 1]);
      ASSERT_EQ(rgba[x * 4 + 2], rgb[x * 3 + 2]);
      ASSERT_EQ(rgba[x * 4 + 3], 255);
    }
  }
}

struct Run {
  Status status;
  testsupport::RecordingSink sink;
};

// Decodes the bytes both ways and expects the same of each.
void expectSameDecode(const Bytes& png, bool offerPlace = false, int stopAt = 0) {
  testsupport::RecordingSink whole;
  testsupport::RecordingSink rowByRow;
  whole.OfferPlace = rowByRow.OfferPlace = offerPlace;
  whole.StopAt = rowByRow.StopAt = stopAt;
  const Status a = picture::decoders::DecodePng(png, whole);
  const Status b = picture::decoders::DecodePngRowByRow(png, rowByRow);
  ASSERT_EQ(static_cast<int>(a), static_cast<int>(b));
  ASSERT_EQ(whole.Starts, rowByRow.Starts);
  ASSERT_EQ(whole.Bands, rowByRow.Bands);
  ASSERT_EQ(whole.Picture == nullptr, rowByRow.Picture == nullptr);
  if (!whole.Picture) return;
  ASSERT_EQ(whole.Picture->Width, rowByRow.Picture->Width);
  ASSERT_EQ(whole.Picture->Height, rowByRow.Picture->Height);
  // Rows no band wrote keep the sink's pattern in both.
  ASSERT_EQ(0, std::memcmp(whole.Picture->Pixels.get(), rowByRow.Picture->Pixels.get(),
                           whole.Picture->ByteSize()));
}

Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(PngInflatedWhole, PngSuiteAsRowByRow) {
  const fs::path dir = fs::path(LUMASCOPE_TESTDATA) / "pngsuite";
  if (!fs::exists(dir)) GTEST_SKIP() << "no PngSuite at " << dir;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".png") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++files;
    const Bytes png = readFile(entry.path());
    expectSameDecode(png);
    expectSameDecode(png, true);
  }
  EXPECT_EQ(files, 175);
}

// A PNG of the header, chunks before the pixel data and the filtered rows (each led by its
// filter type), compressed by zlib and split into IDAT chunks of `chunk` bytes.
Bytes filteredPng(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t colour,
                  const Bytes& filtered, const std::vector<std::pair<const char*, Bytes>>& extra,
                  std::size_t chunk = 1 << 20) {
  Bytes out = testsupport::pngSignature();
  testsupport::pngChunk(out, "IHDR", testsupport::pngIhdr(w, h, depth, colour));
  for (const auto& [type, data] : extra)
    testsupport::pngChunk(out, type, data);
  uLongf size = compressBound(static_cast<uLong>(filtered.size()));
  Bytes z(size);
  EXPECT_EQ(compress2(z.data(), &size, filtered.data(), static_cast<uLong>(filtered.size()), 6),
            Z_OK);
  z.resize(size);
  for (std::size_t at = 0; at < z.size(); at += chunk) {
    const std::size_t n = std::min(chunk, z.size() - at);
    testsupport::pngChunk(out, "IDAT",
                          Bytes(z.begin() + static_cast<std::ptrdiff_t>(at),
                                z.begin() + static_cast<std::ptrdiff_t>(at + n)));
  }
  testsupport::pngChunk(out, "IEND", {});
  return out;
}

// Random samples behind random filter types.
Bytes randomRows(std::mt19937& rng, std::size_t rowBytes, std::uint32_t h) {
  Bytes raw;
  for (std::uint32_t y = 0; y < h; ++y) {
    raw.push_back(static_cast<std::uint8_t>(rng() % 5));
    const Bytes row = randomBytes(rng, rowBytes);
    raw.insert(raw.end(), row.begin(), row.end());
  }
  return raw;
}

TEST(PngInflatedWhole, EveryLayoutAsRowByRow) {
  std::mt19937 rng(11);
  struct Layout {
    std::uint8_t colour;
    int channels;
  };
  for (const Layout l : {Layout{0, 1}, Layout{2, 3}, Layout{3, 1}, Layout{4, 2}, Layout{6, 4}}) {
    for (std::uint8_t depth : {8, 16}) {
      if (l.colour == 3 && depth == 16) continue;
      for (bool keyed : {false, true}) {
        if (keyed && (l.colour == 4 || l.colour == 6)) continue;
        SCOPED_TRACE(testing::Message()
                     << "colour " << int(l.colour) << " depth " << int(depth) << " tRNS " << keyed);
        const std::uint32_t w = 37;
        const std::uint32_t h = 300;
        const std::size_t rowBytes = w * static_cast<std::size_t>(l.channels) * (depth / 8);
        Bytes raw = randomRows(rng, rowBytes, h);
        std::vector<std::pair<const char*, Bytes>> extra;
        if (l.colour == 3) {
          // 100 entries: the indexes past them are black.
          extra.emplace_back("PLTE", randomBytes(rng, 300));
        }
        if (keyed) {
          Bytes trns;
          if (l.colour == 3) trns = randomBytes(rng, 60);
          if (l.colour == 0 || l.colour == 2) {
            // Keyed on the first pixel's samples after unfiltering: a filter type of 0 keeps
            // them as stored, so the key matches at least there.
            raw[0] = 0;
            const std::size_t n = static_cast<std::size_t>(l.channels);
            for (std::size_t c = 0; c < n; ++c) {
              if (depth == 16) {
                trns.insert(trns.end(), {raw[1 + c * 2], raw[2 + c * 2]});
              } else {
                trns.insert(trns.end(), {0, raw[1 + c]});
              }
            }
          }
          extra.emplace_back("tRNS", trns);
        }
        expectSameDecode(filteredPng(w, h, depth, l.colour, raw, extra));
        expectSameDecode(filteredPng(w, h, depth, l.colour, raw, extra, 1000), true);
      }
    }
  }
}

// A photo-like picture as filters leave it: an RGB one and an RGBA one.
Bytes photoRows(std::uint32_t w, std::uint32_t h, bool alpha) {
  const testsupport::RgbPixels px =
      testsupport::PhotoPixels(static_cast<int>(w), static_cast<int>(h), {});
  Bytes raw;
  const std::size_t bpp = alpha ? 4 : 3;
  Bytes prior(w * bpp, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    Bytes row;
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t at = (std::size_t{y} * w + x) * 3;
      row.insert(row.end(), {px.Rgb[at], px.Rgb[at + 1], px.Rgb[at + 2]});
      if (alpha) row.push_back(static_cast<std::uint8_t>(x + y));
    }
    // Filter type by row: sub, up, average, Paeth and none in turn.
    const std::uint8_t type = static_cast<std::uint8_t>((y + 1) % 5);
    raw.push_back(type);
    for (std::size_t i = 0; i < row.size(); ++i) {
      const int a = i >= bpp ? row[i - bpp] : 0;
      const int b = prior[i];
      const int c = i >= bpp ? prior[i - bpp] : 0;
      int pred = 0;
      if (type == 1) pred = a;
      if (type == 2) pred = b;
      if (type == 3) pred = (a + b) / 2;
      if (type == 4) {
        const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      raw.push_back(static_cast<std::uint8_t>(row[i] - pred));
    }
    prior = row;
  }
  return raw;
}

TEST(PngInflatedWhole, PhotoUnfiltersToItsPixels) {
  const testsupport::RgbPixels px = testsupport::PhotoPixels(61, 300, {});
  const Bytes png = filteredPng(61, 300, 8, 2, photoRows(61, 300, false), {});
  testsupport::RecordingSink sink;
  ASSERT_EQ(picture::decoders::DecodePng(png, sink), Status::Ok);
  for (std::size_t i = 0; i < std::size_t{61} * 300; ++i) {
    ASSERT_EQ(sink.Picture->Pixels[i * 4], px.Rgb[i * 3]) << i;
    ASSERT_EQ(sink.Picture->Pixels[i * 4 + 1], px.Rgb[i * 3 + 1]) << i;
    ASSERT_EQ(sink.Picture->Pixels[i * 4 + 2], px.Rgb[i * 3 + 2]) << i;
    ASSERT_EQ(sink.Picture->Pixels[i * 4 + 3], 255) << i;
  }
  expectSameDecode(filteredPng(61, 300, 8, 6, photoRows(61, 300, true), {}));
}

// Damage anywhere gives what libspng gives row by row: the rows above it, the same status.
TEST(PngInflatedWhole, DamageAsRowByRow) {
  const std::uint32_t w = 50;
  const std::uint32_t h = 400;
  const Bytes raw = photoRows(w, h, false);
  const Bytes png = filteredPng(w, h, 8, 2, raw, {}, 4096);
  // Cut short anywhere.
  for (std::size_t n = 0; n < png.size(); n += 331) {
    SCOPED_TRACE(n);
    expectSameDecode(Bytes(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(n)));
  }
  // A byte changed in the pixel data, its chunk's CRC left wrong or made right.
  const std::size_t firstData = 8 + 25 + 8;
  for (std::size_t at = firstData + 2; at < firstData + 4000; at += 397) {
    SCOPED_TRACE(at);
    Bytes bad = png;
    bad[at] ^= 0x5A;
    expectSameDecode(bad);
    const std::uint32_t crc =
        testsupport::crc32(std::span<const std::uint8_t>(bad).subspan(firstData - 4, 4096 + 4));
    const std::size_t crcAt = firstData + 4096;
    bad[crcAt] = static_cast<std::uint8_t>(crc >> 24);
    bad[crcAt + 1] = static_cast<std::uint8_t>(crc >> 16);
    bad[crcAt + 2] = static_cast<std::uint8_t>(crc >> 8);
    bad[crcAt + 3] = static_cast<std::uint8_t>(crc);
    expectSameDecode(bad);
  }
  // A filter type past Paeth part way down: the rows above it are shown.
  Bytes badFilter = raw;
  badFilter[(1 + w * 3) * 200] = 7;
  {
    testsupport::RecordingSink sink;
    EXPECT_EQ(picture::decoders::DecodePng(filteredPng(w, h, 8, 2, badFilter, {}), sink),
              Status::Damaged);
    EXPECT_FALSE(sink.Bands.empty());
  }
  expectSameDecode(filteredPng(w, h, 8, 2, badFilter, {}));
  // More data than the rows hold, and data that ends a row early.
  Bytes longer = raw;
  longer.insert(longer.end(), raw.begin(), raw.begin() + 500);
  expectSameDecode(filteredPng(w, h, 8, 2, longer, {}));
  expectSameDecode(filteredPng(w, h, 8, 2, Bytes(raw.begin(), raw.end() - 10), {}));
}

TEST(PngInflatedWhole, StopsBetweenBandsAsRowByRow) {
  const Bytes png = filteredPng(20, 1000, 8, 2, photoRows(20, 1000, false), {});
  testsupport::RecordingSink sink;
  sink.StopAt = 2;
  EXPECT_EQ(picture::decoders::DecodePng(png, sink), Status::Stopped);
  EXPECT_EQ(sink.Bands.size(), 2u);
  expectSameDecode(png, true, 2);
}

}  // namespace
