// The window plays an animated picture: its frames replace one another on screen at their
// delays, and playing stops with another picture, a hidden window or a closed one. The
// QApplication is the one window_test.cpp sets up for the whole program.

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
#include <memory>
#include <vector>

#include "picture/decode.h"
#include "qtui/names.h"
#include "qtui/window.h"
#include "support/animation_bytes.h"
#include "support/content_stream.h"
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
