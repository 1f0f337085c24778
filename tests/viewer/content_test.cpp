/*
 * Tests the path from a selected picture to decoded pixels, using pictures built in memory and a
 * scripted reader in place of the host. Load checks the reference, then the index and reader,
 * fetches the bytes, applies the size limit and decodes; Decode is also called directly on bytes.
 * Most cases pin which error comes out, because that shows which check ran first. Each test builds
 * its own inputs, so they can run in any order.
 */
#include "picture/decode.h"
#include "viewer/load.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "picture/levels.h"
#include "support/host.h"
#include "support/picture_bytes.h"
#include "viewer/reference.h"

namespace {

using picture::Decode;
using testsupport::Bytes;
using viewer::Load;

// The handle gets the same count as the list. For 3 the names are p0.png, p1.png and p2.png, so
// valid indexes run from 0 to 2.
pluginhost::ViewerReference validRef(int names) {
  std::vector<std::string> list;
  for (int i = 0; i < names; ++i)
    list.push_back('p' + std::to_string(i) + ".png");
  return testsupport::Selection(std::move(list), testsupport::Handle(names));
}

// A 2 × 1 RGBA PNG: one fully transparent pixel that still has a colour, one half transparent.
Bytes transparentPng() {
  // Bit depth 8 and colour type 6 mean four bytes a pixel, so the single row holds 2 × 4 = 8
  // bytes.
  return testsupport::png(2, 1, 8, 6, {{10, 20, 30, 0, 200, 100, 50, 128}});
}

// Counts its calls and gives fixed bytes, or fails.
struct FakeReader {
  // Shared with every reader made from this object, so a test can still read the count after Load
  // has taken the reader.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  Bytes bytes;
  base::Error err;
  pluginhost::ContentReader reader() const {
    // Captures copies instead of `this`, so the reader may outlive the fake. Bytes or an error set
    // after reader() was called are not seen by it.
    return [calls = calls, bytes = std::make_shared<const Bytes>(bytes), err = err](
               const base::CancelContext&, std::int64_t) -> base::Result<base::SharedBytes> {
      // Counted before the error is looked at, so a failed read counts as well.
      ++*calls;
      if (err) return err;
      return bytes;
    };
  }
};

TEST(Load, IndexOutOfRangeOrAbsentReaderReadsNothing) {
  FakeReader fake{.bytes = transparentPng(), .err = {}};
  const auto ref = validRef(3);
  EXPECT_EQ(Load({}, -1, fake.reader(), ref).Err, viewer::kInvalidPictureIndex);
  EXPECT_EQ(Load({}, 3, fake.reader(), ref).Err, viewer::kInvalidPictureIndex);
  EXPECT_EQ(Load({}, 0, nullptr, ref).Err, viewer::kInvalidPictureIndex);
  EXPECT_EQ(*fake.calls, 0);
  // The last valid index loads with the same fixture, which shows that the refusals above came
  // from the arguments and not from a bad reference or picture.
  EXPECT_TRUE(Load({}, 2, fake.reader(), ref).Image);
  EXPECT_EQ(*fake.calls, 1);
}

// The picture goes to display with its levels; its own pixels are Decode's.
TEST(Load, PictureComesWithItsLevels) {
  std::vector<Bytes> rows(130, Bytes(200 * 3));
  for (std::size_t y = 0; y < rows.size(); ++y) {
    // Values wrap at 256, for example y = 1, i = 40 gives 283, stored as 27. Neighbouring rows and
    // columns differ, so swapped or shifted pixels would show up in the comparison.
    for (std::size_t i = 0; i < rows[y].size(); ++i)
      rows[y][i] = static_cast<std::uint8_t>(i * 7 + y * 3);
  }
  FakeReader fake{.bytes = testsupport::png(200, 130, 8, 2, rows), .err = {}};
  const viewer::LoadResult loaded = Load({}, 0, fake.reader(), validRef(1));
  const viewer::LoadResult decoded = Decode({}, fake.bytes);
  ASSERT_TRUE(loaded.Image);
  ASSERT_TRUE(decoded.Image);
  // Must hold before the memcmp, which reads loaded's byte count from both buffers.
  ASSERT_EQ(loaded.Image->ByteSize(), decoded.Image->ByteSize());
  EXPECT_EQ(std::memcmp(loaded.Image->Pixels.get(), decoded.Image->Pixels.get(),
                        loaded.Image->ByteSize()),
            0);
  const std::vector<picture::PicturePtr> want = picture::BuildLevels(*decoded.Image);
  ASSERT_EQ(loaded.Image->Levels.size(), want.size());
  // Guards the Levels[0] accesses below. The one level expected of a 200 × 130 picture is half its
  // size, 100 × 65.
  ASSERT_EQ(want.size(), 1u);
  EXPECT_EQ(loaded.Image->Levels[0]->Width, 100);
  EXPECT_EQ(loaded.Image->Levels[0]->Height, 65);
  EXPECT_EQ(std::memcmp(loaded.Image->Levels[0]->Pixels.get(), want[0]->Pixels.get(),
                        want[0]->ByteSize()),
            0);
}

TEST(Load, InvalidReferenceFailsBeforeTheIndex) {
  // Reference and index are both bad here, so the error returned tells which is checked first.
  FakeReader fake{.bytes = transparentPng(), .err = {}};
  auto ref = validRef(1);
  ref.URL = "https://example.invalid";
  EXPECT_EQ(Load({}, -1, fake.reader(), ref).Err, viewer::kInvalidViewerReference);
  EXPECT_EQ(*fake.calls, 0);
}

TEST(Load, ReaderFailureBecomesCouldNotRead) {
  static constexpr base::Error kLimit{"picture content limit reached"};
  // Even a cancellation reported by the reader is replaced by the general read error; its own
  // error does not reach the caller.
  for (base::Error err : {kLimit, base::kCancelled}) {
    FakeReader fake{.bytes = {}, .err = err};
    const viewer::LoadResult r = Load({}, 0, fake.reader(), validRef(1));
    EXPECT_EQ(r.Err, viewer::kCouldNotReadPicture);
    EXPECT_FALSE(r.Image);
  }
}

TEST(Load, InputLimitIsExactly64MiB) {
  // 64 × 1024 × 1024 = 67108864 bytes. The two cases differ by one byte, and the error tells
  // whether the bytes got past the limit.
  FakeReader atLimit{.bytes = Bytes(67108864, 0), .err = {}};
  // Passes the limit and reaches the probe, which knows no format starting with zeros.
  EXPECT_EQ(Load({}, 0, atLimit.reader(), validRef(1)).Err, picture::kUnsupportedPicture);
  FakeReader over{.bytes = Bytes(67108865, 0), .err = {}};
  EXPECT_EQ(Load({}, 0, over.reader(), validRef(1)).Err, viewer::kInputTooLarge);
}

TEST(Decode, UnknownOrEmptyBytesAreUnsupported) {
  const Bytes cases[] = {
      {},
      {'h', 'e', 'l', 'l', 'o'},
      {0xFF},                                    // half a JPEG signature
      {'G', 'I', 'F', '8', '9', 'a', 1, 0},      // screen descriptor cut short
      testsupport::pngSignature(),               // no IHDR
      {'B', 'M', 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},  // BMP signature needs four zero bytes
      {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '9'},
  };
  for (const Bytes& b : cases) {
    const viewer::LoadResult r = Decode({}, b);
    EXPECT_EQ(r.Err, picture::kUnsupportedPicture) << b.size();
    EXPECT_FALSE(r.Image);
  }
}

// The size check reads the header alone: a GIF's screen may be huge while its data is one pixel.
Bytes gifScreen(std::uint16_t w, std::uint16_t h) {
  // Only the screen takes w and h; the palette has one colour and the frame is 1 × 1, so the file
  // stays tiny at any screen size.
  return testsupport::gif(w, h, {{255, 0, 0}}, {.Width = 1, .Height = 1, .Indexes = {0}});
}

TEST(Decode, PixelLimitFromTheHeader) {
  // 8192 × 4096 = 33554432 pixels is still accepted, and the picture takes the size of the screen,
  // not of its 1 × 1 frame.
  const viewer::LoadResult atLimit = Decode({}, gifScreen(8192, 4096));
  ASSERT_TRUE(atLimit.Image) << atLimit.Err.text();
  EXPECT_EQ(atLimit.Image->Width, 8192);
  EXPECT_EQ(atLimit.Image->Height, 4096);

  // One more column adds 4096 pixels and passes the limit.
  EXPECT_EQ(Decode({}, gifScreen(8193, 4096)).Err, picture::kTooManyPixels);
  // A zero side gives a product of 0, which no upper limit would catch, yet it must be refused
  // with the same error.
  EXPECT_EQ(Decode({}, gifScreen(0, 10)).Err, picture::kTooManyPixels);
  // Headers without any pixel data: a decode would fail with another error.
  EXPECT_EQ(Decode({}, testsupport::png(40000, 40000, 8, 6, {}, true)).Err,
            picture::kTooManyPixels);
  // One pixel over the limit in a single row, then in a single column, so neither side alone may
  // escape the check.
  EXPECT_EQ(Decode({}, testsupport::png(33554433, 1, 8, 6, {}, true)).Err, picture::kTooManyPixels);
  EXPECT_EQ(Decode({}, testsupport::png(1, 33554433, 8, 6, {}, true)).Err, picture::kTooManyPixels);
}

TEST(Decode, TruncatedPngDataCouldNotDecode) {
  Bytes rows(16, 0x7F);
  Bytes png = testsupport::png(4, 4, 8, 0, {rows, rows, rows, rows});
  // The closing IEND chunk takes 12 bytes, so cutting 30 also reaches into what precedes it. The
  // header stays whole, so the failure comes from decoding and not from the probe.
  png.resize(png.size() - 30);
  EXPECT_EQ(Decode({}, png).Err, picture::kCouldNotDecode);
}

TEST(Decode, CancelledContextGivesTheCancellationError) {
  auto [ctx, cancel] = base::CancelContext::NewRoot();
  // Cancelled before Decode starts, on a picture that otherwise decodes, so the error can only
  // come from the context.
  cancel();
  const viewer::LoadResult r = Decode(ctx, transparentPng());
  EXPECT_EQ(r.Err, base::kCancelled);
  EXPECT_FALSE(r.Image);
  // The size check comes before the cancellation check.
  EXPECT_EQ(Decode(ctx, gifScreen(8193, 4096)).Err, picture::kTooManyPixels);
}

// Every way a probe or a decode can end has its error text; only a decode its sink stopped
// passes on the sink's error.
TEST(Decode, EachDecoderStatusGivesItsErrorText) {
  using picture::decoders::Status;
  // Expected results when no sink error is given; Stopped then falls back to the general decode
  // error.
  const std::pair<Status, base::Error> cases[] = {
      {Status::Ok, {}},
      {Status::Unsupported, picture::kUnsupportedPicture},
      {Status::TooManyPixels, picture::kTooManyPixels},
      {Status::Damaged, picture::kCouldNotDecode},
      {Status::OutOfMemory, picture::kCouldNotDecode},
      {Status::Stopped, picture::kCouldNotDecode},
  };
  for (const auto& [status, err] : cases) {
    EXPECT_EQ(picture::DecodeError(status), err) << static_cast<int>(status);
    // For the other failures a sink error passed along must not replace the decoder's own. Stopped
    // is left out because it does pass the sink's error on, as checked after the loop.
    if (status != Status::Stopped && status != Status::Ok) {
      EXPECT_EQ(picture::DecodeError(status, base::kCancelled), err) << static_cast<int>(status);
    }
  }
  EXPECT_EQ(picture::DecodeError(Status::Stopped, base::kCancelled), base::kCancelled);
}

TEST(Decode, TransparentPngKeepsAlphaAndColourBytes) {
  const viewer::LoadResult r = Decode({}, transparentPng());
  ASSERT_TRUE(r.Image) << r.Err.text();
  ASSERT_EQ(r.Image->Width, 2);
  ASSERT_EQ(r.Image->Height, 1);
  // Reads 2 × 1 × 4 = 8 bytes, which the size assertions above make sure exist.
  const Bytes got(r.Image->Pixels.get(), r.Image->Pixels.get() + 8);
  // Colours must not be multiplied by alpha: that would turn 10, 20, 30 into zeros and 200 at
  // alpha 128 into about 100.
  EXPECT_EQ(got, (Bytes{10, 20, 30, 0, 200, 100, 50, 128}));
}

}  // namespace
