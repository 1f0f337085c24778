// Pictures loaded for a view: every format and orientation, written by ImageMagick at test time,
// against the area-average reduction of what Load gives at full resolution; the full resolution
// decoded again from the content a reduction keeps; and cancellation at every stage of the
// reducing decode.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "picture/decode.h"
#include "picture/decoders/decoder.h"
#include "picture/reduce.h"
#include "picture/upright.h"
#include "support/content_stream.h"
#include "support/host.h"
#include "support/picture_bytes.h"
#include "support/pictures.h"
#include "viewer/load.h"

namespace {

using picture::PixelSize;
using picture::decoders::Status;
using testsupport::Bytes;

// Pictures written by ImageMagick into a directory of the suite's own.
class ViewPictures : public testsupport::PictureSuite {
 protected:
  // The bytes of the file convert writes with these arguments; a file name stands for its
  // arguments, so a file already written is reused.
  static base::SharedBytes convert(const std::string& args, const std::string& file) {
    return std::make_shared<const Bytes>(pictures().WriteOnce(args, file));
  }
};

// 203 × 131 (partial blocks, strips and tiles; odd ratios at every reduction) with detail in
// both directions: red grows to the right, green downwards, and blue ripples as a photograph's
// detail does.
const std::string kBase =
    "-size 203x131 xc:'rgb(0,0,128)' -channel R -fx i/w -channel G -fx j/h -channel B "
    "-fx '(sin(i/7)*cos(j/9)+1)/2' +channel";
const std::string kBaseAlpha = kBase + " -alpha set -channel A -fx '(i+j)/(w+h)' +channel";

struct Format {
  const char* file;
  std::string args;
  bool jpeg;
};

const Format kFormats[] = {
    {"baseline.jpg", kBase + " -depth 8 -quality 95 -sampling-factor 1x1", true},
    {"subsampled.jpg", kBase + " -depth 8 -quality 85 -sampling-factor 2x2", true},
    {"progressive.jpg", kBase + " -depth 8 -interlace Plane", true},
    {"alpha.png", kBaseAlpha + " -depth 8", false},
    {"interlaced.png", kBase + " -depth 8 -interlace PNG", false},
    {"palette.gif", kBase + " -colors 64", false},
    {"picture.bmp", kBase + " -depth 8", false},
    {"strips.tif", kBase + " -depth 8 -compress lzw -define tiff:rows-per-strip=7", false},
    {"lossless.webp", kBaseAlpha + " -depth 8 -define webp:lossless=true", false},
    {"lossy.webp", kBase + " -depth 8 -quality 80", false},
};

base::SharedBytes turned(const base::SharedBytes& jpeg, int orientation) {
  if (orientation == 1) return jpeg;
  return std::make_shared<const Bytes>(testsupport::WithExifOrientation(*jpeg, orientation));
}

// The mean and the largest difference of two pictures of one size, in levels, over every
// channel; colours of pixels that are nearly transparent in `want` are not compared (they carry
// next to no colour).
struct Difference {
  double mean = 0;
  int worst = 0;
};

Difference difference(const picture::Picture& got, const picture::Picture& want) {
  Difference d;
  std::int64_t n = 0;
  double sum = 0;
  for (std::size_t i = 0; i < want.ByteSize(); ++i) {
    if (i % 4 != 3 && want.Pixels[i - i % 4 + 3] < 8) continue;
    const int diff = std::abs(int(got.Pixels[i]) - int(want.Pixels[i]));
    d.worst = std::max(d.worst, diff);
    sum += diff;
    ++n;
  }
  d.mean = n ? sum / static_cast<double>(n) : 0;
  return d;
}

bool samePixels(const picture::Picture& a, const picture::Picture& b) {
  return a.Width == b.Width && a.Height == b.Height &&
         std::memcmp(a.Pixels.get(), b.Pixels.get(), a.ByteSize()) == 0;
}

viewer::LoadResult loadFull(const base::SharedBytes& content) {
  const pluginhost::ContentReader reader = [content](const base::CancelContext&, std::int64_t) {
    return base::Result<base::SharedBytes>(content);
  };
  return viewer::Load({}, 0, reader, testsupport::Selection({"p"}, testsupport::Handle(1)));
}

TEST(FittedSize, FitsTheShapeIntoTheViewAndNeverEnlarges) {
  struct Case {
    PixelSize full, view, want;
  };
  const Case cases[] = {
      {{6000, 4000}, {1280, 880}, {1280, 853}},  // the width meets the view's edge first
      {{4000, 6000}, {1280, 880}, {587, 880}},   // the height does
      {{1000, 1000}, {300, 300}, {300, 300}},
      {{203, 131}, {60, 60}, {60, 39}},    // 38.7 rounds up
      {{100, 50}, {100, 100}, {100, 50}},  // fits already
      {{100, 50}, {4000, 4000}, {100, 50}},
      {{100, 50}, {0, 0}, {100, 50}},  // no view known: full size
      {{100, 50}, {0, 30}, {100, 50}},
      {{33554432, 1}, {1280, 880}, {1280, 1}},  // never below one pixel
      {{1, 33554432}, {1280, 880}, {1, 880}},
      {{5000, 5000}, {std::int64_t{1} << 40, 100}, {100, 100}},  // no overflow
  };
  for (const Case& c : cases) {
    const PixelSize got = picture::FittedSize(c.full, c.view);
    EXPECT_EQ(got, c.want) << c.full.Width << "x" << c.full.Height << " in " << c.view.Width << "x"
                           << c.view.Height << ": " << got.Width << "x" << got.Height;
  }
}

// The picture for a view is the reduction (picture::Reduce) of Load's full upright picture, within
// what the JPEG's reduced decode changes; it stands for the full picture's size and keeps the
// content, from which the full resolution decodes to exactly Load's pixels.
TEST_F(ViewPictures, EveryFormatAndOrientationReducesLikeTheFullPicture) {
  // Views that take each road: a JPEG reduction and the reduction after it (60 × 60), a
  // JPEG reduction that gives the size by itself (51 × 33 is 1/4 of 203 × 131), no JPEG
  // reduction at all (150 × 150), and a single pixel.
  const PixelSize views[] = {{60, 60}, {51, 33}, {150, 150}, {1, 1}};
  for (const Format& f : kFormats) {
    const base::SharedBytes stored = convert(f.args, f.file);
    for (int orientation : f.jpeg ? std::vector{1, 2, 3, 4, 5, 6, 7, 8} : std::vector{1}) {
      const base::SharedBytes content = turned(stored, orientation);
      const viewer::LoadResult full = loadFull(content);
      ASSERT_TRUE(full.Image) << f.file << ": " << full.Err.text();
      for (PixelSize view : views) {
        // The view turns with the picture, so each road is taken in both orientations.
        if (orientation >= 5) std::swap(view.Width, view.Height);
        SCOPED_TRACE(std::string(f.file) + " orientation " + std::to_string(orientation) +
                     " view " + std::to_string(view.Width) + "x" + std::to_string(view.Height));
        const viewer::LoadResult r = picture::DecodeForView({}, content, view);
        ASSERT_TRUE(r.Image) << r.Err.text();
        const picture::Picture& got = *r.Image;
        const PixelSize size = picture::FittedSize({full.Image->Width, full.Image->Height}, view);
        ASSERT_EQ(got.Width, size.Width);
        ASSERT_EQ(got.Height, size.Height);
        EXPECT_EQ(got.FullWidth, full.Image->Width);
        EXPECT_EQ(got.FullHeight, full.Image->Height);
        EXPECT_TRUE(got.Reduced());
        EXPECT_EQ(got.Source, content);  // shared, not copied
        EXPECT_EQ(got.ContentBytes, static_cast<std::int64_t>(content->size()));

        const std::unique_ptr<picture::Picture> want =
            picture::Reduce(*full.Image, size.Width, size.Height);
        const Difference d = difference(got, *want);
        if (!f.jpeg) {
          // The same reduction of the same pixels, only summed in another order.
          EXPECT_LE(d.worst, 1);
        } else {
          // libjpeg's reduced decode is not the reduction's filter: it keeps a little more of
          // the finest detail, rounds at another point and treats subsampled colour its own way.
          EXPECT_LE(d.mean, 1.0);
          EXPECT_LE(d.worst, 8);
        }

        const viewer::LoadResult again = picture::DecodeForView({}, got.Source, {});
        ASSERT_TRUE(again.Image) << again.Err.text();
        EXPECT_TRUE(samePixels(*again.Image, *full.Image));
        EXPECT_FALSE(again.Image->Reduced());
        EXPECT_FALSE(again.Image->Source);
      }
    }
  }
}

// A picture loaded for a larger view than the one it is shown in comes with its fit there, made
// from the decode's own rows in every orientation: the reduction of the full picture, not of the
// picture loaded. A view that changed while the picture decoded gets its fit from the picture.
TEST_F(ViewPictures, FitInTheViewShownComesFromTheDecodeInEveryOrientation) {
  for (const Format& f : kFormats) {
    const base::SharedBytes stored = convert(f.args, f.file);
    for (int orientation : f.jpeg ? std::vector{1, 3, 6, 8} : std::vector{1}) {
      SCOPED_TRACE(std::string(f.file) + " orientation " + std::to_string(orientation));
      const base::SharedBytes content = turned(stored, orientation);
      const viewer::LoadResult full = loadFull(content);
      ASSERT_TRUE(full.Image) << full.Err.text();
      const PixelSize whole{full.Image->Width, full.Image->Height};
      for (const bool changes : {false, true}) {
        int asked = 0;
        picture::Target target = picture::Target::ForView({150, 150});
        target.Shown = [&] {
          return ++asked == 1 || !changes ? PixelSize{60, 60} : PixelSize{40, 40};
        };
        const viewer::LoadResult r = picture::Decode({}, content, target);
        ASSERT_TRUE(r.Image) << r.Err.text();
        const picture::PicturePtr fit = r.Image->Fitted();
        ASSERT_TRUE(fit);
        const PixelSize size =
            picture::FittedSize(whole, changes ? PixelSize{40, 40} : PixelSize{60, 60});
        ASSERT_EQ(fit->Width, size.Width);
        ASSERT_EQ(fit->Height, size.Height);
        EXPECT_EQ(fit->Full(), whole);
        const std::unique_ptr<picture::Picture> want =
            picture::Reduce(changes ? *r.Image : *full.Image, size.Width, size.Height);
        const Difference d = difference(*fit, *want);
        if (!f.jpeg || changes) {
          EXPECT_LE(d.worst, 1);
        } else {
          EXPECT_LE(d.mean, 1.0);
          EXPECT_LE(d.worst, 8);
        }
      }
    }
  }
}

// A picture that fits the view, and any load without a view, is Load's picture itself: full
// resolution, no content kept.
TEST_F(ViewPictures, PictureThatFitsComesAtFullResolution) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.file);
    const base::SharedBytes content = turned(convert(f.args, f.file), f.jpeg ? 6 : 1);
    const viewer::LoadResult full = loadFull(content);
    ASSERT_TRUE(full.Image) << full.Err.text();
    EXPECT_FALSE(full.Image->Source);
    EXPECT_EQ(full.Image->FullWidth, full.Image->Width);
    for (PixelSize view : {PixelSize{203, 203}, PixelSize{4000, 3000}, PixelSize{0, 0}}) {
      const viewer::LoadResult r = picture::DecodeForView({}, content, view);
      ASSERT_TRUE(r.Image) << r.Err.text();
      EXPECT_TRUE(samePixels(*r.Image, *full.Image));
      EXPECT_FALSE(r.Image->Reduced());
      EXPECT_FALSE(r.Image->Source);
      // The entry's size is told without the entry being kept.
      EXPECT_EQ(r.Image->ContentBytes, static_cast<std::int64_t>(content->size()));
    }
  }
}

// LoadForView reads through the reader unless the need brings the content, and holds the
// content to Load's limits either way.
TEST_F(ViewPictures, LoadForViewTakesTheContentOfTheNeed) {
  const base::SharedBytes content = convert(kFormats[0].args, kFormats[0].file);
  int reads = 0;
  const pluginhost::ContentReader reader = [&](const base::CancelContext&, std::int64_t) {
    ++reads;
    return base::Result<base::SharedBytes>(content);
  };
  const auto ref = testsupport::Selection({"a", "b"}, testsupport::Handle(2));
  const pluginhost::ContentStreamer streamer = testsupport::StreamingFrom(reader);
  const viewer::LoadResult view = viewer::LoadForView({}, 1, streamer, ref, {{60, 60}, nullptr});
  ASSERT_TRUE(view.Image) << view.Err.text();
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(view.Image->Width, 60);

  const viewer::LoadResult full =
      viewer::LoadForView({}, 1, streamer, ref, {{}, view.Image->Source});
  ASSERT_TRUE(full.Image) << full.Err.text();
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(full.Image->Width, 203);

  EXPECT_EQ(viewer::LoadForView({}, 2, streamer, ref, {{}, content}).Err,
            viewer::kInvalidPictureIndex);
  const auto tooLarge = std::make_shared<const Bytes>(67108865, 0);
  EXPECT_EQ(viewer::LoadForView({}, 0, streamer, ref, {{60, 60}, tooLarge}).Err,
            viewer::kInputTooLarge);
  EXPECT_EQ(reads, 1);
}

struct Streamed {
  viewer::LoadResult result;
  int pieces = 0;  // pieces handed on, the failed one included
};

Streamed loadStreamed(const base::SharedBytes& content, PixelSize view, std::size_t piece,
                      int failAt = 0, const base::CancelContext& ctx = {}) {
  Streamed out;
  const pluginhost::ContentStreamer streamer = [&](const base::CancelContext&, std::int64_t) {
    return base::Result<std::unique_ptr<pluginhost::ContentStream>>(
        std::make_unique<testsupport::PieceStream>(content, piece, failAt, &out.pieces));
  };
  out.result = viewer::LoadForView(
      ctx, 0, streamer, testsupport::Selection({"p"}, testsupport::Handle(1)), {view, nullptr});
  return out;
}

int piecesOf(const base::SharedBytes& content, std::size_t piece) {
  return static_cast<int>(std::max<std::size_t>(1, (content->size() + piece - 1) / piece));
}

// Content as it arrives gives what the whole content gives, every format and view, and is read
// to its end however early the decode is done.
TEST_F(ViewPictures, ContentAsItArrivesLoadsAsTheWholeContent) {
  for (const Format& f : kFormats) {
    const base::SharedBytes content = turned(convert(f.args, f.file), f.jpeg ? 6 : 1);
    for (PixelSize view : {PixelSize{60, 60}, PixelSize{0, 0}}) {
      SCOPED_TRACE(std::string(f.file) + " view " + std::to_string(view.Width));
      const viewer::LoadResult whole = picture::DecodeForView({}, content, view);
      ASSERT_TRUE(whole.Image) << whole.Err.text();
      for (std::size_t piece : {std::size_t{1000}, std::size_t{65536}}) {
        const Streamed got = loadStreamed(content, view, piece);
        ASSERT_TRUE(got.result.Image) << got.result.Err.text();
        EXPECT_TRUE(samePixels(*got.result.Image, *whole.Image));
        EXPECT_EQ(got.result.Image->FullWidth, whole.Image->FullWidth);
        EXPECT_EQ(got.result.Image->Source, whole.Image->Source ? content : nullptr);
        EXPECT_EQ(got.result.Image->ContentBytes, static_cast<std::int64_t>(content->size()));
        EXPECT_EQ(got.pieces, piecesOf(content, piece));
      }
    }
  }
}

// The rest of the content is received while the decode works on what came: a decode held up
// once the picture's size is known (its Probed callback waits here) still sees every piece
// arrive, and then gives the picture of the whole content.
TEST_F(ViewPictures, ContentArrivesWhileTheDecodeWorks) {
  const base::SharedBytes jpeg = convert(kFormats[0].args, kFormats[0].file);
  // Small pieces: the header takes several, so the receiving starts before the size is known.
  constexpr std::size_t kPiece = 50;
  std::atomic<int> handedOn = 0;
  class countedStream : public testsupport::PieceStream {
   public:
    countedStream(base::SharedBytes content, std::atomic<int>& count)
        : PieceStream(std::move(content), kPiece), count_(count) {}
    bool More() override {
      const bool came = PieceStream::More();
      if (came) ++count_;
      return came;
    }

   private:
    std::atomic<int>& count_;
  };
  const pluginhost::ContentStreamer streamer = [&](const base::CancelContext&, std::int64_t) {
    return base::Result<std::unique_ptr<pluginhost::ContentStream>>(
        std::make_unique<countedStream>(jpeg, handedOn));
  };
  bool allCameWhileHeldUp = false;
  viewer::LoadNeed need{{60, 60}, nullptr};
  need.Probed = [&](PixelSize) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (handedOn < piecesOf(jpeg, kPiece) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    allCameWhileHeldUp = handedOn == piecesOf(jpeg, kPiece);
  };
  const viewer::LoadResult got = viewer::LoadForView(
      {}, 0, streamer, testsupport::Selection({"p"}, testsupport::Handle(1)), need);
  EXPECT_TRUE(allCameWhileHeldUp);
  ASSERT_TRUE(got.Image) << got.Err.text();
  const viewer::LoadResult whole = picture::DecodeForView({}, jpeg, {60, 60});
  ASSERT_TRUE(whole.Image);
  EXPECT_TRUE(samePixels(*got.Image, *whole.Image));
}

// Whatever the decode made of the bytes so far, a read that fails gives "could not read complete
// picture"; a decode that fails early still reads the content to its end and then gives its own
// error, as reading first and decoding after would.
TEST_F(ViewPictures, ContentAsItArrivesFailsAsReadingFirstWould) {
  const base::SharedBytes png = convert(kFormats[3].args, kFormats[3].file);
  const base::SharedBytes jpeg = convert(kFormats[0].args, kFormats[0].file);
  // Damaged after its header: the decode fails long before the content's end.
  Bytes broken = *png;
  std::fill(broken.begin() + 60, broken.begin() + 400, 0x5A);
  const auto damaged = std::make_shared<const Bytes>(std::move(broken));
  const auto huge = std::make_shared<const Bytes>(testsupport::png(40000, 40000, 8, 6, {}, true));
  struct Case {
    const char* name;
    base::SharedBytes content;
    int failAt;
    base::Error want;
  };
  const Case cases[] = {
      {"png, read fails in the middle", png, 3, viewer::kCouldNotReadPicture},
      {"jpeg, read fails at the last piece", jpeg, piecesOf(jpeg, 100),
       viewer::kCouldNotReadPicture},
      {"read fails at once", png, 1, viewer::kCouldNotReadPicture},
      {"damaged, read to its end", damaged, 0, picture::kCouldNotDecode},
      {"damaged, read fails later", damaged, piecesOf(damaged, 100), viewer::kCouldNotReadPicture},
      {"too many pixels, read to its end", huge, 0, picture::kTooManyPixels},
      {"too many pixels, read fails later", huge, piecesOf(huge, 100),
       viewer::kCouldNotReadPicture},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (PixelSize view : {PixelSize{60, 60}, PixelSize{0, 0}}) {
      const Streamed got = loadStreamed(c.content, view, 100, c.failAt);
      EXPECT_FALSE(got.result.Image);
      EXPECT_EQ(got.result.Err, c.want);
      EXPECT_EQ(got.pieces, c.failAt ? c.failAt : piecesOf(c.content, 100));
    }
  }
  // A load cancelled while the content arrives stops reading and gives an error.
  auto [ctx, cancel] = base::CancelContext::NewRoot();
  cancel();
  EXPECT_FALSE(loadStreamed(png, {60, 60}, 100, 0, ctx).result.Image);
}

// Hands the bands on to a sink and cancels the load's context after the band numbered
// `cancelAt` (from 1).
struct CancellingSink : picture::decoders::RowSink {
  picture::decoders::RowSink& inner;
  std::function<void()> cancel;
  int cancelAt;
  int bands = 0;

  CancellingSink(picture::decoders::RowSink& s, std::function<void()> c, int at)
      : inner(s), cancel(std::move(c)), cancelAt(at) {}
  Status Start(std::int64_t w, std::int64_t h) override { return inner.Start(w, h); }
  std::uint8_t* Place(std::int64_t y, std::int64_t n) override { return inner.Place(y, n); }
  Status Band(const picture::PixelRows& rows, std::int64_t y) override {
    const Status st = inner.Band(rows, y);
    if (++bands == cancelAt) cancel();
    return st;
  }
};

// 60 × 300: a decode at full size comes in bands of 128, 128 and 44 rows.
const std::string kTall =
    "-size 60x300 xc:'rgb(0,0,128)' -channel R -fx i/w -channel G -fx j/h +channel";

// The reducing decode stops at the band after a cancellation, and a cancellation during the
// last band stops it from turning the result upright: either way with the cancellation error.
TEST_F(ViewPictures, ReducingDecodeStopsAtEveryStageOnceCancelled) {
  const std::pair<const char*, std::string> files[] = {
      {"tall.jpg", kTall + " -depth 8 -quality 95"},
      {"tall.png", kTall + " -depth 8"},
      {"tall.gif", kTall + " -colors 64"},
      {"tall.tif", kTall + " -depth 8 -compress lzw"},
  };
  for (const auto& [file, args] : files) {
    const base::SharedBytes bytes = convert(args, file);
    const picture::decoders::Codec* codec = picture::decoders::FindCodec(*bytes);
    ASSERT_TRUE(codec) << file;
    picture::decoders::Info info;
    ASSERT_EQ(codec->Probe(*bytes, info), Status::Ok);
    // Three bands at full size; a JPEG is decoded at 1/2 to cover 25 × 125 first.
    const int reduction = codec->MaxReduction > 1 ? 2 : 1;
    const int bands = reduction == 1 ? 3 : 2;
    for (int orientation : {1, 6}) {
      info.Orientation = orientation;
      const PixelSize size = orientation == 6 ? PixelSize{125, 25} : PixelSize{25, 125};
      for (int cancelAt = 1; cancelAt <= bands; ++cancelAt) {
        SCOPED_TRACE(std::string(file) + " orientation " + std::to_string(orientation) +
                     ", cancelled in band " + std::to_string(cancelAt));
        auto [ctx, cancel] = base::CancelContext::NewRoot();
        picture::ReducingSink reducing(ctx, info, reduction, size);
        CancellingSink sink(reducing, cancel, cancelAt);
        const Status st = picture::decoders::DecodeRows(*codec, *bytes, reduction, sink);
        if (cancelAt < bands) {
          EXPECT_EQ(st, Status::Stopped);
          EXPECT_EQ(sink.bands, cancelAt + 1);
          EXPECT_EQ(picture::DecodeError(st, reducing.Err()), base::kCancelled);
        } else {
          ASSERT_EQ(st, Status::Ok);
          EXPECT_FALSE(reducing.Finish());
          EXPECT_EQ(reducing.Err(), base::kCancelled);
        }
      }
      // Not cancelled, the same sink gives the upright reduction.
      picture::ReducingSink reducing({}, info, reduction, size);
      ASSERT_EQ(picture::decoders::DecodeRows(*codec, *bytes, reduction, reducing), Status::Ok);
      const std::unique_ptr<picture::Picture> got = reducing.Finish();
      ASSERT_TRUE(got) << file;
      EXPECT_EQ(got->Width, size.Width);
      EXPECT_EQ(got->Height, size.Height);
    }
    // A load cancelled before the decode gives the cancellation error too.
    auto [ctx, cancel] = base::CancelContext::NewRoot();
    cancel();
    EXPECT_EQ(picture::DecodeForView(ctx, bytes, {25, 125}).Err, base::kCancelled) << file;
  }
}

// The pixel limit is checked on the probed size before anything is decoded, whatever the view.
TEST(DecodeForView, PixelLimitFromTheHeader) {
  const auto huge = std::make_shared<const Bytes>(testsupport::png(40000, 40000, 8, 6, {}, true));
  EXPECT_EQ(picture::DecodeForView({}, huge, {100, 100}).Err, picture::kTooManyPixels);
  EXPECT_EQ(picture::DecodeForView({}, nullptr, {100, 100}).Err, picture::kUnsupportedPicture);
}

}  // namespace
