// The fitted picture is the same anti-aliased reduction whichever way the view came to fit:
// opened fitted, zoomed in and back, at 100 % and back, after a resize, after full screen and
// back. A picture of detail far finer than the view and of gratings near what the view can hold
// (testsupport::ReductionPattern), loaded as the plug-in loads it (for the largest view, full
// screen's, and the full resolution at 100 %), is drawn flat where it must be, keeps the gratings'
// contrast and rings little at a step, and is the reduction (picture::Reduce) at the drawn size of
// the full picture or of the picture loaded within a level. Reduced twice, once for the screen and
// once for a view that changed after the decode began, the picture shows a trace of moire (about
// 1.9 here where the box filter gives 25), and is never decoded twice for a view within its
// screen. The QApplication is the one window_test.cpp sets
// up for the whole program.

#include <QAction>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QImage>
#include <QMainWindow>
#include <QScreen>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "base/cancel.h"
#include "picture/decode.h"
#include "picture/reduce.h"
#include "qtui/names.h"
#include "qtui/picture_item.h"
#include "support/content_stream.h"
#include "support/host.h"
#include "support/photo.h"
#include "support/reduction_pattern.h"
#include "support/window_fixture.h"
#include "viewer/load.h"

namespace {

constexpr double kRatio = 4.5;
const QSize kViewport(330, 230);

enum class Path { Opened, ZoomInThenFit, OriginalThenFit, Resized, FullScreenAndBack };

class FittedQualityTest : public qtuitest::WindowFixture,
                          public ::testing::WithParamInterface<Path> {
 protected:
  qtui::PictureItem* item() { return dynamic_cast<qtui::PictureItem*>(pixmapItem()); }

  void setViewport(QSize size) {
    for (int i = 0; i < 3 && view()->viewport()->size() != size; ++i) {
      main()->resize(main()->size() + size - view()->viewport()->size());
      QCoreApplication::processEvents();
    }
  }

  // Paints the view and waits for what the item wants to draw, twice over with a pause between:
  // a load for the view may still replace the picture.
  void settle() {
    for (int i = 0; i < 2; ++i) {
      qtuitest::WaitUntil([] { return false; }, 200);
      view()->viewport()->grab();
      ASSERT_TRUE(qtuitest::WaitUntil([&] { return item() && item()->Settled(); }, 20000));
    }
  }

  void trigger(const char* name) {
    action(name)->trigger();
    QCoreApplication::processEvents();
  }
};

base::SharedBytes patternPng(int width, int height) {
  return std::make_shared<const base::Bytes>(
      testsupport::EncodePng(testsupport::ReductionPattern(width, height, kRatio)));
}

TEST_P(FittedQualityTest, EveryWayToFitDrawsTheSameCleanReduction) {
  const int width = static_cast<int>(std::lround((kViewport.width() - 4) * kRatio));
  const int height = static_cast<int>(std::lround((kViewport.height() - 4) * kRatio));
  const base::SharedBytes png = patternPng(width, height);
  const pluginhost::ContentReader reader = [png](const base::CancelContext&, std::int64_t) {
    return base::Result<base::SharedBytes>(png);
  };
  const pluginhost::ViewerReference selection =
      testsupport::Selection({"p.png"}, testsupport::Handle(1, 65536));
  const picture::PicturePtr full = viewer::Load(base::CancelContext(), 0, reader, selection).Image;
  ASSERT_TRUE(full);
  // What the window loads for its largest view: full screen's, less fitInView's margin.
  const QSize screen =
      (main()->screen()->geometry().size() - QSize(4, 4)) * main()->devicePixelRatioF();
  const picture::PicturePtr loaded =
      picture::DecodeForView(base::CancelContext(), png, {screen.width(), screen.height()}).Image;
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->Reduced());
  ASSERT_FALSE(
      window->Open(selection, viewer::StreamingLoader(testsupport::StreamingFrom(reader))));
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return item() != nullptr; }, 20000));
  setViewport(kViewport);
  settle();
  switch (GetParam()) {
    case Path::Opened:
      break;
    case Path::ZoomInThenFit:
      trigger(qtui::kZoomInAction);
      settle();
      trigger(qtui::kFitAction);
      break;
    case Path::OriginalThenFit:
      trigger(qtui::kOriginalAction);
      ASSERT_TRUE(qtuitest::WaitUntil(
          [&] { return item() && item()->pixmap().width() == full->Width; }, 20000));
      settle();
      trigger(qtui::kFitAction);
      break;
    case Path::Resized:
      setViewport(kViewport - QSize(70, 40));
      settle();
      setViewport(kViewport);
      break;
    case Path::FullScreenAndBack:
      trigger(qtui::kFullscreenAction);
      settle();
      trigger(qtui::kFullscreenAction);
      settle();
      setViewport(kViewport);
      break;
  }
  settle();

  const QImage shown =
      view()->viewport()->grab().toImage().convertToFormat(QImage::Format_RGBA8888);
  const qreal dpr = view()->devicePixelRatioF();
  const QTransform toView = view()->viewportTransform();
  const QPointF origin = toView.map(QPointF(0, 0)) * dpr;
  const int x0 = static_cast<int>(std::lround(origin.x()));
  const int y0 = static_cast<int>(std::lround(origin.y()));
  const int drawnWidth = static_cast<int>(std::lround(width * toView.m11() * dpr));
  const int drawnHeight = static_cast<int>(std::lround(height * toView.m22() * dpr));
  // Fitted: the picture fills the room the view gives it.
  EXPECT_NEAR(drawnWidth, (kViewport.width() - 4) * dpr, 1.0);

  const testsupport::ReductionQuality q = testsupport::MeasureReduction(
      shown.constBits(), static_cast<int>(shown.bytesPerLine()), shown.width(), shown.height(), x0,
      y0, drawnWidth, drawnHeight, width, height, kRatio);
  EXPECT_LE(q.Moire, 2.5);
  EXPECT_GE(q.Contrast10, 0.95);
  EXPECT_GE(q.Contrast4, 0.85);
  EXPECT_LE(q.Overshoot, 8);

  // The picture drawn is a reduction of the full picture: made from the decode beside the
  // picture loaded when the view was known as the decode began, else from that picture.
  auto largestDifference = [&](const picture::Picture& from) {
    const std::unique_ptr<picture::Picture> want = picture::Reduce(from, drawnWidth, drawnHeight);
    if (!want) return 256;
    int worst = 0;
    for (int y = 0; y < drawnHeight; ++y) {
      for (int x = 0; x < drawnWidth; ++x) {
        if (x + x0 < 0 || y + y0 < 0 || x + x0 >= shown.width() || y + y0 >= shown.height())
          continue;
        const std::uint8_t* got = shown.constScanLine(y + y0) + (x + x0) * 4;
        for (int c = 0; c < 3; ++c)
          worst = std::max(worst, std::abs(got[c] - want->Row(y)[x * 4 + c]));
      }
    }
    return worst;
  };
  EXPECT_LE(std::min(largestDifference(*full), largestDifference(*loaded)), 1);
}

std::string pathName(const ::testing::TestParamInfo<Path>& info) {
  switch (info.param) {
    case Path::Opened:
      return "Opened";
    case Path::ZoomInThenFit:
      return "ZoomInThenFit";
    case Path::OriginalThenFit:
      return "OriginalThenFit";
    case Path::Resized:
      return "Resized";
    case Path::FullScreenAndBack:
      return "FullScreenAndBack";
  }
  return "";
}

INSTANTIATE_TEST_SUITE_P(Paths, FittedQualityTest,
                         ::testing::Values(Path::Opened, Path::ZoomInThenFit, Path::OriginalThenFit,
                                           Path::Resized, Path::FullScreenAndBack),
                         pathName);

}  // namespace
