// The window plays an animated picture: its frames replace one another on screen at their
// delays, and playing stops with another picture, a hidden window or a closed one; HEIF and
// AVIF sequences and JPEG XL animations play and step as GIFs do. The QApplication is the one
// window_test.cpp sets up for the whole program.

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include "picture/decode.h"
#include "qtui/names.h"
#include "qtui/window.h"
#include "support/animation_bytes.h"
#include "support/content_stream.h"
#include "support/heif_boxes.h"
#include "support/heif_writer.h"
#include "support/jxl_bytes.h"
#include "support/window_fixture.h"
#include "viewer/load.h"

namespace {

using testsupport::SolidGifFrame;

const std::vector<std::array<std::uint8_t, 3>> kPalette{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
const QRgb kRed = qRgb(255, 0, 0), kGreen = qRgb(0, 255, 0), kBlue = qRgb(0, 0, 255);

// Entry 0: red, green and blue for a tenth of a second each, for ever. Entry 1: a still red.
viewer::Loader animationLoader() {
  std::vector<testsupport::GifAnimFrame> frames;
  for (std::uint8_t i = 0; i < 3; ++i)
    frames.push_back(SolidGifFrame(0, 0, 40, 30, i));
  auto entries = std::make_shared<std::vector<base::SharedBytes>>();
  entries->push_back(
      std::make_shared<const base::Bytes>(testsupport::AnimatedGif(40, 30, kPalette, frames)));
  entries->push_back(
      std::make_shared<const base::Bytes>(testsupport::AnimatedGif(40, 30, kPalette, {frames[0]})));
  const pluginhost::ContentReader reader =
      [entries](const base::CancelContext&, std::int64_t index) -> base::Result<base::SharedBytes> {
    return (*entries)[static_cast<std::size_t>(index)];
  };
  return viewer::StreamingLoader(testsupport::StreamingFrom(reader));
}

class AnimationTest : public qtuitest::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    ASSERT_FALSE(window->Open(qtuitest::Selection({"moving.gif", "still.gif"}), animationLoader()));
  }

  // The colour in the middle of the picture on show; 0 when none is.
  QRgb shown() {
    const QList<QGraphicsItem*> items = scene()->items();
    if (items.size() != 1) return 0;
    const auto* item = qgraphicsitem_cast<QGraphicsPixmapItem*>(items.front());
    return item ? item->pixmap().toImage().pixel(20, 15) | 0xFF000000u : 0;
  }
  // The colours shown over `ms` milliseconds, each once, in order.
  std::vector<QRgb> seenFor(int ms) {
    std::vector<QRgb> seen;
    qtuitest::WaitUntil(
        [&] {
          if (const QRgb c = shown(); c && (seen.empty() || seen.back() != c)) seen.push_back(c);
          return false;
        },
        ms);
    return seen;
  }
};

TEST_F(AnimationTest, FramesFollowOneAnotherAtTheirDelays) {
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return shown() == kRed; }));
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return shown() == kGreen; }));
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return shown() == kBlue; }));
  // And round again.
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return shown() == kRed; }));
}

TEST_F(AnimationTest, AnotherPictureStopsThePlaying) {
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return shown() == kGreen; }));
  action(qtui::kNextAction)->trigger();
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return shown() == kRed; }));
  EXPECT_EQ(seenFor(500), std::vector<QRgb>{kRed});
}

// P holds the animation on its frame and tells which in the status line; "," and "." step it a
// frame back and forward, round the end of the pass; P again lets it go on.
TEST_F(AnimationTest, PauseHoldsTheFrameAndCommaAndPeriodStepIt) {
  // Round once, so that the pass's length is known.
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return shown() == kBlue; }));
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return shown() == kRed; }));
  QApplication::setActiveWindow(main());
  auto press = [&](Qt::Key key) { QTest::keyClick(view(), key); };
  press(Qt::Key_P);
  const QRgb held = shown();
  EXPECT_EQ(seenFor(400), std::vector<QRgb>{held});
  const std::vector<QRgb> order{kRed, kGreen, kBlue};
  const auto at = std::find(order.begin(), order.end(), held) - order.begin();
  ASSERT_LT(at, 3);
  auto frameText = [](long frame) { return QString("frame %1 / 3").arg(frame + 1); };
  EXPECT_TRUE(status()->text().endsWith(frameText(at))) << status()->text().toStdString();

  for (int step = 1; step <= 4; ++step) {
    press(Qt::Key_Period);
    const QRgb next = order[(at + step) % 3];
    ASSERT_TRUE(qtuitest::WaitUntil([&] { return shown() == next; })) << step;
    EXPECT_TRUE(qtuitest::WaitUntil([&] {
      return status()->text().endsWith(frameText((at + step) % 3));
    })) << status()->text().toStdString();
  }
  press(Qt::Key_Comma);
  press(Qt::Key_Comma);
  EXPECT_EQ(shown(), order[(at + 2) % 3]);
  EXPECT_EQ(seenFor(300), std::vector<QRgb>{order[(at + 2) % 3]});

  press(Qt::Key_P);
  EXPECT_FALSE(status()->text().contains("frame"));
  EXPECT_GE(seenFor(500).size(), 3u);
}

TEST_F(AnimationTest, AHiddenWindowPausesAndGoesOnWhenShown) {
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return shown() == kGreen; }));
  main()->hide();
  // A frame due at the hide may still come; none after it.
  qtuitest::WaitUntil([] { return false; }, 150);
  const std::vector<QRgb> hidden = seenFor(500);
  EXPECT_EQ(hidden.size(), 1u);
  main()->show();
  EXPECT_GE(seenFor(500).size(), 3u);
}

TEST_F(AnimationTest, ClosingTheWindowTakesTheAnimationAway) {
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return shown() == kGreen; }));
  main()->close();
  EXPECT_EQ(seenFor(300), std::vector<QRgb>{});
  EXPECT_TRUE(scene()->items().isEmpty());
}

}  // namespace

namespace {

// Red, green and blue for a tenth of a second each, for ever, in the formats whose frames are
// decoded as stills (HEIF and AVIF sequences) or composed by libjxl.
base::Bytes heifFrame(bool avif, QRgb c) {
  std::vector<std::uint16_t> samples;
  for (int i = 0; i < 64 * 64; ++i)
    samples.insert(samples.end(),
                   {static_cast<std::uint16_t>(qRed(c)), static_cast<std::uint16_t>(qGreen(c)),
                    static_cast<std::uint16_t>(qBlue(c))});
  testsupport::HeifSettings s;
  s.Avif = avif;
  s.Lossless = true;
  return testsupport::EncodeHeif(64, 64, samples, s);
}

base::Bytes threeColours(const std::string& format) {
  const std::vector<QRgb> colours{kRed, kGreen, kBlue};
  if (format == "jxl") {
    testsupport::JxlPicture p;
    p.Width = p.Height = 64;
    for (QRgb c : colours) {
      base::Bytes frame;
      for (int i = 0; i < 64 * 64; ++i)
        frame.insert(frame.end(),
                     {static_cast<std::uint8_t>(qRed(c)), static_cast<std::uint8_t>(qGreen(c)),
                      static_cast<std::uint8_t>(qBlue(c)), 255});
      p.Frames.push_back(frame);
    }
    return testsupport::EncodeJxl(p);
  }
  std::vector<base::Bytes> stills;
  for (QRgb c : colours)
    stills.push_back(heifFrame(format == "avif", c));
  return testsupport::heifboxes::asSequence(stills, format == "avif" ? "avis" : "hevc",
                                            {.Ticks = {1, 1, 1}, .Timescale = 10}, 1, 0);
}

class SequenceAnimationTest : public AnimationTest,
                              public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    auto entry = std::make_shared<const base::Bytes>(threeColours(GetParam()));
    ASSERT_FALSE(entry->empty());
    const pluginhost::ContentReader reader =
        [entry](const base::CancelContext&, std::int64_t) -> base::Result<base::SharedBytes> {
      return entry;
    };
    ASSERT_FALSE(window->Open(qtuitest::Selection({"moving." + GetParam()}),
                              viewer::StreamingLoader(testsupport::StreamingFrom(reader))));
  }
};

// The frames follow one another and round again; P holds one, which the status line tells, and
// a period steps to the next.
TEST_P(SequenceAnimationTest, PlaysRoundAndStepsWhileHeld) {
  const std::vector<QRgb> order{kRed, kGreen, kBlue};
  // The frame on show by its colour, within what the lossless codecs' colour conversion
  // leaves; -1 for none.
  auto frame = [&]() -> long {
    const QRgb c = shown();
    for (std::size_t i = 0; i < order.size(); ++i)
      if (std::abs(qRed(c) - qRed(order[i])) <= 8 && std::abs(qGreen(c) - qGreen(order[i])) <= 8 &&
          std::abs(qBlue(c) - qBlue(order[i])) <= 8)
        return static_cast<long>(i);
    return -1;
  };
  for (long f : {0, 1, 2, 0, 1})
    ASSERT_TRUE(qtuitest::WaitUntil([&] { return frame() == f; })) << f;
  QApplication::setActiveWindow(main());
  QTest::keyClick(view(), Qt::Key_P);
  const long held = frame();
  ASSERT_GE(held, 0);
  std::vector<long> seen;
  qtuitest::WaitUntil(
      [&] {
        if (seen.empty() || seen.back() != frame()) seen.push_back(frame());
        return false;
      },
      300);
  EXPECT_EQ(seen, std::vector<long>{held});
  EXPECT_TRUE(status()->text().endsWith(QString("frame %1 / 3").arg(held + 1)))
      << status()->text().toStdString();
  QTest::keyClick(view(), Qt::Key_Period);
  EXPECT_TRUE(qtuitest::WaitUntil([&] { return frame() == (held + 1) % 3; }));
}

INSTANTIATE_TEST_SUITE_P(Formats, SequenceAnimationTest,
                         ::testing::Values(std::string("avif"), std::string("heic"),
                                           std::string("jxl")),
                         [](const auto& info) { return info.param; });

}  // namespace
