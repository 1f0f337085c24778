#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "picture/orientation.h"
#include "picture/orientation_kernel.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends numbers and texts to a byte stream.
class Builder {
 public:
  Builder& u8(int v) {
    bytes_.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Builder& u16(int v, bool little) {
    return little ? u8(v & 0xFF).u8(v >> 8 & 0xFF) : u8(v >> 8 & 0xFF).u8(v & 0xFF);
  }
  Builder& u32(std::uint32_t v, bool little) {
    return little ? u16(v & 0xFFFF, true).u16(v >> 16, true)
                  : u16(v >> 16, false).u16(v & 0xFFFF, false);
  }
  Builder& text(const std::string& s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Builder& add(const Bytes& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  Bytes bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

struct Entry {
  int tag = 0x0112;
  int type = 3;
  std::uint32_t count = 1;
  int value = 6;
};

struct TiffShape {
  bool little = true;
  const char* order = nullptr;  // overrides "II"/"MM" when set
  int magic = 42;
  std::uint32_t offset = 8;
  int declaredCount = -1;  // the entry count written, when not the real one
};

// A TIFF structure whose IFD0 (at shape.offset, padded with zeros up to it) holds the entries.
Bytes Tiff(const std::vector<Entry>& entries, const TiffShape& shape = {}) {
  const bool le = shape.little;
  Builder b;
  b.text(shape.order ? shape.order : (le ? "II" : "MM")).u16(shape.magic, le);
  b.u32(shape.offset, le);
  for (std::uint32_t i = 8; i < shape.offset; ++i)
    b.u8(0);
  b.u16(shape.declaredCount >= 0 ? shape.declaredCount : static_cast<int>(entries.size()), le);
  for (const Entry& e : entries) {
    b.u16(e.tag, le).u16(e.type, le).u32(e.count, le);
    b.u16(e.value, le).u16(0, le);  // a SHORT sits in the first two bytes of the value field
  }
  b.u32(0, le);  // no next directory
  return b.bytes();
}

// A marker segment: FF, marker, big-endian length counting itself, data.
Bytes Segment(int marker, const Bytes& data) {
  return Builder()
      .u8(0xFF)
      .u8(marker)
      .u16(static_cast<int>(data.size()) + 2, false)
      .add(data)
      .bytes();
}

Bytes Exif(const Bytes& tiff) {
  return Segment(0xE1, Builder().text(std::string("Exif\0\0", 6)).add(tiff).bytes());
}

Bytes App0() {
  return Segment(0xE0, Builder()
                           .text(std::string("JFIF\0", 5))
                           .u8(1)
                           .u8(1)
                           .u8(0)
                           .u16(1, false)
                           .u16(1, false)
                           .u8(0)
                           .u8(0)
                           .bytes());
}

// Start of scan and a few bytes of entropy-coded data, then end of image.
Bytes ScanAndEnd() {
  return Builder()
      .add(Segment(0xDA, {1, 1, 0, 0, 0x3F, 0}))
      .u8(0x12)
      .u8(0x34)
      .u8(0xFF)
      .u8(0xD9)
      .bytes();
}

// SOI, the parts in order, then a scan.
Bytes Jpeg(std::initializer_list<Bytes> parts) {
  Builder b;
  b.u8(0xFF).u8(0xD8);
  for (const Bytes& p : parts)
    b.add(p);
  return b.add(ScanAndEnd()).bytes();
}

// ---- jpegOrientation ----

TEST(JpegOrientation, StreamsWithoutExifGiveOne) {
  const std::vector<Bytes> cases = {
      {},
      {0xFF},
      {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'},
      {0xFF, 0xD8, 0xFF, 0xD9},
      Jpeg({App0()}),
  };
  for (const Bytes& b : cases)
    EXPECT_EQ(picture::jpegOrientation(b), 1) << b.size() << " bytes";
}

TEST(JpegOrientation, ExifAfterApp0Decides) {
  EXPECT_EQ(picture::jpegOrientation(Jpeg({App0(), Exif(Tiff({{}}))})), 6);
}

TEST(JpegOrientation, FillBytesBeforeMarkerAreSkipped) {
  EXPECT_EQ(picture::jpegOrientation(Jpeg({App0(), {0xFF}, Exif(Tiff({{}}))})), 6);
  EXPECT_EQ(picture::jpegOrientation(Jpeg({{0xFF, 0xFF, 0xFF}, App0(), {0xFF}, Exif(Tiff({{}}))})),
            6);
}

TEST(JpegOrientation, XmpApp1IsSkipped) {
  const Bytes xmp =
      Segment(0xE1, Builder().text("http://ns.adobe.com/xap/1.0/").u8(0).text("<x/>").bytes());
  EXPECT_EQ(picture::jpegOrientation(Jpeg({App0(), xmp, Exif(Tiff({{}}))})), 6);
}

TEST(JpegOrientation, FirstExifSegmentDecidesEvenWithoutOrientation) {
  const Bytes noOrientation = Exif(Tiff({{.tag = 0x010F, .type = 2, .count = 1, .value = 'A'}}));
  EXPECT_EQ(picture::jpegOrientation(Jpeg({noOrientation, Exif(Tiff({{}}))})), 1);
  EXPECT_EQ(picture::jpegOrientation(Jpeg({Exif(Tiff({{.value = 3}})), Exif(Tiff({{}}))})), 3);
}

TEST(JpegOrientation, ExifAfterStartOfScanIsNotFound) {
  Bytes b = Jpeg({App0()});
  b.resize(b.size() - 2);  // drop the end of image
  Builder tail;
  tail.add(b).add(Exif(Tiff({{}}))).u8(0xFF).u8(0xD9);
  EXPECT_EQ(picture::jpegOrientation(tail.bytes()), 1);
}

TEST(JpegOrientation, BadSegmentLengthsGiveOne) {
  const Bytes exif = Exif(Tiff({{}}));
  // Length one past the end of the stream.
  Bytes pastEnd = Builder().u8(0xFF).u8(0xD8).add(App0()).add(exif).bytes();
  pastEnd[pastEnd.size() - exif.size() + 3] += 1;
  // An APP0 of length 0 or 1 before a valid Exif segment.
  for (int length : {0, 1}) {
    Bytes b = Jpeg({App0(), exif});
    b[4] = 0;
    b[5] = static_cast<std::uint8_t>(length);
    EXPECT_EQ(picture::jpegOrientation(b), 1) << "length " << length;
  }
  EXPECT_EQ(picture::jpegOrientation(pastEnd), 1);
  // The same stream with the exact length is read.
  pastEnd[pastEnd.size() - exif.size() + 3] -= 1;
  EXPECT_EQ(picture::jpegOrientation(pastEnd), 6);
}

TEST(JpegOrientation, TruncatedStreamsGiveOne) {
  const Bytes full = Jpeg({App0(), Exif(Tiff({{}}))});
  const std::size_t exifEnd = 2 + App0().size() + Exif(Tiff({{}})).size();
  for (std::size_t n = 0; n < exifEnd; ++n)
    EXPECT_EQ(picture::jpegOrientation(std::span(full.data(), n)), 1) << n;
  EXPECT_EQ(picture::jpegOrientation(std::span(full.data(), exifEnd)), 6);
}

TEST(JpegOrientation, MarkersWithoutLengthAreSteppedOver) {
  EXPECT_EQ(
      picture::jpegOrientation(Jpeg({{0xFF, 0xD0}, {0xFF, 0x01}, {0xFF, 0xD7}, Exif(Tiff({{}}))})),
      6);
}

TEST(JpegOrientation, OtherByteThanMarkerStopsTheWalk) {
  EXPECT_EQ(picture::jpegOrientation(Jpeg({App0(), {0x00}, Exif(Tiff({{}}))})), 1);
}

// ---- tiffOrientation ----

TEST(TiffOrientation, BothByteOrders) {
  EXPECT_EQ(picture::tiffOrientation(Tiff({{}})), 6);
  EXPECT_EQ(picture::tiffOrientation(Tiff({{}}, {.little = false})), 6);
  const Bytes ii = Tiff({{}});
  EXPECT_EQ(ii[8 + 2 + 8], 0x06);  // value bytes 06 00
  const Bytes mm = Tiff({{}}, {.little = false});
  EXPECT_EQ(mm[8 + 2 + 9], 0x06);  // value bytes 00 06
}

TEST(TiffOrientation, InvalidOrientationEntriesArePassedOver) {
  const std::vector<Entry> entries = {
      {.tag = 0x0100, .type = 3, .count = 1, .value = 5},  // ImageWidth, not the orientation
      {.value = 0},
      {.value = 9},
      {.type = 4, .value = 3},  // LONG
      {.count = 2, .value = 3},
      {.value = 8},
      {.value = 2},  // after the deciding one
  };
  EXPECT_EQ(picture::tiffOrientation(Tiff(entries)), 8);
  EXPECT_EQ(picture::tiffOrientation(Tiff(entries, {.little = false})), 8);
  EXPECT_EQ(picture::tiffOrientation(Tiff({entries.begin(), entries.begin() + 5})), 1);
}

TEST(TiffOrientation, MalformedStructuresGiveOne) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes lastTwo = Tiff({{}});  // directory offset n − 2 leaves room for the count only
  const std::uint32_t n = static_cast<std::uint32_t>(lastTwo.size());
  lastTwo[4] = static_cast<std::uint8_t>(n - 2);
  Bytes lastOne = lastTwo;
  Bytes pastEnd = lastTwo;
  pastEnd[4] = pastEnd[5] = pastEnd[6] = 0xF0;
  pastEnd[7] = 0xFF;
  lastOne[4] = static_cast<std::uint8_t>(n - 1);
  const std::vector<Case> cases = {
      {"empty", {}},
      {"seven bytes", Bytes(lastTwo.begin(), lastTwo.begin() + 7)},
      {"IM order", Tiff({{}}, {.order = "IM"})},
      {"magic 43", Tiff({{}}, {.magic = 43})},
      {"offset 7", Tiff({{}}, {.offset = 7})},
      {"offset past end", pastEnd},
      {"offset n-1", lastOne},
      {"offset n-2", lastTwo},
      {"count beyond the bytes", Tiff({{}}, {.declaredCount = 3})},
      {"count 0xFFFF", Tiff({{}}, {.declaredCount = 0xFFFF})},
  };
  for (const Case& c : cases)
    EXPECT_EQ(picture::tiffOrientation(c.bytes), 1) << c.name;
  // An entry count larger than the bytes allow fails even when the entry itself fits: the
  // next-directory link gives four spare bytes, not twelve.
  EXPECT_EQ(picture::tiffOrientation(Tiff({{}, {}}, {.declaredCount = 3})), 1);
  EXPECT_EQ(picture::tiffOrientation(Tiff({{}}, {.declaredCount = 0})), 1);
}

TEST(TiffOrientation, DirectoryAfterPadding) {
  EXPECT_EQ(picture::tiffOrientation(Tiff({{.value = 7}}, {.offset = 26})), 7);
}

// ---- orientJPEG ----

// A source picture whose pixels all differ, with alpha below 255 so that the forced alpha shows.
picture::Picture Source(std::int64_t w, std::int64_t h) {
  picture::Picture p;
  p.Width = w;
  p.Height = h;
  p.Pixels = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(w * h * 4));
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x) {
      std::uint8_t* px = p.Row(y) + x * 4;
      px[0] = static_cast<std::uint8_t>(x);
      px[1] = static_cast<std::uint8_t>(y);
      px[2] = static_cast<std::uint8_t>((x >> 8) << 4 | (y >> 8));
      px[3] = static_cast<std::uint8_t>(x * 7 + y * 3);
    }
  return p;
}

// The source pixel of destination pixel (x, y), as the orientation table gives it.
std::pair<std::int64_t, std::int64_t> TableSource(int o, std::int64_t w, std::int64_t h,
                                                  std::int64_t x, std::int64_t y) {
  switch (o) {
    case 2:
      return {w - 1 - x, y};
    case 3:
      return {w - 1 - x, h - 1 - y};
    case 4:
      return {x, h - 1 - y};
    case 5:
      return {y, x};
    case 6:
      return {y, h - 1 - x};
    case 7:
      return {w - 1 - y, h - 1 - x};
    case 8:
      return {w - 1 - y, x};
  }
  return {-1, -1};
}

std::uint32_t PixelAt(const picture::Picture& p, std::int64_t x, std::int64_t y) {
  std::uint32_t v;
  std::memcpy(&v, p.Row(y) + x * 4, 4);
  return v;
}

std::uint32_t Opaque(const picture::Picture& p, std::int64_t x, std::int64_t y) {
  std::uint8_t px[4];
  std::memcpy(px, p.Row(y) + x * 4, 4);
  px[3] = 255;
  std::uint32_t v;
  std::memcpy(&v, px, 4);
  return v;
}

TEST(OrientJPEG, ThreeByTwoCorners) {
  const picture::Picture src = Source(3, 2);
  auto six = picture::orientJPEG(base::CancelContext(), src, 6);
  ASSERT_TRUE(six.ok());
  ASSERT_EQ(six.value()->Width, 2);
  ASSERT_EQ(six.value()->Height, 3);
  EXPECT_EQ(PixelAt(*six.value(), 0, 0), Opaque(src, 0, 1));
  EXPECT_EQ(PixelAt(*six.value(), 1, 0), Opaque(src, 0, 0));

  auto eight = picture::orientJPEG(base::CancelContext(), src, 8);
  ASSERT_TRUE(eight.ok());
  ASSERT_EQ(eight.value()->Width, 2);
  ASSERT_EQ(eight.value()->Height, 3);
  EXPECT_EQ(PixelAt(*eight.value(), 0, 0), Opaque(src, 2, 0));
}

// Every orientation against the table, on sizes below, at and above the 32-pixel tile and
// band with ragged edges, and on single rows and columns.
TEST(OrientJPEG, EveryPixelFollowsTheTable) {
  const std::pair<std::int64_t, std::int64_t> sizes[] = {
      {37, 19}, {67, 45}, {1, 1}, {1, 7}, {9, 1}, {4, 4}, {32, 32}, {33, 64}, {300, 5}};
  for (auto [w, h] : sizes) {
    const picture::Picture src = Source(w, h);
    for (int o = 2; o <= 8; ++o) {
      auto r = picture::orientJPEG(base::CancelContext(), src, o);
      ASSERT_TRUE(r.ok());
      const picture::Picture& dst = *r.value();
      const bool turned = o >= 5;
      ASSERT_EQ(dst.Width, turned ? h : w);
      ASSERT_EQ(dst.Height, turned ? w : h);
      int wrong = 0;
      for (std::int64_t y = 0; y < dst.Height; ++y)
        for (std::int64_t x = 0; x < dst.Width; ++x) {
          auto [sx, sy] = TableSource(o, w, h, x, y);
          if (PixelAt(dst, x, y) != Opaque(src, sx, sy)) ++wrong;
        }
      EXPECT_EQ(wrong, 0) << w << "x" << h << " orientation " << o;
    }
  }
}

// A source fed in bands, each band a picture of its own rows only, gives what the whole source
// gives: band heights of one row, odd ones that leave a ragged last band, and one taller than
// the picture.
TEST(OrientJPEG, BandsGiveWhatTheWholeSourceGives) {
  const std::pair<std::int64_t, std::int64_t> sizes[] = {{37, 19}, {67, 45}, {1, 1},
                                                         {1, 7},   {9, 1},   {33, 64}};
  for (auto [w, h] : sizes) {
    const picture::Picture src = Source(w, h);
    for (int o = 1; o <= 8; ++o) {
      const picture::OrientedSize size = picture::OrientedSizeOf(src, o);
      auto whole = picture::Picture::Uninitialised(size.Width, size.Height);
      ASSERT_FALSE(picture::OrientInto(src, o, *whole, [] { return base::Error(); }));
      for (std::int64_t rows : {1, 3, 32, 100}) {
        auto banded = picture::Picture::Zeroed(size.Width, size.Height);
        for (std::int64_t y = 0; y < h; y += rows) {
          const std::int64_t n = std::min(rows, h - y);
          auto band = picture::Picture::Uninitialised(w, n);
          std::memcpy(band->Pixels.get(), src.Row(y), band->ByteSize());
          picture::OrientBandInto(band->Rows(0, n), y, o, *banded);
        }
        EXPECT_EQ(std::memcmp(banded->Pixels.get(), whole->Pixels.get(), whole->ByteSize()), 0)
            << w << "x" << h << " orientation " << o << " bands of " << rows;
      }
    }
  }
}

// Counts the polls of the kernel and fails the one numbered failAt (0: none fails).
struct Poller {
  int calls = 0;
  int failAt = 0;
  std::function<base::Error()> fn() {
    return [this] { return ++calls == failAt ? base::kCancelled : base::Error(); };
  }
};

TEST(OrientJPEG, ThirtyThreeRowsArePolledThreeTimes) {
  for (auto [w, h, o] : {std::tuple{5, 33, 3}, std::tuple{33, 5, 6}, std::tuple{33, 5, 7}}) {
    const picture::Picture src = Source(w, h);
    auto dst = picture::Picture::Uninitialised(picture::OrientedSizeOf(src, o).Width,
                                               picture::OrientedSizeOf(src, o).Height);
    ASSERT_EQ(dst->Height, 33);
    Poller poller;
    EXPECT_FALSE(picture::OrientInto(src, o, *dst, poller.fn()));
    EXPECT_EQ(poller.calls, 3) << o;
  }
}

TEST(OrientJPEG, FailingPollStopsTheWork) {
  const picture::Picture src = Source(70, 5);  // 70 destination rows: bands of 32, 32, 6
  for (int failAt = 1; failAt <= 4; ++failAt) {
    auto dst = picture::Picture::Zeroed(5, 70);
    Poller poller{.failAt = failAt};
    EXPECT_EQ(picture::OrientInto(src, 6, *dst, poller.fn()), base::kCancelled) << failAt;
    EXPECT_EQ(poller.calls, failAt);
    // The bands before the failing poll are written, the rest untouched.
    const std::int64_t written = std::min<std::int64_t>(70, 32 * (failAt - 1));
    EXPECT_EQ(dst->Row(written == 0 ? 0 : written - 1)[3], written == 0 ? 0 : 255);
    if (written < 70) {
      EXPECT_EQ(dst->Row(written)[3], 0);
    }
  }
}

TEST(OrientJPEG, CancelledContextGivesItsErrorAndNoPicture) {
  auto [ctx, cancel] = base::CancelContext::NewRoot();
  cancel();
  auto r = picture::orientJPEG(ctx, Source(3, 2), 6);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), base::kCancelled);
}

}  // namespace
