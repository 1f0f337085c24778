// The six decoders through Decode: PNG conformance pictures, pictures written by ImageMagick
// in the variants each format is met in, and byte-built GIFs for frame placement.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>
#include <turbojpeg.h>

#include "base/cancel.h"
#include "jpeg_writer.h"
#include "picture/decode.h"
#include "picture/decoders/decoder.h"
#include "picture/orientation.h"
#include "picture/reduce.h"
#include "picture/upright.h"
#include "recording_sink.h"
#include "support/picture_bytes.h"
#include "support/pictures.h"

namespace {

namespace fs = std::filesystem;
using picture::decoders::Status;
using testsupport::Bytes;
using testsupport::cmykJpeg;
using testsupport::encodeJpeg;

Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

picture::PicturePtr decodeOk(const Bytes& bytes) {
  const picture::Decoded r = picture::Decode({}, bytes);
  EXPECT_FALSE(r.Err) << r.Err.text();
  return r.Image;
}

// Compares a picture with expected RGBA bytes; colours of pixels that are fully transparent
// in the expectation are not compared, their alpha is. Reports the first difference.
void expectPixels(const picture::Picture& pic, std::int64_t w, std::int64_t h, const Bytes& want,
                  int tolerance) {
  ASSERT_EQ(pic.Width, w);
  ASSERT_EQ(pic.Height, h);
  ASSERT_EQ(want.size(), pic.ByteSize());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::size_t pixel = i / 4;
    if (i % 4 != 3 && want[pixel * 4 + 3] == 0) continue;
    const int d = std::abs(int(pic.Pixels[i]) - int(want[i]));
    if (d > tolerance) {
      FAIL() << "pixel (" << pixel % w << ", " << pixel / w << ") channel " << i % 4 << ": got "
             << int(pic.Pixels[i]) << ", want " << int(want[i]);
    }
  }
}

bool decodeErrorIsClean(const base::Error& err) {
  return err == picture::kCouldNotDecode || err == picture::kUnsupportedPicture;
}

TEST(PngSuite, DecodesToTheExpectedPixels) {
  const fs::path dir = fs::path(LUMASCOPE_TESTDATA) / "pngsuite";
  if (!fs::exists(dir)) GTEST_SKIP() << "no PngSuite at " << dir;
  std::ifstream manifest(dir / "manifest.tsv");
  ASSERT_TRUE(manifest) << dir;
  std::string line;
  std::getline(manifest, line);  // column names
  int files = 0;
  while (std::getline(manifest, line)) {
    std::vector<std::string> fields;
    std::istringstream columns(line);
    for (std::string f; std::getline(columns, f, '\t');)
      fields.push_back(f);
    ASSERT_EQ(fields.size(), 4u) << line;
    const std::string& name = fields[0];
    const std::string& how = fields[3];
    SCOPED_TRACE(name);
    ++files;
    const picture::Decoded r = picture::Decode({}, readFile(dir / (name + ".png")));
    if (how == "corrupt") {
      if (name != "xcsn0g01") {
        EXPECT_TRUE(decodeErrorIsClean(r.Err)) << r.Err.text();
      }
      continue;
    }
    EXPECT_TRUE(r.Image) << r.Err.text();
    if (r.Image) {
      expectPixels(*r.Image, std::stoll(fields[1]), std::stoll(fields[2]),
                   readFile(dir / "expected" / (name + ".rgba")), how == "within 1" ? 1 : 0);
    }
  }
  EXPECT_EQ(files, 175);
}

// Pictures written by ImageMagick at test time into a directory of their own.
class Written : public testsupport::PictureSuite {
 protected:
  // Runs convert with the arguments and gives the bytes of the file it wrote. A file name
  // stands for its arguments: a file already written is reused.
  static Bytes convert(const std::string& args, const std::string& file) {
    return pictures().WriteOnce(args, file);
  }
  // What ImageMagick itself decodes from a written file (its first frame), as 8-bit RGBA.
  static Bytes reference(const std::string& file) { return pictures().Rgba(file); }
};

// 50 × 30 (partial tiles and strips), red growing to the right, green downwards.
const std::string kBase =
    "-size 50x30 xc:'rgb(0,0,128)' -channel R -fx i/w -channel G -fx j/h +channel";
// The same with alpha from 0 at the top-left corner to nearly opaque at the bottom-right.
const std::string kBaseAlpha = kBase + " -alpha set -channel A -fx '(i+j)/(w+h)' +channel";

struct WrittenCase {
  const char* file;
  std::string args;
  int tolerance;
};

const WrittenCase kWrittenCases[] = {
    {"baseline.jpg", kBase + " -depth 8 -quality 95", 3},
    {"progressive.jpg", kBase + " -depth 8 -interlace Plane", 3},
    {"grey.jpg", kBase + " -depth 8 -colorspace Gray -type Grayscale", 3},
    // libjpeg stores CMYK as YCCK unless told otherwise, with Adobe's inverted samples.
    {"ycck.jpg", kBase + " -depth 8 -colorspace CMYK", 3},
    {"palette.gif", kBase + " -colors 64", 0},
    {"rgb-lzw.tif", kBase + " -depth 8 -compress lzw", 0},
    {"straight-alpha.tif", kBaseAlpha + " -depth 8 -define tiff:alpha=unassociated", 0},
    {"associated-alpha.tif", kBaseAlpha + " -depth 8 -define tiff:alpha=associated", 2},
    {"tiled.tif", kBase + " -depth 8 -compress zip -define tiff:tile-geometry=16x16", 0},
    {"16bit.tif", kBaseAlpha + " -depth 16 -define tiff:alpha=unassociated", 1},
    // The colour map holds 16-bit values, which ImageMagick scales to 8 bits by truncation.
    {"palette.tif", kBase + " -depth 8 -colors 16 -type Palette", 1},
    {"planar.tif", kBase + " -depth 8 -interlace Plane", 0},
    {"bilevel.tif", kBase + " -monochrome", 0},
    {"grey16.tif", kBase + " -colorspace Gray -depth 16", 1},
    {"jpeg.tif", kBase + " -depth 8 -compress jpeg", 4},
    {"cmyk.tif", kBase + " -depth 8 -colorspace CMYK", 2},
    {"lossless.webp", kBaseAlpha + " -depth 8 -define webp:lossless=true", 0},
    {"lossy.webp", kBase + " -depth 8 -quality 80", 2},
    {"picture.bmp", kBase + " -depth 8", 0},
};

TEST_F(Written, DecodesLikeImageMagick) {
  for (const WrittenCase& c : kWrittenCases) {
    SCOPED_TRACE(c.file);
    const picture::PicturePtr pic = decodeOk(convert(c.args, c.file));
    if (!pic) continue;
    expectPixels(*pic, 50, 30, reference(c.file), c.tolerance);
  }
}

TEST_F(Written, TruncatedFilesFailCleanly) {
  for (const WrittenCase& c : kWrittenCases) {
    const bool jpeg = std::string(c.file).ends_with(".jpg");
    // JPEGs also tagged with an orientation, which takes the banded decode.
    for (int orientation : jpeg ? std::vector{0, 6} : std::vector{0}) {
      Bytes whole = convert(c.args, c.file);
      if (orientation) whole = testsupport::WithExifOrientation(whole, orientation);
      for (std::size_t keep : {whole.size() / 2, whole.size() * 9 / 10, std::size_t{16}}) {
        SCOPED_TRACE(std::string(c.file) + " orientation " + std::to_string(orientation) +
                     " cut to " + std::to_string(keep));
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
        const picture::Decoded r = picture::Decode({}, cut);
        EXPECT_FALSE(r.Image);
        EXPECT_TRUE(decodeErrorIsClean(r.Err)) << r.Err.text();
      }
    }
  }
}

TEST_F(Written, StraightAlphaTiffKeepsColourOfTransparentPixels) {
  const picture::PicturePtr pic = decodeOk(convert(
      "-size 2x1 xc:'rgba(200,100,50,0)' -depth 8 -define tiff:alpha=unassociated", "clear.tif"));
  ASSERT_TRUE(pic);
  EXPECT_EQ(Bytes(pic->Pixels.get(), pic->Pixels.get() + 4), (Bytes{200, 100, 50, 0}));
}

TEST_F(Written, TiffOrientationTagIsIgnored) {
  const picture::PicturePtr pic =
      decodeOk(convert(kBase + " -depth 8 -orient RightTop", "turned.tif"));
  ASSERT_TRUE(pic);
  expectPixels(*pic, 50, 30, reference("turned.tif"), 0);
}

TEST_F(Written, AnimatedWebpGivesItsFirstFrame) {
  const picture::PicturePtr pic =
      decodeOk(convert("-size 8x6 xc:red xc:blue -loop 0 -define webp:lossless=true", "anim.webp"));
  ASSERT_TRUE(pic);
  ASSERT_EQ(pic->Width, 8);
  EXPECT_EQ(Bytes(pic->Pixels.get(), pic->Pixels.get() + 4), (Bytes{255, 0, 0, 255}));
}

TEST_F(Written, JpegTurnedUprightByExifOrientation) {
  const Bytes plain = convert(kBase + " -depth 8 -quality 95", "upright.jpg");
  const picture::PicturePtr stored = decodeOk(plain);
  ASSERT_TRUE(stored);
  // Orientation 1 is the picture as stored.
  const picture::PicturePtr one = decodeOk(testsupport::WithExifOrientation(plain, 1));
  ASSERT_TRUE(one);
  expectPixels(*one, 50, 30, Bytes(stored->Pixels.get(), stored->Pixels.get() + stored->ByteSize()),
               0);
  // Orientation 6, turned clockwise: destination (x, y) takes source (y, H - 1 - x).
  const picture::PicturePtr six = decodeOk(testsupport::WithExifOrientation(plain, 6));
  ASSERT_TRUE(six);
  ASSERT_EQ(six->Width, 30);
  ASSERT_EQ(six->Height, 50);
  for (std::int64_t y = 0; y < 50; ++y) {
    for (std::int64_t x = 0; x < 30; ++x) {
      const std::uint8_t* got = six->Row(y) + x * 4;
      const std::uint8_t* src = stored->Row(29 - x) + y * 4;
      ASSERT_EQ(Bytes(got, got + 4), Bytes(src, src + 4)) << x << "," << y;
    }
  }
  // A second turned picture of another size on the same thread.
  const picture::PicturePtr small =
      decodeOk(testsupport::WithExifOrientation(convert("-size 4x2 xc:red", "small.jpg"), 8));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->Width, 2);
  EXPECT_EQ(small->Height, 4);
}

TEST_F(Written, CancelledLoadOfTaggedJpegGivesTheCancellationError) {
  auto [ctx, cancel] = base::CancelContext::NewRoot();
  cancel();
  const picture::Decoded r = picture::Decode(
      ctx, testsupport::WithExifOrientation(convert(kBase + " -quality 95", "cancel.jpg"), 6));
  EXPECT_EQ(r.Err, base::kCancelled);
  EXPECT_FALSE(r.Image);
}

// Pictures 50 × 300 of each format in the variants each codec reads differently: a codec that
// goes row by row gives bands of 128, 128 and 44 rows, one that decodes whole gives one band.
struct BandCase {
  const char* file;
  std::string args;
  int tolerance;  // against ImageMagick's reading
  bool whole;
};

const std::string kTall =
    "-size 50x300 xc:'rgb(0,0,128)' -channel R -fx i/w -channel G -fx j/h +channel";
const std::string kTallAlpha = kTall + " -alpha set -channel A -fx '(i+j)/(w+h)' +channel";

const BandCase kBandCases[] = {
    {"tall.jpg", kTall + " -depth 8 -quality 95", 3, false},
    {"tall-progressive.jpg", kTall + " -depth 8 -interlace Plane", 3, false},
    {"tall-ycck.jpg", kTall + " -depth 8 -colorspace CMYK", 3, false},
    {"tall.png", kTallAlpha + " -depth 8", 0, false},
    {"tall-interlaced.png", kTall + " -depth 8 -interlace PNG", 0, true},
    {"tall.gif", kTall + " -colors 64", 0, false},
    {"tall-interlaced.gif", kTall + " -colors 64 -interlace GIF", 0, true},
    {"tall.bmp", kTall + " -depth 8", 0, false},
    {"tall-alpha.bmp", kTallAlpha + " -depth 8", 0, false},
    {"tall-rle.bmp", kTall + " -colors 16 -compress RLE", 0, true},
    // Strips of 7 rows, which no band boundary but the last meets.
    {"tall-strips.tif", kTall + " -depth 8 -compress lzw -define tiff:rows-per-strip=7", 0, false},
    {"tall-tiled.tif", kTall + " -depth 8 -compress zip -define tiff:tile-geometry=16x16", 0,
     false},
    {"tall-planar.tif", kTall + " -depth 8 -interlace Plane", 0, false},
    {"tall-associated.tif", kTallAlpha + " -depth 8 -define tiff:alpha=associated", 2, false},
    {"tall-jpeg.tif", kTall + " -depth 8 -compress jpeg", 4, false},
    // Read by libtiff's general reader, which writes the whole raster.
    {"tall-cmyk.tif", kTall + " -depth 8 -colorspace CMYK", 2, true},
    {"tall-lossless.webp", kTallAlpha + " -depth 8 -define webp:lossless=true", 0, true},
    {"tall-lossy.webp", kTall + " -depth 8 -quality 80", 2, true},
    {"tall-animated.webp", "-size 50x300 xc:red xc:blue -loop 0 -define webp:lossless=true", 0,
     true},
};

using BandList = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Every codec hands its rows over in bands, into the memory the sink offers or into its own,
// with the pixels Decode gives; the sink can stop it at any band.
TEST_F(Written, EveryFormatDecodesInBandsIntoTheSinksMemoryOrItsOwn) {
  const BandList threeBands = {{0, 128}, {128, 128}, {256, 44}};
  const BandList oneBand = {{0, 300}};
  for (const BandCase& c : kBandCases) {
    SCOPED_TRACE(c.file);
    const Bytes bytes = convert(c.args, c.file);
    const picture::PicturePtr decoded = decodeOk(bytes);
    if (!decoded) continue;
    expectPixels(*decoded, 50, 300, reference(c.file), c.tolerance);
    for (bool offer : {false, true}) {
      SCOPED_TRACE(offer ? "offered memory" : "no memory offered");
      testsupport::RecordingSink sink;
      sink.OfferPlace = offer;
      ASSERT_EQ(testsupport::DecodeInto(bytes, sink), Status::Ok);
      EXPECT_EQ(sink.Starts, 1);
      EXPECT_EQ(sink.Bands, c.whole ? oneBand : threeBands);
      // Offered memory is always taken: the upright picture of orientation 1 costs no copy.
      EXPECT_EQ(sink.Placed, offer ? static_cast<int>(sink.Bands.size()) : 0);
      ASSERT_EQ(sink.Picture->ByteSize(), decoded->ByteSize());
      EXPECT_EQ(std::memcmp(sink.Picture->Pixels.get(), decoded->Pixels.get(), decoded->ByteSize()),
                0);
    }
    for (int stopAt : c.whole ? std::vector{1} : std::vector{1, 2}) {
      testsupport::RecordingSink sink;
      sink.StopAt = stopAt;
      EXPECT_EQ(testsupport::DecodeInto(bytes, sink), Status::Stopped) << "stop at " << stopAt;
      EXPECT_EQ(sink.Bands.size(), static_cast<std::size_t>(stopAt));
    }
  }
}

// The sink Decode uses turns a picture of any format band by band into what orientJPEG makes of
// the whole decoded picture. Only JPEGs carry an orientation so far, so it is given here.
TEST_F(Written, UprightSinkTurnsEveryFormatAsOrientJpegTurnsTheWholePicture) {
  for (const BandCase& c : kBandCases) {
    SCOPED_TRACE(c.file);
    const Bytes bytes = convert(c.args, c.file);
    const picture::PicturePtr stored = decodeOk(bytes);
    if (!stored) continue;
    picture::decoders::Info info;
    ASSERT_EQ(picture::decoders::FindCodec(bytes)->Probe(bytes, info), Status::Ok);
    // The sink borrows the context, which must outlive it.
    const base::CancelContext live;
    for (int o = 1; o <= 8; ++o) {
      info.Orientation = o;
      picture::UprightSink sink(live, info);
      ASSERT_EQ(testsupport::DecodeInto(bytes, sink), Status::Ok) << o;
      const std::unique_ptr<picture::Picture> got = sink.Take();
      // Orientation 1 is the picture as decoded, alpha and all.
      std::unique_ptr<picture::Picture> turned;
      if (o > 1) turned = picture::orientJPEG({}, *stored, o).value();
      const picture::Picture& want = o > 1 ? *turned : *stored;
      ASSERT_EQ(got->Width, want.Width) << o;
      ASSERT_EQ(got->Height, want.Height) << o;
      EXPECT_EQ(std::memcmp(got->Pixels.get(), want.Pixels.get(), want.ByteSize()), 0)
          << "orientation " << o;
    }
  }
}

// The bytes of a file damaged at about its middle: cut there, or (`inPlace`, for a TIFF, whose
// directory ImageMagick writes after the strips) with a few bytes of the strip data there flipped.
Bytes damagedAtHalf(const Bytes& whole, bool inPlace) {
  if (!inPlace)
    return Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  Bytes out = whole;
  const std::size_t directory =
      whole[4] | whole[5] << 8 | whole[6] << 16 | std::size_t{whole[7]} << 24;
  for (std::size_t i = directory / 2; i < directory / 2 + 8; ++i)
    out[i] ^= 0x5A;
  return out;
}

// The PNG with its pixel data in IDAT chunks of 1 KiB, as libpng writes them in chunks of 8 KiB:
// ImageMagick writes one, and a PNG cut inside its only IDAT chunk shows no row.
Bytes inSmallChunks(const Bytes& png) {
  Bytes out(png.begin(), png.begin() + 8);
  Bytes data;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::size_t n =
        std::size_t{png[at]} << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
    const std::string type(png.begin() + static_cast<std::ptrdiff_t>(at + 4),
                           png.begin() + static_cast<std::ptrdiff_t>(at + 8));
    const auto body = png.begin() + static_cast<std::ptrdiff_t>(at + 8);
    if (type == "IDAT") {
      data.insert(data.end(), body, body + static_cast<std::ptrdiff_t>(n));
    } else {
      for (std::size_t i = 0; i < data.size(); i += 1024) {
        const auto from = data.begin() + static_cast<std::ptrdiff_t>(i);
        testsupport::pngChunk(out, "IDAT",
                              Bytes(from, from + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                     1024, data.size() - i))));
      }
      data.clear();
      testsupport::pngChunk(out, type.c_str(), Bytes(body, body + static_cast<std::ptrdiff_t>(n)));
    }
    at += 12 + n;
  }
  return out;
}

// The rows of `part` from the top that equal the full picture's; every row below them must be
// transparent black.
std::int64_t rowsShown(const picture::Picture& part, const picture::Picture& full) {
  const std::size_t rowBytes = static_cast<std::size_t>(full.Width * 4);
  std::int64_t k = 0;
  while (k < full.Height && std::memcmp(part.Row(k), full.Row(k), rowBytes) == 0)
    ++k;
  for (std::int64_t y = k; y < full.Height; ++y) {
    const bool clear =
        std::all_of(part.Row(y), part.Row(y) + rowBytes, [](std::uint8_t b) { return b == 0; });
    if (!clear) {
      ADD_FAILURE() << "row " << y << " is neither the full picture's nor transparent";
      return -1;
    }
  }
  return k;
}

struct PartialCase {
  const char* file;
  std::string args;
  bool shown;  // the rows above the damage are shown
  bool inPlace = false;
};

const PartialCase kPartialCases[] = {
    {"tall.jpg", kTall + " -depth 8 -quality 95", true},
    {"tall-ycck.jpg", kTall + " -depth 8 -colorspace CMYK", true},
    {"tall-noisy.png", kTallAlpha + " -seed 7 -attenuate 0.5 +noise Uniform -depth 8", true},
    // All the data in one IDAT chunk, as ImageMagick writes it: the damage is inside the chunk.
    {"tall-noisy-one-idat.png", kTallAlpha + " -seed 7 -attenuate 0.5 +noise Uniform -depth 8",
     true},
    {"tall.gif", kTall + " -colors 64", true},
    {"tall-zip-strips.tif", kTall + " -depth 8 -compress zip -define tiff:rows-per-strip=7", true,
     true},
    {"tall-lossless.webp", kTallAlpha + " -depth 8 -define webp:lossless=true", true},
    {"tall-lossy.webp", kTall + " -depth 8 -quality 80", true},
    // Read whole before a row comes out, or spread over the picture pass by pass: nothing shown.
    {"tall-progressive.jpg", kTall + " -depth 8 -interlace Plane", false},
    {"tall-interlaced.png", kTall + " -depth 8 -interlace PNG", false},
    {"tall-interlaced.gif", kTall + " -colors 64 -interlace GIF", false},
    {"tall-animated.webp", "-size 50x300 xc:red xc:blue -loop 0 -define webp:lossless=true", false},
};

// A picture damaged part way is shown for display with the rows above the damage and the
// rest transparent, beside the error; Decode still gives the error alone, and so does the display
// of a file cut inside its header.
TEST_F(Written, DamagedPictureIsShownDownToTheDamage) {
  for (const PartialCase& c : kPartialCases) {
    SCOPED_TRACE(c.file);
    Bytes whole = convert(c.args, c.file);
    const std::string name = c.file;
    if (name.ends_with(".png") && name.find("one-idat") == std::string::npos) {
      whole = inSmallChunks(whole);
    }
    const picture::PicturePtr full = decodeOk(whole);
    ASSERT_TRUE(full);
    const auto damaged = std::make_shared<const Bytes>(damagedAtHalf(whole, c.inPlace));

    const picture::Decoded plain = picture::Decode({}, *damaged);
    EXPECT_FALSE(plain.Image);
    EXPECT_EQ(plain.Err, picture::kCouldNotDecode) << plain.Err.text();

    const picture::Decoded shown = picture::DecodeForView({}, damaged, {});
    EXPECT_EQ(shown.Err, picture::kCouldNotDecode) << shown.Err.text();
    EXPECT_EQ(static_cast<bool>(shown.Image), c.shown);
    if (!shown.Image) continue;
    if (!c.shown) continue;
    ASSERT_EQ(shown.Image->Width, 50);
    ASSERT_EQ(shown.Image->Height, 300);
    const std::int64_t k = rowsShown(*shown.Image, *full);
    EXPECT_GT(k, 0);
    EXPECT_LT(k, 300);

    // At a size the codec does not make itself the rows that never came count as transparent.
    const picture::Decoded small = picture::DecodeForView({}, damaged, {20, 120});
    EXPECT_EQ(small.Err, picture::kCouldNotDecode);
    ASSERT_TRUE(small.Image);
    ASSERT_EQ(small.Image->Width, 20);
    ASSERT_EQ(small.Image->Height, 120);
    if (!std::string(c.file).ends_with(".jpg")) {
      // Reduced from the whole decode, so the same as reducing the part shown at full size.
      std::unique_ptr<picture::Reducer> r = picture::Reducer::Create(50, 300, 20, 120);
      r->Add(picture::PixelRows{shown.Image->Pixels.get(), 50, 300}, 0);
      const std::unique_ptr<picture::Picture> want = r->Take();
      const Bytes wantBytes(want->Pixels.get(), want->Pixels.get() + want->ByteSize());
      expectPixels(*small.Image, 20, 120, wantBytes, 1);
    } else {
      EXPECT_EQ(small.Image->Row(0)[3], 255);
      EXPECT_EQ(small.Image->Row(119)[3], 0);
    }

    const auto header = std::make_shared<const Bytes>(whole.begin(), whole.begin() + 16);
    const picture::Decoded cutShort = picture::DecodeForView({}, header, {});
    EXPECT_FALSE(cutShort.Image);
    EXPECT_EQ(cutShort.Err, picture::Decode({}, *header).Err);
  }
}

// The rows of a damaged picture that must be turned land where orientJPEG puts them, and the
// rest of the upright picture is transparent black, in every orientation.
TEST_F(Written, DamagedPictureIsTurnedDownToTheDamage) {
  const Bytes whole = inSmallChunks(
      convert(kTallAlpha + " -seed 7 -attenuate 0.5 +noise Uniform -depth 8", "tall-noisy.png"));
  const Bytes cut = damagedAtHalf(whole, false);
  const picture::Decoded stored =
      picture::DecodeForView({}, std::make_shared<const Bytes>(cut), {});
  ASSERT_TRUE(stored.Image);
  const picture::PicturePtr full = decodeOk(whole);
  const std::int64_t k = rowsShown(*stored.Image, *full);
  // White where a row came, clear where none did: turned, it tells where the rows went.
  const std::unique_ptr<picture::Picture> came = picture::Picture::Zeroed(50, 300);
  std::memset(came->Pixels.get(), 0xFF, static_cast<std::size_t>(50 * k * 4));
  picture::decoders::Info info;
  ASSERT_EQ(picture::decoders::FindCodec(cut)->Probe(cut, info), Status::Ok);
  const base::CancelContext live;
  for (int o = 2; o <= 8; ++o) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    info.Orientation = o;
    picture::UprightSink sink(live, info);
    ASSERT_EQ(testsupport::DecodeInto(cut, sink), Status::Damaged);
    const std::unique_ptr<picture::Picture> got = sink.TakePart();
    ASSERT_TRUE(got);
    const std::unique_ptr<picture::Picture> turned =
        picture::orientJPEG({}, *stored.Image, o).value();
    const std::unique_ptr<picture::Picture> where = picture::orientJPEG({}, *came, o).value();
    Bytes want(turned->Pixels.get(), turned->Pixels.get() + turned->ByteSize());
    for (std::size_t i = 0; i < want.size(); i += 4) {
      if (where->Pixels[i] == 0) std::fill_n(want.begin() + static_cast<std::ptrdiff_t>(i), 4, 0);
    }
    expectPixels(*got, turned->Width, turned->Height, want, 0);
  }
}

// Hands the bands on to the upright sink, and cancels the load's context after the first.
struct CancelAfterFirstBand : picture::decoders::RowSink {
  picture::UprightSink& upright;
  std::function<void()> cancel;
  int bands = 0;

  CancelAfterFirstBand(picture::UprightSink& u, std::function<void()> c)
      : upright(u), cancel(std::move(c)) {}
  Status Start(std::int64_t w, std::int64_t h) override { return upright.Start(w, h); }
  std::uint8_t* Place(std::int64_t y, std::int64_t n) override { return upright.Place(y, n); }
  Status Band(const picture::PixelRows& rows, std::int64_t y) override {
    const Status st = upright.Band(rows, y);
    if (++bands == 1) cancel();
    return st;
  }
};

// A load cancelled while its picture is decoded stops at the next band, with the cancellation
// error, whether the picture goes straight into place or is turned.
TEST_F(Written, LoadCancelledWhileDecodingStopsAtTheNextBand) {
  for (const char* file : {"tall.jpg", "tall.png"}) {
    const auto& c = *std::find_if(std::begin(kBandCases), std::end(kBandCases),
                                  [&](const BandCase& b) { return b.file == std::string(file); });
    const Bytes bytes = convert(c.args, c.file);
    picture::decoders::Info info;
    ASSERT_EQ(picture::decoders::FindCodec(bytes)->Probe(bytes, info), Status::Ok);
    for (int o : {1, 6}) {
      SCOPED_TRACE(std::string(file) + " orientation " + std::to_string(o));
      info.Orientation = o;
      auto [ctx, cancel] = base::CancelContext::NewRoot();
      picture::UprightSink upright(ctx, info);
      CancelAfterFirstBand sink(upright, cancel);
      EXPECT_EQ(testsupport::DecodeInto(bytes, sink), Status::Stopped);
      EXPECT_EQ(sink.bands, 2);
      EXPECT_EQ(upright.Err(), base::kCancelled);
      EXPECT_EQ(picture::DecodeError(Status::Stopped, upright.Err()), base::kCancelled);
    }
  }
}

// libjpeg's own decode at a reduced size, by way of TurboJPEG, which picks the scale that gives
// the largest picture within the size asked for.
Bytes turboJpegDecode(const Bytes& jpeg, std::int64_t width, std::int64_t height) {
  Bytes out(static_cast<std::size_t>(width * height * 4));
  tjhandle tj = tjInitDecompress();
  const int rc = tjDecompress2(tj, jpeg.data(), jpeg.size(), out.data(), static_cast<int>(width),
                               static_cast<int>(width * 4), static_cast<int>(height), TJPF_RGBA, 0);
  EXPECT_EQ(rc, 0) << tjGetErrorStr2(tj);
  tjDestroy(tj);
  return out;
}

// A JPEG decoded at 1/2, 1/4 and 1/8 of its size comes at each side divided and rounded up,
// with the pixels libjpeg gives at that scale; other reductions, and reductions of formats
// without a cheap one, are refused.
TEST_F(Written, JpegDecodesAtHalfQuarterAndEighthSize) {
  const std::pair<const char*, std::string> forms[] = {
      {"baseline", "-quality 95 -sampling-factor 1x1"},
      {"subsampled", "-sampling-factor 2x2 -quality 80"},
      {"progressive", "-interlace Plane"},
      {"grey", "-colorspace Gray -type Grayscale"},
  };
  for (const auto& [w, h] : {std::pair{67, 45}, std::pair{301, 203}, std::pair{1000, 130}}) {
    for (const auto& [form, args] : forms) {
      const std::string size = std::to_string(w) + "x" + std::to_string(h);
      const std::string file = std::string("reduced-") + form + "-" + size + ".jpg";
      SCOPED_TRACE(file);
      const Bytes jpeg = convert("-seed 3 -size " + size + " plasma:fractal " + args, file);
      for (int reduction : {2, 4, 8}) {
        testsupport::RecordingSink sink;
        ASSERT_EQ(testsupport::DecodeInto(jpeg, sink, reduction), Status::Ok) << reduction;
        const std::int64_t rw = (w + reduction - 1) / reduction;
        const std::int64_t rh = (h + reduction - 1) / reduction;
        ASSERT_EQ(sink.Picture->Width, rw) << reduction;
        ASSERT_EQ(sink.Picture->Height, rh) << reduction;
        EXPECT_TRUE(sink.CoveredOnce());
        EXPECT_EQ(Bytes(sink.Picture->Pixels.get(),
                        sink.Picture->Pixels.get() + sink.Picture->ByteSize()),
                  turboJpegDecode(jpeg, rw, rh))
            << "reduction " << reduction;
      }
      for (int reduction : {0, 3, 16}) {
        testsupport::RecordingSink sink;
        EXPECT_EQ(testsupport::DecodeInto(jpeg, sink, reduction), Status::Unsupported);
        EXPECT_EQ(sink.Starts, 0);
      }
    }
  }
  testsupport::RecordingSink png;
  EXPECT_EQ(
      testsupport::DecodeInto(testsupport::png(4, 4, 8, 6, std::vector(4, Bytes(16))), png, 2),
      Status::Unsupported);
}

TEST(Codec, CoveringReductionIsTheLargestWhoseSizeStillCoversTheNeed) {
  const picture::decoders::Codec* jpeg = picture::decoders::FindCodec(Bytes{0xFF, 0xD8});
  const picture::decoders::Codec* png = picture::decoders::FindCodec(testsupport::pngSignature());
  ASSERT_TRUE(jpeg && png);
  picture::decoders::Info info;
  info.Width = 6000;
  info.Height = 4001;
  const struct {
    std::int64_t width, height;
    int want;
  } cases[] = {
      {6000, 4001, 1}, {3001, 10, 1}, {3000, 2001, 2}, {3000, 2002, 1}, {1500, 1001, 4},
      {1501, 1000, 2}, {750, 501, 8}, {1, 1, 8},       {751, 1, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(picture::decoders::CoveringReduction(*jpeg, info, c.width, c.height), c.want)
        << c.width << "x" << c.height;
    EXPECT_EQ(picture::decoders::CoveringReduction(*png, info, c.width, c.height), 1);
  }
}

TEST(Jpeg, PlainCmykWithAndWithoutAdobeInversion) {
  // Red (full magenta and yellow ink) and half black, as ink amounts.
  const std::array<std::uint8_t, 4> red{0, 255, 255, 0}, grey{0, 0, 0, 128};
  auto inverted = [](std::array<std::uint8_t, 4> ink) {
    for (auto& v : ink)
      v = static_cast<std::uint8_t>(255 - v);
    return ink;
  };
  for (bool adobe : {false, true}) {
    SCOPED_TRACE(adobe ? "Adobe" : "plain");
    const picture::PicturePtr pic = decodeOk(adobe ? cmykJpeg(inverted(red), inverted(grey), true)
                                                   : cmykJpeg(red, grey, false));
    if (!pic) continue;
    Bytes want;
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 16; ++x) {
        const Bytes px = x < 8 ? Bytes{255, 0, 0, 255} : Bytes{127, 127, 127, 255};
        want.insert(want.end(), px.begin(), px.end());
      }
    }
    expectPixels(*pic, 16, 8, want, 2);
  }
}

// Decode of a JPEG tagged with each orientation gives exactly what orientJPEG makes of the
// decode of the untagged stream, in the forms JPEGs are met in and on sizes with ragged MCUs and
// a ragged last band.
TEST_F(Written, TaggedJpegEqualsOrientJpegOfTheStoredPicture) {
  const std::pair<const char*, std::string> forms[] = {
      {"baseline", "-quality 95"},         {"subsampled", "-sampling-factor 2x2 -quality 80"},
      {"progressive", "-interlace Plane"}, {"grey", "-colorspace Gray -type Grayscale"},
      {"ycck", "-colorspace CMYK"},
  };
  std::vector<std::pair<std::string, Bytes>> jpegs;
  for (const std::string size : {"37x19", "67x45", "50x300"}) {
    for (const auto& [form, args] : forms) {
      const std::string file = std::string(form) + "-" + size + ".jpg";
      jpegs.emplace_back(file, convert("-seed 5 -size " + size + " plasma:fractal " + args, file));
    }
  }
  // Wider than ImageMagick writes, so wide that its bands hold fewer rows than usual: noise
  // from a fixed seed, baseline and progressive.
  Bytes noise(33000 * 40 * 3);
  std::uint32_t seed = 1;
  for (std::uint8_t& v : noise) {
    seed = seed * 1664525 + 1013904223;
    v = static_cast<std::uint8_t>(seed >> 24);
  }
  for (bool progressive : {false, true}) {
    jpegs.emplace_back(progressive ? "wide progressive" : "wide",
                       encodeJpeg(33000, 40, 3, JCS_RGB, noise, [=](jpeg_compress_struct& c) {
                         if (progressive) jpeg_simple_progression(&c);
                       }));
  }
  for (const auto& [name, plain] : jpegs) {
    SCOPED_TRACE(name);
    const picture::PicturePtr stored = decodeOk(plain);
    if (!stored) continue;
    for (int o = 1; o <= 8; ++o) {
      const picture::PicturePtr got = decodeOk(testsupport::WithExifOrientation(plain, o));
      if (!got) continue;
      std::unique_ptr<picture::Picture> turned;
      if (o > 1) turned = picture::orientJPEG({}, *stored, o).value();
      const picture::Picture& want = o > 1 ? *turned : *stored;
      ASSERT_EQ(got->Width, want.Width) << o;
      ASSERT_EQ(got->Height, want.Height) << o;
      EXPECT_EQ(std::memcmp(got->Pixels.get(), want.Pixels.get(), want.ByteSize()), 0)
          << "orientation " << o;
    }
  }
}

// The progressive JPEG with its last scan repeated: libjpeg only warns about the repeated
// refinement and decodes every copy, a whole pass over the picture each.
Bytes withRepeatedLastScan(const Bytes& jpeg, int copies) {
  std::size_t sos = 0;
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) sos = i;
  }
  const auto scanBegin = jpeg.begin() + static_cast<std::ptrdiff_t>(sos);
  const auto eoi = jpeg.end() - 2;
  Bytes out(jpeg.begin(), eoi);
  for (int i = 0; i < copies; ++i)
    out.insert(out.end(), scanBegin, eoi);
  out.insert(out.end(), eoi, jpeg.end());
  return out;
}

// ImageMagick's progressive JPEG walks its picture's blocks about 6 times; each copy of its last
// scan, a refinement of the luma AC coefficients, adds about 0.7 of such a walk.
TEST_F(Written, JpegWhoseScansWalkThePictureTooOftenIsRefused) {
  const Bytes progressive = convert(kBase + " -depth 8 -interlace Plane", "scans.jpg");
  ASSERT_GT(progressive.size(), 4u);
  EXPECT_TRUE(decodeOk(withRepeatedLastScan(progressive, 4)));
  // Fewer than a hundred scans, but more than twice the walks of any encoder's.
  EXPECT_EQ(picture::Decode({}, withRepeatedLastScan(progressive, 40)).Err,
            picture::kCouldNotDecode);
  EXPECT_EQ(picture::Decode({}, withRepeatedLastScan(progressive, 400)).Err,
            picture::kCouldNotDecode);
  // Also when the picture is turned while it is decoded.
  EXPECT_EQ(picture::Decode(
                {}, testsupport::WithExifOrientation(withRepeatedLastScan(progressive, 40), 6))
                .Err,
            picture::kCouldNotDecode);
}

// A progressive script longer than libjpeg's, of the kind other encoders write: DC in two steps
// of precision, AC split into three bands and sent in three steps, for each component.
std::vector<jpeg_scan_info> longProgression(int components) {
  std::vector<jpeg_scan_info> script;
  const auto scan = [&](int first, int count, int ss, int se, int ah, int al) {
    jpeg_scan_info s{};
    s.comps_in_scan = count;
    for (int i = 0; i < count; ++i)
      s.component_index[i] = first + i;
    s.Ss = ss;
    s.Se = se;
    s.Ah = ah;
    s.Al = al;
    script.push_back(s);
  };
  scan(0, components, 0, 0, 0, 1);
  for (int k = 0; k < components; ++k) {
    scan(k, 1, 1, 5, 0, 2);
    scan(k, 1, 6, 20, 0, 2);
    scan(k, 1, 21, 63, 0, 2);
  }
  scan(0, components, 0, 0, 1, 0);
  for (int k = 0; k < components; ++k) {
    scan(k, 1, 1, 63, 2, 1);
    scan(k, 1, 1, 63, 1, 0);
  }
  return script;
}

// Progressive JPEGs as libjpeg's encoder writes them for ImageMagick, jpegtran, cjpeg and the
// like (jpeg_simple_progression), and with the longer script above, with restart markers: each
// decodes, whatever the number and the work of its scans. The layouts with the most blocks per
// pixel come at the largest size Decode takes, the others at a ragged size.
TEST(Jpeg, ProgressiveFromEncodersDecodes) {
  struct Case {
    const char* name;
    int width, height, components;
    J_COLOR_SPACE in, stored;
    int lumaFactor;  // horizontal and vertical sampling factor of the first component
  };
  const Case cases[] = {{"grey", 1001, 667, 1, JCS_GRAYSCALE, JCS_GRAYSCALE, 1},
                        {"4:2:0", 1001, 667, 3, JCS_RGB, JCS_YCbCr, 2},
                        {"4:4:4", 8192, 4096, 3, JCS_RGB, JCS_YCbCr, 1},
                        {"CMYK", 8192, 4096, 4, JCS_CMYK, JCS_CMYK, 1}};
  for (const Case& t : cases) {
    // Every sample different from its neighbours, smooth enough to encode fast.
    Bytes samples(static_cast<std::size_t>(t.width) * static_cast<std::size_t>(t.height) *
                  static_cast<std::size_t>(t.components));
    std::size_t i = 0;
    for (int y = 0; y < t.height; ++y) {
      for (int x = 0; x < t.width; ++x) {
        for (int k = 0; k < t.components; ++k)
          samples[i++] = static_cast<std::uint8_t>(x * (k + 1) / 37 + y * (3 - k % 3) / 23);
      }
    }
    const std::vector<jpeg_scan_info> script = longProgression(t.components);
    for (bool simple : {true, false}) {
      SCOPED_TRACE(std::string(t.name) + (simple ? ", libjpeg's progression" : ", long"));
      const Bytes jpeg =
          encodeJpeg(t.width, t.height, t.components, t.in, samples, [&](jpeg_compress_struct& c) {
            jpeg_set_colorspace(&c, t.stored);
            c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = t.lumaFactor;
            if (simple) {
              jpeg_simple_progression(&c);
            } else {
              c.scan_info = script.data();
              c.num_scans = static_cast<int>(script.size());
              c.restart_in_rows = 1;
            }
          });
      const picture::PicturePtr pic = decodeOk(jpeg);
      if (!pic) continue;
      EXPECT_EQ(pic->Width, t.width);
      EXPECT_EQ(pic->Height, t.height);
    }
  }
}

std::vector<std::array<std::uint8_t, 3>> kRgb = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

TEST(Gif, FirstFramePlacedAtItsOffsetWithTransparency) {
  // A 3 × 2 frame at (2, 1) on a 6 × 4 screen; index 1 is transparent.
  const Bytes gif = testsupport::gif(6, 4, kRgb,
                                     {.Left = 2,
                                      .Top = 1,
                                      .Width = 3,
                                      .Height = 2,
                                      .Transparent = 1,
                                      .Indexes = {0, 1, 2, 2, 1, 0}});
  const picture::PicturePtr pic = decodeOk(gif);
  ASSERT_TRUE(pic);
  Bytes want(6 * 4 * 4, 0);
  auto set = [&](int x, int y, std::array<std::uint8_t, 3> c) {
    std::copy(c.begin(), c.end(), want.begin() + (y * 6 + x) * 4);
    want[static_cast<std::size_t>((y * 6 + x) * 4 + 3)] = 255;
  };
  set(2, 1, kRgb[0]);
  set(4, 1, kRgb[2]);
  set(2, 2, kRgb[2]);
  set(4, 2, kRgb[0]);
  const Bytes got(pic->Pixels.get(), pic->Pixels.get() + pic->ByteSize());
  EXPECT_EQ(got, want);  // everything else, the transparent index included, is transparent black
}

TEST(Gif, FrameReachingPastTheScreenIsClipped) {
  const Bytes gif = testsupport::gif(
      3, 2, kRgb, {.Left = 1, .Top = 1, .Width = 4, .Height = 3, .Indexes = Bytes(12, 2)});
  const picture::PicturePtr pic = decodeOk(gif);
  ASSERT_TRUE(pic);
  ASSERT_EQ(pic->Width, 3);
  ASSERT_EQ(pic->Height, 2);
  const Bytes got(pic->Pixels.get(), pic->Pixels.get() + pic->ByteSize());
  EXPECT_EQ(got, (Bytes{0, 0, 0, 0, 0, 0, 0,   0,   0, 0, 0,   0,  //
                        0, 0, 0, 0, 0, 0, 255, 255, 0, 0, 255, 255}));
}

TEST(Gif, InterlacedRowsLandInPlace) {
  testsupport::GifFrame f{.Width = 2, .Height = 11, .Interlaced = true, .Indexes = {}};
  for (int y = 0; y < 11; ++y)
    f.Indexes.insert(f.Indexes.end(), 2, static_cast<std::uint8_t>(y % 3));
  const picture::PicturePtr pic = decodeOk(testsupport::gif(2, 11, kRgb, f));
  ASSERT_TRUE(pic);
  for (int y = 0; y < 11; ++y) {
    const auto& c = kRgb[static_cast<std::size_t>(y % 3)];
    EXPECT_EQ(Bytes(pic->Row(y), pic->Row(y) + 3), Bytes(c.begin(), c.end())) << "row " << y;
  }
}

}  // namespace

// Some encoders write all pixel data as one IDAT chunk; the limits that keep small files from
// allocating much for text or profiles must not refuse it.
TEST(Png, PixelDataInOneChunkOverSixteenMebibytes) {
  constexpr std::uint32_t kWidth = 2100, kHeight = 2100;  // 17.6 MB of RGBA rows
  std::vector<Bytes> rows(kHeight, Bytes(kWidth * 4));
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth * 4; ++x)
      rows[y][x] = static_cast<std::uint8_t>(x ^ y);
  const Bytes file = testsupport::png(kWidth, kHeight, 8, 6, rows);
  const picture::Decoded r = picture::Decode({}, file);
  ASSERT_TRUE(r.Image) << r.Err.text();
  EXPECT_EQ(r.Image->Row(kHeight - 1)[kWidth * 4 - 1],
            static_cast<std::uint8_t>((kWidth * 4 - 1) ^ (kHeight - 1)));
}

namespace {

// Hands out bytes in pieces of a given size, up to a given end (less than all of them for a
// stream cut short).
class PieceSource : public picture::decoders::ByteSource {
 public:
  PieceSource(const Bytes& bytes, std::size_t piece, std::size_t end)
      : bytes_(bytes), piece_(piece), end_(end) {}
  std::span<const std::uint8_t> Next() override {
    const std::size_t n = std::min(piece_, end_ - at_);
    const std::span<const std::uint8_t> out(bytes_.data() + at_, n);
    at_ += n;
    return out;
  }

 private:
  const Bytes& bytes_;
  const std::size_t piece_;
  const std::size_t end_;
  std::size_t at_ = 0;
};

// JPEGs of one scan and PNGs decode from their bytes as they arrive, in pieces of any size, to
// what the decode of all the bytes gives; bytes that end early give what the bytes cut short
// there give (half of them fail). A
// multi-scan JPEG, and the formats whose library wants the whole bytes, are left to that decode
// before anything reaches the sink.
TEST_F(Written, JpegAndPngDecodeAsTheirBytesArrive) {
  struct Case {
    const char* file;
    std::vector<int> reductions;
    bool arriving;
  };
  const Case cases[] = {
      {"tall.jpg", {1, 2, 8}, true},
      {"tall-ycck.jpg", {1, 4}, true},
      {"tall.png", {1}, true},
      {"tall-interlaced.png", {1}, true},
      {"tall-progressive.jpg", {1}, false},
      {"tall.gif", {1}, false},
      {"tall-strips.tif", {1}, false},
  };
  for (const Case& c : cases) {
    const auto& bc =
        *std::find_if(std::begin(kBandCases), std::end(kBandCases),
                      [&](const BandCase& b) { return b.file == std::string(c.file); });
    const Bytes bytes = convert(bc.args, bc.file);
    const picture::decoders::Codec* codec = picture::decoders::FindCodec(bytes);
    ASSERT_TRUE(codec) << c.file;
    for (int reduction : c.reductions) {
      testsupport::RecordingSink whole;
      ASSERT_EQ(picture::decoders::DecodeRows(*codec, bytes, reduction, whole), Status::Ok);
      for (std::size_t piece : {std::size_t{1}, std::size_t{997}, bytes.size()}) {
        SCOPED_TRACE(std::string(c.file) + " at 1/" + std::to_string(reduction) + " in pieces of " +
                     std::to_string(piece));
        PieceSource source(bytes, piece, bytes.size());
        testsupport::RecordingSink sink;
        const Status st = picture::decoders::DecodeStream(*codec, source, reduction, sink);
        if (!c.arriving) {
          EXPECT_EQ(st, Status::Unsupported);
          EXPECT_EQ(sink.Starts, 0);
          continue;
        }
        ASSERT_EQ(st, Status::Ok);
        EXPECT_EQ(sink.Bands, whole.Bands);
        ASSERT_EQ(sink.Picture->ByteSize(), whole.Picture->ByteSize());
        EXPECT_EQ(std::memcmp(sink.Picture->Pixels.get(), whole.Picture->Pixels.get(),
                              sink.Picture->ByteSize()),
                  0);
      }
      if (!c.arriving) continue;
      for (std::size_t end : {bytes.size() / 2, bytes.size() * 9 / 10, std::size_t{16}}) {
        const Bytes head(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
        testsupport::RecordingSink wholeCut;
        const Status want = picture::decoders::DecodeRows(*codec, head, reduction, wholeCut);
        PieceSource cut(bytes, 997, end);
        testsupport::RecordingSink sink;
        EXPECT_EQ(picture::decoders::DecodeStream(*codec, cut, reduction, sink), want)
            << c.file << " cut to " << end;
        if (end == bytes.size() / 2) {
          EXPECT_EQ(want, Status::Damaged) << c.file;
        }
      }
    }
  }
}

}  // namespace
