// The JPEG decode on two threads, split at a restart marker: every pixel as tjDecompress2 and
// the decode on one thread give it, at every reduction, for every sampling and restart interval,
// and for damaged, cut-short and stopped decodes.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "jpeg_writer.h"
#include "picture/decoders/codecs.h"
#include "recording_sink.h"
#include "support/photo.h"

namespace {

using picture::decoders::Status;
using testsupport::Bytes;

struct Settings {
  int h = 2;
  int v = 2;
  // Restart markers every so many MCU rows, or else every so many MCUs.
  int restartRows = 1;
  int restartMcus = 0;
  bool grey = false;
  int width = 1203;
  int height = 917;
};

std::string describe(const Settings& s) {
  return testing::PrintToString(
      std::vector<int>{s.h, s.v, s.restartRows, s.restartMcus, s.grey, s.width, s.height});
}

Bytes photoJpeg(const Settings& s) {
  const testsupport::RgbPixels px = testsupport::PhotoPixels(s.width, s.height, {});
  Bytes samples = px.Rgb;
  if (s.grey) {
    samples.clear();
    for (std::size_t i = 0; i < px.Rgb.size(); i += 3)
      samples.push_back(px.Rgb[i + 1]);
  }
  return testsupport::encodeJpeg(s.width, s.height, s.grey ? 1 : 3,
                                 s.grey ? JCS_GRAYSCALE : JCS_RGB, samples,
                                 [&](jpeg_compress_struct& c) {
                                   jpeg_set_quality(&c, 90, TRUE);
                                   if (!s.grey) {
                                     c.comp_info[0].h_samp_factor = s.h;
                                     c.comp_info[0].v_samp_factor = s.v;
                                   }
                                   c.restart_in_rows = s.restartMcus ? 0 : s.restartRows;
                                   c.restart_interval = static_cast<unsigned>(s.restartMcus);
                                 });
}

Bytes turbo(const Bytes& jpeg, int reduction, int& w, int& h) {
  tjhandle tj = tjInitDecompress();
  int subsamp = 0, space = 0;
  tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &subsamp, &space);
  w = (w + reduction - 1) / reduction;
  h = (h + reduction - 1) / reduction;
  Bytes out(static_cast<std::size_t>(w) * h * 4);
  EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), out.data(), w, w * 4, h, TJPF_RGBA, 0), 0);
  tjDestroy(tj);
  return out;
}

// The two-thread decode against the one-thread decode: the same status, bands and pixels of
// the rows handed on. Rows below the seam that were never handed on (a decode stopped or
// damaged above it) may hold what the second thread wrote into the sink's memory, which stays
// the decode's until a band hands it on.
void expectAsOneThread(const Bytes& jpeg, int reduction, bool offerPlace = false, int stopAt = 0) {
  testsupport::RecordingSink two;
  testsupport::RecordingSink one;
  two.OfferPlace = one.OfferPlace = offerPlace;
  two.StopAt = one.StopAt = stopAt;
  const Status a = picture::decoders::DecodeJpeg(jpeg, reduction, two);
  const Status b = picture::decoders::DecodeJpegOneThread(jpeg, reduction, one);
  ASSERT_EQ(static_cast<int>(a), static_cast<int>(b));
  ASSERT_EQ(two.Bands, one.Bands);
  ASSERT_EQ(two.Picture == nullptr, one.Picture == nullptr);
  if (!two.Picture) return;
  ASSERT_EQ(two.Picture->ByteSize(), one.Picture->ByteSize());
  for (const auto& [y, rows] : two.Bands) {
    ASSERT_EQ(0, std::memcmp(two.Picture->Row(y), one.Picture->Row(y),
                             static_cast<std::size_t>(rows * two.Picture->Width * 4)))
        << "band at row " << y;
  }
}

TEST(JpegOnTwoThreads, EveryPixelAsTjDecompress2AtEveryReduction) {
  const Settings cases[] = {
      {2, 2, 1, 0},   // 4:2:0, a marker every MCU row
      {2, 1, 1, 0},   // 4:2:2
      {1, 1, 1, 0},   // 4:4:4
      {1, 2, 1, 0},   // 4:4:0
      {2, 2, 3, 0},   // markers every 3 MCU rows
      {2, 2, 0, 19},  // 19 MCUs an interval, four to a row
      {2, 2, 0, 5, false, 1205,
       917},               // 76 MCUs a row, 5 an interval: a row begins with one every 5 rows
      {1, 1, 1, 0, true},  // grey
      {2, 2, 1, 0, false, 1024, 1024},
      {2, 2, 1, 0, false, 1024, 1031},
  };
  for (const Settings& s : cases) {
    SCOPED_TRACE(describe(s));
    const Bytes jpeg = photoJpeg(s);
    EXPECT_TRUE(picture::decoders::JpegOnTwoThreads(jpeg));
    for (int reduction : {1, 2, 4, 8}) {
      SCOPED_TRACE(reduction);
      testsupport::RecordingSink sink;
      ASSERT_EQ(picture::decoders::DecodeJpeg(jpeg, reduction, sink), Status::Ok);
      int w = 0, h = 0;
      const Bytes want = turbo(jpeg, reduction, w, h);
      ASSERT_EQ(sink.Picture->Width, w);
      ASSERT_EQ(sink.Picture->Height, h);
      for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(sink.Picture->Pixels[i], want[i])
            << "pixel (" << i / 4 % w << ", " << i / 4 / w << ") channel " << i % 4;
      }
      expectAsOneThread(jpeg, reduction, true);
    }
  }
}

TEST(JpegOnTwoThreads, OnlyWhereTheSplitIsExact) {
  // No markers, a progressive stream, a small picture, intervals that never begin a row near
  // the middle: one thread.
  EXPECT_FALSE(picture::decoders::JpegOnTwoThreads(photoJpeg({2, 2, 0, 0})));
  EXPECT_FALSE(picture::decoders::JpegOnTwoThreads(photoJpeg({2, 2, 1, 0, false, 600, 400})));
  // 76 MCUs a row, 37 an interval: a row begins with one only every 37 × 8 rows.
  EXPECT_FALSE(picture::decoders::JpegOnTwoThreads(photoJpeg({2, 2, 0, 37, false, 1205, 917})));
  const testsupport::RgbPixels px = testsupport::PhotoPixels(1203, 917, {});
  const Bytes progressive =
      testsupport::encodeJpeg(1203, 917, 3, JCS_RGB, px.Rgb, [](jpeg_compress_struct& c) {
        jpeg_simple_progression(&c);
        c.restart_in_rows = 1;
      });
  EXPECT_FALSE(picture::decoders::JpegOnTwoThreads(progressive));
  expectAsOneThread(progressive, 2);
}

// Damage in the coded data, markers kept, gives what one thread gives; so does a stream cut
// short or with a marker damaged, which one thread decodes.
TEST(JpegOnTwoThreads, DamageAsOneThread) {
  const Bytes jpeg = photoJpeg({});
  std::mt19937 rng(3);
  for (int i = 0; i < 12; ++i) {
    Bytes bad = jpeg;
    // Bytes in the coded data, none turned into or out of a marker's 0xFF.
    for (int k = 0; k < 4; ++k) {
      const std::size_t at = 2000 + rng() % (bad.size() - 4000);
      if (bad[at] == 0xFF || bad[at - 1] == 0xFF) continue;
      bad[at] = static_cast<std::uint8_t>((bad[at] ^ (1 + rng() % 254)) & 0xFE);
    }
    SCOPED_TRACE(i);
    // In the sink's memory and in the decode's own.
    for (int reduction : {1, 2})
      expectAsOneThread(bad, reduction, reduction == 2);
  }
  for (std::size_t n : {jpeg.size() / 3, jpeg.size() * 3 / 5, jpeg.size() - 2}) {
    SCOPED_TRACE(n);
    const Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(n));
    expectAsOneThread(cut, 1);
    expectAsOneThread(cut, 2, true);
  }
  Bytes lost = jpeg;
  for (std::size_t p = lost.size() * 3 / 4; p + 1 < lost.size(); ++p) {
    if (lost[p] == 0xFF && lost[p + 1] >= 0xD0 && lost[p + 1] <= 0xD7) {
      lost[p + 1] = 0xD0 + (lost[p + 1] - 0xD0 + 3) % 8;
      break;
    }
  }
  EXPECT_FALSE(picture::decoders::JpegOnTwoThreads(lost));
  expectAsOneThread(lost, 1);
}

TEST(JpegOnTwoThreads, StopsBetweenBands) {
  const Bytes jpeg = photoJpeg({});
  for (int stopAt : {1, 5, 8}) {
    SCOPED_TRACE(stopAt);
    expectAsOneThread(jpeg, 1, false, stopAt);
    expectAsOneThread(jpeg, 2, true, stopAt);
  }
}

}  // namespace
