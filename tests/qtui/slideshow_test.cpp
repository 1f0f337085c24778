// The slideshow: S starts it from the picture on show, in full screen unless the user turned that
// off; it steps on every interval, from the last picture to the first, and lets an animation be
// shown through once first; the user's own steps and Esc stop it; its settings hold across
// windows. The QApplication is the one window_test.cpp sets up for the whole program.

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QGraphicsView>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QTest>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "qtui/habits.h"
#include "qtui/names.h"
#include "support/animation_bytes.h"
#include "support/content_stream.h"
#include "support/window_fixture.h"
#include "viewer/load.h"

namespace {

using testsupport::SolidGifFrame;

picture::PicturePtr plain(int width, int height) {
  std::unique_ptr<picture::Picture> p = picture::Picture::Zeroed(width, height);
  std::fill_n(p->Pixels.get(), p->ByteSize(), std::uint8_t{200});
  return p;
}

class SlideshowTest : public qtuitest::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    qtui::SetSlideshowSeconds(1);
  }
  std::int64_t index() {
    const QString text = status()->text();
    return text.left(text.indexOf(' ')).toLongLong() - 1;
  }
  void press(Qt::Key key) {
    QApplication::setActiveWindow(main());
    QTest::keyClick(view(), key);
  }
  // Whether the show moved on to `next` within `ms`, and how long it took.
  bool movesTo(std::int64_t next, int ms, qint64* took = nullptr) {
    QElapsedTimer clock;
    clock.start();
    const bool moved = qtuitest::WaitUntil([&] { return index() == next; }, ms);
    if (took) *took = clock.elapsed();
    return moved;
  }
};

TEST_F(SlideshowTest, StepsEveryIntervalRoundTheSelectionUntilTheUserSteps) {
  openShown({"a.png", "b.png", "c.png"}, plain(60, 40));
  press(Qt::Key_Right);
  ASSERT_TRUE(movesTo(1, 2000));
  press(Qt::Key_S);
  EXPECT_TRUE(main()->isFullScreen());
  qint64 took = 0;
  ASSERT_TRUE(movesTo(2, 3000, &took));
  EXPECT_GE(took, 800);
  // From the last picture to the first.
  ASSERT_TRUE(movesTo(0, 3000));
  // The user's own step stops it, and leaves full screen as it is.
  press(Qt::Key_Right);
  ASSERT_TRUE(movesTo(1, 2000));
  EXPECT_FALSE(movesTo(2, 1800));
  EXPECT_TRUE(main()->isFullScreen());

  // Esc stops it and leaves full screen; S twice starts and stops it.
  press(Qt::Key_S);
  press(Qt::Key_Escape);
  EXPECT_FALSE(main()->isFullScreen());
  EXPECT_FALSE(movesTo(2, 1800));
  press(Qt::Key_S);
  press(Qt::Key_S);
  EXPECT_FALSE(movesTo(2, 1800));
}

TEST_F(SlideshowTest, WaitsForAnAnimationToBeShownThroughOnce) {
  // Two frames of 1.5 s each, for ever: the show waits some 3 s, not its 1 s.
  std::vector<testsupport::GifAnimFrame> frames;
  for (std::uint8_t i = 0; i < 2; ++i) {
    frames.push_back(SolidGifFrame(0, 0, 40, 30, i));
    frames.back().DelayCs = 150;
  }
  const std::vector<std::array<std::uint8_t, 3>> palette{{255, 0, 0}, {0, 255, 0}};
  const auto gif =
      std::make_shared<const base::Bytes>(testsupport::AnimatedGif(40, 30, palette, frames));
  const pluginhost::ContentReader reader = [gif](const base::CancelContext&,
                                                 std::int64_t) -> base::Result<base::SharedBytes> {
    return gif;
  };
  qtui::SetSlideshowInFullScreen(false);
  openShown({"a.gif", "b.gif"}, viewer::StreamingLoader(testsupport::StreamingFrom(reader)));
  press(Qt::Key_S);
  EXPECT_FALSE(main()->isFullScreen());
  qint64 took = 0;
  ASSERT_TRUE(movesTo(1, 6000, &took));
  EXPECT_GE(took, 2800);
}

TEST_F(SlideshowTest, SettingsHoldAcrossWindows) {
  auto* menu = main()->findChild<QMenu*>(qtui::kMenuName);
  ASSERT_NE(menu, nullptr);
  QMenu* interval = nullptr;
  for (QAction* a : menu->actions()) {
    if (a->objectName() == qtui::kSlideshowIntervalMenu) interval = a->menu();
  }
  ASSERT_NE(interval, nullptr);
  for (QAction* a : interval->actions()) {
    if (a->data().toInt() == 10) a->trigger();
  }
  action(qtui::kSlideshowFullScreenAction)->setChecked(false);

  window = qtui::Window::New();
  EXPECT_EQ(qtui::SlideshowSeconds(), 10);
  EXPECT_FALSE(action(qtui::kSlideshowFullScreenAction)->isChecked());
  menu = main()->findChild<QMenu*>(qtui::kMenuName);
  for (QAction* a : menu->actions()) {
    if (a->objectName() != qtui::kSlideshowIntervalMenu) continue;
    for (QAction* choice : a->menu()->actions()) {
      EXPECT_EQ(choice->isChecked(), choice->data().toInt() == 10) << choice->data().toInt();
    }
  }
}

}  // namespace
