/*
 * Builds BMP files in memory from field values, runs them through the decoder under test and
 * compares the resulting RGBA pixels with expectations written by hand. Bmp::build() lays out the
 * bytes, Decoded() decodes them into a recording sink, and PixelsOf() and Show() turn the picture
 * into text that a failed comparison can print. The table from Cases() serves twice: once for
 * exact decoding, once cut at every length to test truncation. Further tests cover RLE streams,
 * files that must be refused and sizes reported by the probe. The closing fixture instead takes
 * its files and its expected pixels from ImageMagick, and skips where that is not installed.
 */
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "picture/decoders/bmp.h"
#include "recording_sink.h"
#include "support/pictures.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using picture::decoders::Status;
using Rgba = std::array<std::uint8_t, 4>;
using Pixels = std::vector<Rgba>;

// The BMP decoded through a sink that records it: the picture when the decode succeeded and
// handed every row over once, top down; nullptr when it failed.
std::unique_ptr<picture::Picture> Decoded(std::span<const std::uint8_t> bytes) {
  testsupport::RecordingSink sink;
  if (picture::decoders::DecodeBmp(bytes, sink) != Status::Ok) return nullptr;
  // Checked only after a successful decode. It is an EXPECT because gtest's ASSERT macros need a
  // function returning void; a failure here is recorded and the picture still goes back to the
  // caller.
  EXPECT_TRUE(sink.CoveredOnce());
  return std::move(sink.Picture);
}

constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kGreen{0, 255, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};
constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kBlack{0, 0, 0, 255};
constexpr Rgba kNone{0, 0, 0, 0};  // what an RLE stream leaves unwritten

// Header sizes in bytes, written as the first field of the header itself. build() decides from
// them how wide the size fields are and where the masks go.
constexpr std::uint32_t kCore = 12, kInfo = 40, kV2 = 52, kV3 = 56, kV4 = 108, kV5 = 124;
constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6;

// Overwrites two bytes in place, low byte first, so 0x1234 is stored as 34 12. The vector must
// already reach at + 2; add16 and add32 grow it before they write.
void put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8 & 0xFF;
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
void add16(Bytes& b, std::uint32_t v) {
  b.resize(b.size() + 2);
  put16(b, b.size() - 2, v);
}
void add32(Bytes& b, std::uint32_t v) {
  b.resize(b.size() + 4);
  put32(b, b.size() - 4, v);
}

// A BMP file put together field by field; the defaults make a valid file.
struct Bmp {
  // The tests fill this struct with designated initializers, which C++ accepts only in declaration
  // order, so moving a member breaks the cases below.
  std::uint32_t headerSize = kInfo;
  std::int32_t width = 3;
  // A negative height stores the rows top down; the cases with -2 expect the first stored row at
  // the top.
  std::int32_t height = 2;
  std::uint16_t bitCount = 24;
  std::uint32_t compression = kRgb;
  // Written as given, not taken from palette.size(), so that a case can claim a count that differs
  // from the entries really stored.
  std::uint32_t colorsUsed = 0;
  std::vector<std::uint32_t> masks = {};  // after a 40-byte header, else inside the header
  std::vector<Rgba> palette = {};         // written as B, G, R (and a zero byte unless core)
  Bytes pixels = {};                      // the pixel data as stored
  // When unset, build() points just past the header, masks and palette; a value here is written
  // unchecked, even one inside the header.
  std::optional<std::uint32_t> pixelOffset = {};

  Bytes build() const {
    // Collects everything from the header to the palette. The 14-byte file header is made
    // afterwards because its size and offset fields depend on how long this part became.
    Bytes h;
    add32(h, headerSize);
    // The 12-byte header has 16-bit dimensions and no compression or colour count, so those two
    // members have no effect with it.
    if (headerSize == kCore) {
      add16(h, static_cast<std::uint32_t>(width));
      add16(h, static_cast<std::uint32_t>(height));
      add16(h, 1);
      add16(h, bitCount);
    } else {
      add32(h, static_cast<std::uint32_t>(width));
      add32(h, static_cast<std::uint32_t>(height));
      add16(h, 1);
      add16(h, bitCount);
      add32(h, compression);
      add32(h, static_cast<std::uint32_t>(pixels.size()));
      add32(h, 2835);
      add32(h, 2835);
      add32(h, colorsUsed);
      add32(h, 0);
      // The fields so far come to exactly 40 bytes, so this changes nothing for kInfo. Longer
      // headers are filled up with zeros, which is what masks and other fields hold unless set
      // below.
      h.resize(headerSize, 0);
      // Masks inside the header start at byte 40, and those that would not fit are dropped: 52
      // bytes take three (40 + 8 + 4 = 52), while a fourth needs 56.
      if (headerSize > kInfo)
        for (std::size_t i = 0; i < masks.size() && 40 + 4 * i + 4 <= headerSize; ++i)
          put32(h, 40 + 4 * i, masks[i]);
      // After a 40-byte header the masks come before the palette and count towards the pixel
      // offset: three masks put the pixels at 14 + 40 + 12 = 66.
      if (headerSize == kInfo)
        for (std::uint32_t m : masks)
          add32(h, m);
    }
    for (const Rgba& c : palette) {
      h.insert(h.end(), {c[2], c[1], c[0]});
      if (headerSize != kCore) h.push_back(0);
    }
    Bytes f = {'B', 'M'};
    // With a 40-byte header and four palette entries this gives 14 + 40 + 16 = 70.
    const std::uint32_t offset = pixelOffset.value_or(static_cast<std::uint32_t>(14 + h.size()));
    add32(f, static_cast<std::uint32_t>(14 + h.size() + pixels.size()));
    add32(f, 0);
    add32(f, offset);
    f.insert(f.end(), h.begin(), h.end());
    f.insert(f.end(), pixels.begin(), pixels.end());
    return f;
  }
};

// Rows as stored, each padded to a multiple of four bytes.
Bytes Rows(std::initializer_list<Bytes> rows) {
  Bytes out;
  for (const Bytes& r : rows) {
    out.insert(out.end(), r.begin(), r.end());
    // Rounding the total length pads each single row, because all earlier rows already end on a
    // multiple of four. Nine bytes become 12, one becomes 4, and a row of 8 gets nothing.
    out.resize((out.size() + 3) / 4 * 4, 0);
  }
  return out;
}

// Little-endian pixel values without row padding; three 16-bit pixels make 6 bytes, which Rows()
// then extends to 8.
Bytes Le16s(std::initializer_list<std::uint32_t> values) {
  Bytes b;
  for (std::uint32_t v : values)
    add16(b, v);
  return b;
}
Bytes Le32s(std::initializer_list<std::uint32_t> values) {
  Bytes b;
  for (std::uint32_t v : values)
    add32(b, v);
  return b;
}

// Relies on the picture holding its pixels without gaps between rows, four bytes each in R, G, B,
// A order.
Pixels PixelsOf(const picture::Picture& p) {
  Pixels out(static_cast<std::size_t>(p.Width * p.Height));
  for (std::size_t i = 0; i < out.size(); ++i)
    for (int c = 0; c < 4; ++c)
      out[i][c] = p.Pixels[i * 4 + c];
  return out;
}

// Eight hex digits and a space per pixel, so kRed shows as "ff0000ff " and a mismatch can be read
// from the test output. With the terminating zero that takes 10 of the 16 bytes in buf.
std::string Show(const Pixels& px) {
  std::string s;
  char buf[16];
  for (const Rgba& c : px) {
    std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x ", c[0], c[1], c[2], c[3]);
    s += buf;
  }
  return s;
}

struct Case {
  const char* name;
  Bmp bmp;
  Pixels expected;  // top row first; the picture is 3 × 2 unless the case says otherwise
  std::int64_t width = 3;
  std::int64_t height = 2;
};

// As a palette, index 0 is red, 1 green, 2 blue and 3 white, which is how the index rows in the
// cases below are to be read.
const std::vector<Rgba> kFour = {kRed, kGreen, kBlue, kWhite};

std::vector<Case> Cases() {
  std::vector<Case> c;
  // Bottom-up: the first stored row is the picture's bottom row.
  c.push_back(
      {"core 24-bit",
       {.headerSize = kCore,
        .pixels = Rows({{0, 0, 255, 0, 255, 0, 255, 0, 0}, {255, 255, 255, 0, 0, 0, 1, 2, 3}})},
       {kWhite, kBlack, {3, 2, 1, 255}, kRed, kGreen, kBlue}});
  // The leftmost pixel is the highest bit: 0b10100000 gives indexes 1, 0, 1, so blue, red, blue in
  // the bottom row. The five bits past the width are ignored.
  c.push_back({"core 1-bit, 3-byte palette",
               {.headerSize = kCore,
                .bitCount = 1,
                .palette = {kRed, kBlue},
                .pixels = Rows({{0b10100000}, {0b01000000}})},
               {kRed, kBlue, kRed, kBlue, kRed, kBlue}});
  c.push_back({"core 8-bit",
               {.headerSize = kCore,
                .bitCount = 8,
                .palette = kFour,
                .pixels = Rows({{0, 1, 2}, {3, 3, 0}})},
               {kWhite, kWhite, kRed, kRed, kGreen, kBlue}});
  c.push_back(
      {"info 1-bit",
       {.bitCount = 1, .palette = {kBlack, kWhite}, .pixels = Rows({{0b11000000}, {0b00100000}})},
       {kBlack, kBlack, kWhite, kWhite, kWhite, kBlack}});
  // Two bits per pixel from the top of the byte: 0b00011011 holds 0, 1, 2, 3, of which the width
  // of 3 uses the first three.
  c.push_back({"info 2-bit",
               {.bitCount = 2, .palette = kFour, .pixels = Rows({{0b00011011}, {0b11100100}})},
               {kWhite, kBlue, kGreen, kRed, kGreen, kBlue}});
  // The last byte of each row carries one nibble too many. In 0x1F it is 15, past the palette, so
  // reading it as a pixel would be noticed.
  c.push_back({"info 4-bit, odd width",
               {.bitCount = 4, .palette = kFour, .pixels = Rows({{0x01, 0x20}, {0x32, 0x1F}})},
               {kWhite, kBlue, kGreen, kRed, kGreen, kBlue}});
  c.push_back({"info 8-bit",
               {.bitCount = 8, .palette = kFour, .pixels = Rows({{3, 2, 1}, {0, 1, 2}})},
               {kRed, kGreen, kBlue, kWhite, kBlue, kGreen}});
  // Each 5-bit channel is scaled to the full range: 0x4210 holds 16 in all three, and 16 * 255 /
  // 31 rounds to 132. 0x83E0 has the top bit set and is still plain green.
  c.push_back({"info 16-bit is 5-5-5, top bit ignored",
               {.bitCount = 16,
                .pixels = Rows({Le16s({0x7C00, 0x83E0, 0x001F}), Le16s({0xFFFF, 0x0000, 0x4210})})},
               {kWhite, kBlack, {132, 132, 132, 255}, kRed, kGreen, kBlue}});
  c.push_back(
      {"info 24-bit",
       {.pixels = Rows({{1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 12, 13, 14, 15, 16, 17, 18}})},
       {{12, 11, 10, 255},
        {15, 14, 13, 255},
        {18, 17, 16, 255},
        {3, 2, 1, 255},
        {6, 5, 4, 255},
        {9, 8, 7, 255}}});
  c.push_back({"info 32-bit, 4th byte all zero: opaque",
               {.bitCount = 32,
                .pixels = Rows({Le32s({0x00FF0000, 0x0000FF00, 0x000000FF}),
                                Le32s({0, 0x00FFFFFF, 0x00102030})})},
               {kBlack, kWhite, {0x10, 0x20, 0x30, 255}, kRed, kGreen, kBlue}});
  // One non-zero fourth byte changes the reading of the whole picture: 0x00112233, opaque under
  // the previous case's rule, now has alpha 0 and keeps its colour.
  c.push_back({"info 32-bit, 4th byte is straight alpha once any is set",
               {.bitCount = 32,
                .pixels = Rows({Le32s({0x80FF0000, 0x0000FF00, 0xFF0000FF}),
                                Le32s({0x00112233, 0x01FFFFFF, 0x40102030})})},
               {{0x11, 0x22, 0x33, 0},
                {255, 255, 255, 1},
                {0x10, 0x20, 0x30, 0x40},
                {255, 0, 0, 0x80},
                {0, 255, 0, 0},
                {0, 0, 255, 255}}});
  // Green has six bits and scales differently from red and blue: 0x0821 holds 1 in each channel
  // and gives 8, 4, 8, while 0x8410 gives 132, 130, 132.
  c.push_back({"info bitfields 5-6-5, masks after the header",
               {.bitCount = 16,
                .compression = kBitfields,
                .masks = {0xF800, 0x07E0, 0x001F},
                .pixels = Rows({Le16s({0xF800, 0x07E0, 0x001F}), Le16s({0x0821, 0xFFFF, 0x8410})})},
               {{8, 4, 8, 255}, kWhite, {132, 130, 132, 255}, kRed, kGreen, kBlue}});
  // A 4-bit value n becomes n * 17, so 0x0123 gives 0x11, 0x22, 0x33. The top nibble of 0xF888
  // lies under no mask and has no effect.
  c.push_back({"info bitfields 4-4-4 scaled to 8 bits",
               {.bitCount = 16,
                .compression = kBitfields,
                .masks = {0x0F00, 0x00F0, 0x000F},
                .pixels = Rows({Le16s({0x0F00, 0x00F0, 0x000F}), Le16s({0x0123, 0x0FFF, 0xF888})})},
               {{0x11, 0x22, 0x33, 255}, kWhite, {0x88, 0x88, 0x88, 255}, kRed, kGreen, kBlue}});
  // The low byte belongs to no mask. It is 0xFF in one pixel and 0 in others, and all come out
  // opaque.
  c.push_back({"info bitfields 32-bit in R-G-B-X order, no alpha mask",
               {.bitCount = 32,
                .compression = kBitfields,
                .masks = {0xFF000000, 0x00FF0000, 0x0000FF00},
                .pixels = Rows({Le32s({0xFF000000, 0x00FF0000, 0x0000FF00}),
                                Le32s({0x112233FF, 0, 0xFFFFFF00})})},
               {{0x11, 0x22, 0x33, 255}, kBlack, kWhite, kRed, kGreen, kBlue}});
  c.push_back({"info alphabitfields: four masks after the header",
               {.bitCount = 32,
                .compression = kAlphaBitfields,
                .masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000},
                .pixels = Rows({Le32s({0x80FF0000, 0x0000FF00, 0xFF0000FF}),
                                Le32s({0x00112233, 0x01FFFFFF, 0x40102030})})},
               {{0x11, 0x22, 0x33, 0},
                {255, 255, 255, 1},
                {0x10, 0x20, 0x30, 0x40},
                {255, 0, 0, 0x80},
                {0, 255, 0, 0},
                {0, 0, 255, 255}}});
  c.push_back({"V2 bitfields: masks inside the header",
               {.headerSize = kV2,
                .bitCount = 16,
                .compression = kBitfields,
                .masks = {0xF800, 0x07E0, 0x001F},
                .pixels = Rows({Le16s({0xF800, 0x07E0, 0x001F}), Le16s({0, 0xFFFF, 0xF800})})},
               {kBlack, kWhite, kRed, kRed, kGreen, kBlue}});
  // A one-bit alpha becomes 0 or 255: 0xFC00 is opaque red, while 0x03E0, without the top bit, is
  // green with alpha 0.
  c.push_back({"V3 bitfields 1-5-5-5 with alpha mask",
               {.headerSize = kV3,
                .bitCount = 16,
                .compression = kBitfields,
                .masks = {0x7C00, 0x03E0, 0x001F, 0x8000},
                .pixels = Rows({Le16s({0xFC00, 0x03E0, 0x801F}), Le16s({0x8000, 0xFFFF, 0x7FFF})})},
               {kBlack, kWhite, {255, 255, 255, 0}, kRed, {0, 255, 0, 0}, kBlue}});
  // With an alpha mask, zero alpha is taken literally, so the all-zero pixels come out fully
  // transparent rather than opaque black.
  c.push_back(
      {"V4 bitfields 32-bit with alpha",
       {.headerSize = kV4,
        .bitCount = 32,
        .compression = kBitfields,
        .masks = {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000},
        .pixels = Rows({Le32s({0xFF0000FF, 0x7F00FF00, 0x00FF0000}), Le32s({0, 0, 0x01000000})})},
       {kNone, kNone, {0, 0, 0, 1}, kRed, {0, 255, 0, 0x7F}, {0, 0, 255, 0}}});
  // The masks in this header name the low byte as red. Were they used, 0x00FF0000 would come out
  // blue; red is expected because the compression is kRgb.
  c.push_back({"V4 32-bit BI_RGB ignores the header's masks",
               {.headerSize = kV4,
                .bitCount = 32,
                .masks = {0x000000FF, 0x0000FF00, 0x00FF0000, 0},
                .pixels = Rows({Le32s({0x00FF0000, 0x0000FF00, 0x000000FF}), Le32s({0, 0, 0})})},
               {kBlack, kBlack, kBlack, kRed, kGreen, kBlue}});
  c.push_back(
      {"V5 24-bit",
       {.headerSize = kV5,
        .pixels = Rows({{0, 0, 255, 0, 255, 0, 255, 0, 0}, {255, 255, 255, 0, 0, 0, 1, 2, 3}})},
       {kWhite, kBlack, {3, 2, 1, 255}, kRed, kGreen, kBlue}});
  c.push_back({"V5 top-down 8-bit",
               {.headerSize = kV5,
                .height = -2,
                .bitCount = 8,
                .colorsUsed = 4,
                .palette = kFour,
                .pixels = Rows({{3, 2, 1}, {0, 1, 2}})},
               {kWhite, kBlue, kGreen, kRed, kGreen, kBlue}});
  c.push_back(
      {"info top-down 24-bit",
       {.height = -2,
        .pixels = Rows({{0, 0, 255, 0, 255, 0, 255, 0, 0}, {255, 255, 255, 0, 0, 0, 1, 2, 3}})},
       {kRed, kGreen, kBlue, kWhite, kBlack, {3, 2, 1, 255}}});
  c.push_back({"short palette: colorsUsed 2, indexes past it are opaque black",
               {.bitCount = 8,
                .colorsUsed = 2,
                .palette = {kRed, kBlue},
                .pixels = Rows({{0, 1, 2}, {255, 1, 0}})},
               {kBlack, kBlue, kRed, kRed, kBlue, kBlack}});
  // colorsUsed is 0, which for 4 bits would mean 16 entries, but the pixels begin at 14 + 40 + 8 =
  // 62. Only two entries fit before them, so indexes 2 and 15 are black.
  c.push_back(
      {"short palette: the pixel data starts after two entries",
       {.bitCount = 4, .palette = {kGreen, kWhite}, .pixels = Rows({{0x01, 0xF0}, {0x10, 0x20}})},
       {kWhite, kGreen, kBlack, kGreen, kWhite, kBlack}});
  // One bit per pixel can address two entries, so the palette is read as two however large the
  // claimed count.
  c.push_back({"colorsUsed beyond the bit depth is clamped",
               {.bitCount = 1,
                .colorsUsed = 0xFFFFFFFF,
                .palette = {kRed, kBlue},
                .pixels = Rows({{0b10100000}, {0b01000000}})},
               {kRed, kBlue, kRed, kBlue, kRed, kBlue}});
  c.push_back({"bitfields with zero colour masks read as BI_RGB",
               {.bitCount = 16,
                .compression = kBitfields,
                .masks = {0, 0, 0},
                .pixels = Rows({Le16s({0x7C00, 0x03E0, 0x001F}), Le16s({0x7FFF, 0, 0x7C00})})},
               {kWhite, kBlack, kRed, kRed, kGreen, kBlue}});
  {
    // The last row lacks its padding: 9 bytes instead of 12.
    Bmp b{.pixels = Rows({{0, 0, 255, 0, 255, 0, 255, 0, 0}, {255, 255, 255, 0, 0, 0, 1, 2, 3}})};
    // Removes only the padding of the row stored last, the top one, leaving 12 + 9 = 21 bytes;
    // every pixel is still present.
    b.pixels.resize(b.pixels.size() - 3);
    c.push_back(
        {"last row without padding", b, {kWhite, kBlack, {3, 2, 1, 255}, kRed, kGreen, kBlue}});
  }
  c.push_back({"single pixel 1-bit",
               {.width = 1,
                .height = 1,
                .bitCount = 1,
                .palette = {kRed, kGreen},
                .pixels = Rows({{0x80}})},
               {kGreen},
               1,
               1});
  return c;
}

TEST(Bmp, HeaderKindsDepthsAndCompressionsDecodeExactly) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Bytes file = c.bmp.build();
    picture::decoders::Info h;
    // The assertions in this loop end the whole test, so the first case that fails to probe or
    // decode hides the ones after it. The EXPECT checks let the loop go on.
    ASSERT_EQ(picture::decoders::ProbeBmp(file, h), Status::Ok);
    EXPECT_STREQ(h.Format, "bmp");
    EXPECT_EQ(h.Width, c.width);
    EXPECT_EQ(h.Height, c.height);
    auto pic = Decoded(file);
    ASSERT_TRUE(pic);
    ASSERT_EQ(pic->Width, c.width);
    ASSERT_EQ(pic->Height, c.height);
    EXPECT_EQ(Show(PixelsOf(*pic)), Show(c.expected));
  }
}

// ---- RLE ----

struct RleCase {
  const char* name;
  std::uint32_t compression;
  std::int32_t width;
  std::int32_t height;
  Bytes data;
  Pixels expected;  // top row first
};

// In these streams a non-zero count repeats the next byte; after a zero, 0 ends the line, 1 ends
// the bitmap, 2 moves by the two bytes that follow, and 3 or more copies that many indexes, padded
// to an even number of bytes. Rows run bottom up. Clipped runs must still consume their input: at
// width 3 an absolute run of four past the edge is read in full before the next code.
std::vector<RleCase> RleCases() {
  // Short names let each expected list be read as rows of the picture; the underscore marks a
  // pixel the stream never wrote.
  const Rgba R = kRed, G = kGreen, B = kBlue, W = kWhite, _ = kNone;
  return {
      {"RLE8 runs, absolute run with padding, end of line and bitmap",
       kRle8,
       5,
       3,
       {3, 0, 2, 1, 0, 0,        // bottom row: R R R G G
        0, 3, 2, 3, 1, 0, 0, 0,  // middle: B W G (odd absolute run, padded)
        1, 3, 0, 1},             // top: W, then end of bitmap
       {W, _, _, _, _, B, W, G, _, _, R, R, R, G, G}},
      {"RLE8 delta skips pixels, which stay transparent",
       kRle8,
       5,
       3,
       {1, 0, 0, 2, 2, 1, 1, 1, 0, 0, 0, 2, 0, 1, 2, 2, 0, 1},
       // (0,row0)=R; delta +2,+1 -> (3,row1): G; end of line -> row 2; delta (0,+1) -> row 3 ends
       // it
       {_, _, _, _, _, _, _, _, G, _, R, _, _, _, _}},
      {"RLE8 without end marker keeps what was decoded",
       kRle8,
       4,
       2,
       {2, 2, 0, 0, 1, 3},
       {W, _, _, _, B, B, _, _}},
      {"RLE8 absolute run cut by the end of the data", kRle8, 4, 1, {0, 4, 1, 2}, {G, B, _, _}},
      {"RLE8 runs past the right edge are clipped, not wrapped",
       kRle8,
       3,
       2,
       {5, 1, 0, 4, 2, 2, 2, 2, 0, 0, 1, 3, 0, 1},
       {W, _, _, G, G, G}},
      {"RLE8 delta past the last row ends the picture",
       kRle8,
       2,
       2,
       {1, 0, 0, 2, 0, 200, 2, 1, 0, 1},
       {_, _, R, _}},
      {"RLE8 delta past the right edge drops the rest of the row",
       kRle8,
       2,
       2,
       {0, 2, 250, 0, 2, 1, 0, 0, 1, 2, 0, 1},
       {B, _, _, _}},
      {"RLE8 index beyond the palette is opaque black",
       kRle8,
       2,
       1,
       {1, 9, 1, 0, 0, 1},
       {kBlack, R}},
      {"RLE4 runs alternate the two nibbles",
       kRle4,
       5,
       2,
       {5, 0x12, 0, 0, 3, 0x30, 0, 1},
       {W, R, W, _, _, G, B, G, B, G}},
      {"RLE4 absolute runs of odd length and padding",
       kRle4,
       5,
       2,
       {0, 5, 0x12, 0x30, 0x10, 0x00, 0, 0,  // 5 nibbles = 3 bytes, padded to 4
        0, 3, 0x32, 0x10, 0, 1},             // 3 nibbles = 2 bytes, no padding
       {W, B, G, _, _, G, B, W, R, G}},
  };
}

TEST(Bmp, RleStreams) {
  for (const RleCase& c : RleCases()) {
    SCOPED_TRACE(c.name);
    // The stream goes in without Rows(), since its lines are not padded to four bytes. The depth
    // follows the compression, and the four declared colours put an index such as 9 outside the
    // palette.
    const Bmp bmp{.width = c.width,
                  .height = c.height,
                  .bitCount = static_cast<std::uint16_t>(c.compression == kRle8 ? 8 : 4),
                  .compression = c.compression,
                  .colorsUsed = 4,
                  .palette = kFour,
                  .pixels = c.data};
    auto pic = Decoded(bmp.build());
    ASSERT_TRUE(pic);
    EXPECT_EQ(Show(PixelsOf(*pic)), Show(c.expected));
  }
}

TEST(Bmp, RleTopDown) {
  const Bmp bmp{.width = 2,
                .height = -2,
                .bitCount = 8,
                .compression = kRle8,
                .colorsUsed = 4,
                .palette = kFour,
                .pixels = {2, 0, 0, 0, 1, 2, 0, 1}};
  auto pic = Decoded(bmp.build());
  ASSERT_TRUE(pic);
  // The first line of the stream, two reds, lands in the top row. The second writes one blue pixel
  // and then ends, so its last pixel stays transparent.
  EXPECT_EQ(Show(PixelsOf(*pic)), Show({kRed, kRed, kBlue, kNone}));
}

// ---- refused files ----

TEST(Bmp, HostileFilesFailCleanly) {
  struct Bad {
    const char* name;
    Bytes file;
  };
  // Starts from a 3 × 2 24-bit picture and applies the given change before building, so an entry
  // lists only what sets it apart.
  auto with = [](auto change) {
    Bmp b{.pixels = Rows({{0, 0, 255, 0, 255, 0, 255, 0, 0}, {255, 255, 255, 0, 0, 0, 1, 2, 3}})};
    change(b);
    return b.build();
  };
  Bytes offsetPastEnd = with([](Bmp&) {});
  // Byte 10 of the file holds the pixel offset. It is patched after building because the value
  // needed depends on the finished size.
  put32(offsetPastEnd, 10, static_cast<std::uint32_t>(offsetPastEnd.size() + 1));
  Bytes offsetHuge = with([](Bmp&) {});
  // Added to this offset in 32-bit arithmetic, the 24 bytes of pixel data would wrap round to 8
  // and appear to fit.
  put32(offsetHuge, 10, 0xFFFFFFF0);
  Bytes masksCut = with([](Bmp& b) {
    b.bitCount = 16, b.compression = kBitfields, b.masks = {1, 2, 4}, b.pixels = {};
  });
  // Keeps six of the twelve mask bytes, so the file ends in the middle of the second mask.
  masksCut.resize(14 + 40 + 6);
  Bytes hugeHeader = with([](Bmp&) {});
  // Byte 14 is the header's own size field. Setting headerSize instead would make build() resize
  // its buffer to that many bytes.
  put32(hugeHeader, 14, 0xFFFFFFFF);
  Bytes notBm = with([](Bmp&) {});
  notBm[1] = 'A';
  // The base picture needs at least 12 + 9 = 21 bytes, as the last padding may be absent, so 20 is
  // one short; at 8 bits it needs 4 + 3 = 7 and gets 5. INT32_MIN is listed because it has no
  // positive counterpart in 32 bits. The RLE entry at 40000 x 40000 differs from the plain one: an
  // RLE stream may stop early and still decode, so missing data is no ground for refusing it.
  const std::vector<Bad> bad = {
      {"40000 x 40000", with([](Bmp& b) { b.width = b.height = 40000; })},
      {"8193 x 4096", with([](Bmp& b) { b.width = 8193, b.height = 4096; })},
      {"width 0", with([](Bmp& b) { b.width = 0; })},
      {"height 0", with([](Bmp& b) { b.height = 0; })},
      {"negative width", with([](Bmp& b) { b.width = -3; })},
      {"height INT32_MIN", with([](Bmp& b) { b.height = INT32_MIN; })},
      {"width INT32_MAX", with([](Bmp& b) { b.width = INT32_MAX; })},
      {"pixel offset past the end", offsetPastEnd},
      {"pixel offset near 4 GiB", offsetHuge},
      {"pixel offset inside the header", with([](Bmp& b) { b.pixelOffset = 20; })},
      {"pixel data one byte short", with([](Bmp& b) { b.pixels.resize(20); })},
      {"8-bit data short", with([](Bmp& b) { b.bitCount = 8, b.pixels.resize(5); })},
      {"header size 64", with([](Bmp& b) { b.headerSize = 64; })},
      {"header size 0xFFFFFFFF", hugeHeader},
      {"BI_JPEG", with([](Bmp& b) { b.compression = 4; })},
      {"compression 0x7FFFFFFF", with([](Bmp& b) { b.compression = 0x7FFFFFFF; })},
      {"RLE8 with 4 bits", with([](Bmp& b) { b.bitCount = 4, b.compression = kRle8; })},
      {"RLE4 with 8 bits", with([](Bmp& b) { b.bitCount = 8, b.compression = kRle4; })},
      {"bitfields with 24 bits", with([](Bmp& b) {
         // The masks are supplied so that the file does not lack them, which leaves the 24-bit
         // depth as the thing to refuse.
         b.compression = kBitfields, b.masks = {1, 2, 4};
       })},
      {"bitfields masks cut off", masksCut},
      {"0 bits", with([](Bmp& b) { b.bitCount = 0; })},
      {"3 bits", with([](Bmp& b) { b.bitCount = 3; })},
      {"64 bits", with([](Bmp& b) { b.bitCount = 64; })},
      {"core 16 bits", with([](Bmp& b) { b.headerSize = kCore, b.bitCount = 16; })},
      {"not BM", notBm},
      {"RLE 40000 x 40000",
       with([](Bmp& b) { b.width = b.height = 40000, b.bitCount = 8, b.compression = kRle8; })},
  };
  // Any status other than Ok counts as a refusal; which one is not checked. Every entry is tried
  // even after one fails.
  for (const Bad& b : bad)
    EXPECT_FALSE(Decoded(b.file)) << b.name;
}

TEST(Bmp, ProbeReportsTheClaimedSizeForTheCallerToRefuse) {
  picture::decoders::Info h;
  // The negative height is to be reported as 40000, without its sign. The probe succeeds with no
  // pixel data present, so it must work from the headers alone.
  const Bytes huge = Bmp{.width = 40000, .height = -40000}.build();  // no pixel data at all
  ASSERT_EQ(picture::decoders::ProbeBmp(huge, h), Status::Ok);
  EXPECT_EQ(h.Width, 40000);
  EXPECT_EQ(h.Height, 40000);
  // A zero width passes the probe, although the same value is among the files the decoder must
  // refuse.
  const Bytes zero = Bmp{.width = 0}.build();
  ASSERT_EQ(picture::decoders::ProbeBmp(zero, h), Status::Ok);
  EXPECT_EQ(h.Width, 0);
}

TEST(Bmp, EveryTruncationFailsCleanly) {
  for (const Case& c : Cases()) {
    const Bytes file = c.bmp.build();
    // Without the pixel data's last byte, uncompressed data is refused; shorter still, so is
    // every header prefix.
    for (std::size_t n = 0; n < file.size(); ++n) {
      // A view of the first n bytes of the built file, without a copy, starting with the empty
      // input at n = 0.
      const std::span<const std::uint8_t> cut(file.data(), n);
      auto pic = Decoded(cut);
      // Up to three bytes at the end can be padding, whose absence is allowed. For a 24-bit case
      // of 14 + 40 + 24 = 78 bytes, lengths 0 to 74 must fail; 75 to 77 are still decoded, but
      // either outcome is accepted.
      if (n + 3 < file.size()) {
        EXPECT_FALSE(pic) << c.name << " at " << n;
      }
    }
  }
}

// ---- against ImageMagick ----

class BmpImageMagick : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping or failing an assertion in SetUp keeps gtest from running the test body, so Check()
    // can count on source.png being there.
    if (!testsupport::ImageMagickAvailable()) GTEST_SKIP() << "no ImageMagick";
    // A 7 × 5 picture with a gradient, a transparent corner and a half-transparent pixel.
    const Bytes source = pictures_.Write(
        "-size 7x5 gradient:'#ff2000-#0040ff' -alpha set -fill 'rgba(0,255,0,0.5)' "
        "-draw 'point 2,2' -fill none -draw 'color 0,0 point'",
        "source.png");
    ASSERT_FALSE(source.empty());
  }

  // Converts the source with the options to a BMP and checks our decode against
  // ImageMagick's own RGBA reading of that same file. For channels of fewer than 8 bits
  // (bits, per R, G, B, A) only the stored bits are compared: ImageMagick widens them by a
  // plain shift (31 → 248, and a 1-bit alpha to 128) where we scale to the full range.
  void Check(const std::string& options, const std::string& format,
             std::array<int, 4> bits = {8, 8, 8, 8}) {
    SCOPED_TRACE(options + " " + format);
    const Bytes file = pictures_.Convert("source.png", options, "x.bmp", format);
    // Must follow the conversion above, which writes the x.bmp read here.
    const Bytes want = pictures_.Rgba("x.bmp");
    auto pic = Decoded(file);
    ASSERT_TRUE(pic);
    ASSERT_EQ(pic->Width, 7);
    ASSERT_EQ(pic->Height, 5);
    // The loop below indexes both buffers by the size of ours, so the lengths have to agree first.
    ASSERT_EQ(want.size(), pic->ByteSize());
    Bytes got(pic->Pixels.get(), pic->Pixels.get() + pic->ByteSize());
    Bytes expected = want;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Drops the bits the file never stored. For a 5-bit channel the shift is 3, and both our 255
      // and ImageMagick's 248 become 31; for a 1-bit alpha it is 7, and 255 and 128 both become 1.
      got[i] >>= 8 - bits[i % 4];
      expected[i] >>= 8 - bits[i % 4];
    }
    EXPECT_EQ(got, expected);
  }

  // gtest makes a new fixture object for each test, so each has a folder of its own and SetUp
  // writes the source again.
  testsupport::PictureFolder pictures_;
};

TEST_F(BmpImageMagick, Bmp2CoreHeader) {
  Check("-alpha off", "BMP2");
  Check("-alpha off -colors 16 -type palette", "BMP2");
}

// A fatal assertion inside Check() returns only from Check(), so the remaining conversions still
// run, and the trace names the options that failed.
TEST_F(BmpImageMagick, Bmp3InfoHeader) {
  Check("-alpha off", "BMP3");
  Check("-alpha off -colors 200 -type palette", "BMP3");
  Check("-alpha off -colors 9 -type palette", "BMP3");
  Check("-alpha off -monochrome", "BMP3");
  Check("-alpha off -colors 200 -type palette -compress RLE", "BMP3");
}

// The calls without "-alpha off" carry the source's transparent and half-transparent pixels into
// the file. The bit counts are in R, G, B, A order, so ARGB1555 is given as 5, 5, 5, 1 although
// its name puts alpha first.
TEST_F(BmpImageMagick, DefaultV5) {
  Check("", "BMP");
  Check("-alpha off", "BMP");
  Check("-alpha off -define bmp:subtype=RGB565", "BMP", {5, 6, 5, 8});
  Check("-alpha off -define bmp:subtype=RGB555", "BMP", {5, 5, 5, 8});
  Check("-define bmp:subtype=ARGB4444", "BMP", {4, 4, 4, 4});
  Check("-define bmp:subtype=ARGB1555", "BMP", {5, 5, 5, 1});
  Check("-alpha off -colors 9 -type palette -compress RLE", "BMP");
}

}  // namespace
