// The window on a screen of device-pixel ratio 2 (QT_SCALE_FACTOR=2, offscreen platform): the
// zoom counts picture pixels per device pixel, so 100 % shows each picture pixel on one device
// pixel, and a fitted picture is drawn at the device's full resolution.

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "picture/levels.h"
#include "picture/picture.h"
#include "qtui/names.h"
#include "qtui/window.h"
#include "support/window_fixture.h"

namespace {

::testing::Environment* const kQt =
    ::testing::AddGlobalTestEnvironment(new qtuitest::QtEnvironment("qtui_hidpi_tests", "2"));

const QString kDash = QString::fromUtf8(" \u2014 ");

// Every pixel distinct from its neighbours, with its levels as Load gives them.
picture::PicturePtr pattern(std::int64_t width, std::int64_t height) {
  std::unique_ptr<picture::Picture> p = picture::Picture::Zeroed(width, height);
  for (std::int64_t y = 0; y < height; ++y) {
    std::uint8_t* row = p->Row(y);
    for (std::int64_t x = 0; x < width; ++x) {
      row[4 * x + 0] = static_cast<std::uint8_t>((x + y) % 2 ? 255 : x * 3);
      row[4 * x + 1] = static_cast<std::uint8_t>(y * 5);
      row[4 * x + 2] = static_cast<std::uint8_t>(x * 7 + y);
      row[4 * x + 3] = 255;
    }
  }
  p->Levels = picture::BuildLevels(*p);
  return p;
}

class HiDpiWindow : public qtuitest::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    view()->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view()->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    main()->show();
    ASSERT_EQ(view()->devicePixelRatio(), 2.0);
  }

  QString status() { return WindowFixture::status()->text(); }
  void openShown(const picture::PicturePtr& picture) {
    WindowFixture::openShown({"p.png"}, picture);
  }

  // Whether the view shows `expected` pixel for pixel on device pixels, from where the
  // picture's origin lies.
  ::testing::AssertionResult showsOnDevicePixels(const picture::Picture& expected) {
    const QImage grab =
        view()->viewport()->grab().toImage().convertToFormat(QImage::Format_RGBA8888);
    if (grab.devicePixelRatio() != 2.0) return ::testing::AssertionFailure() << "not at ratio 2";
    const QPointF origin = view()->viewportTransform().map(QPointF(0, 0)) * 2.0;
    const int ox = static_cast<int>(std::lround(origin.x()));
    const int oy = static_cast<int>(std::lround(origin.y()));
    if (std::abs(origin.x() - ox) > 1e-9 || std::abs(origin.y() - oy) > 1e-9) {
      return ::testing::AssertionFailure() << "origin between device pixels";
    }
    for (std::int64_t y = 0; y < expected.Height; ++y) {
      for (std::int64_t x = 0; x < expected.Width; ++x) {
        const int gx = ox + static_cast<int>(x), gy = oy + static_cast<int>(y);
        if (gx < 0 || gy < 0 || gx >= grab.width() || gy >= grab.height()) continue;
        const std::uint8_t* want = expected.Row(y) + 4 * x;
        const std::uint8_t* got = grab.constScanLine(gy) + 4 * gx;
        if (std::memcmp(want, got, 3) != 0) {
          return ::testing::AssertionFailure()
                 << "picture pixel (" << x << ", " << y << ") differs on the device pixel";
        }
      }
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(HiDpiWindow, HundredPercentShowsOnePicturePixelOnOneDevicePixel) {
  const picture::PicturePtr picture = pattern(301, 201);
  openShown(picture);
  action(qtui::kOriginalAction)->trigger();
  EXPECT_TRUE(status().endsWith(kDash + "100 %")) << status().toStdString();
  EXPECT_DOUBLE_EQ(view()->transform().m11(), 0.5);
  EXPECT_TRUE(showsOnDevicePixels(*picture));

  action(qtui::kZoomInAction)->trigger();
  EXPECT_TRUE(status().endsWith(kDash + "125 %")) << status().toStdString();
  EXPECT_DOUBLE_EQ(view()->transform().m11(), 0.625);
}

// A picture k times two logical pixels (one device pixel) wider than the view's room fits at
// 1/k of its pixels per device pixel, which the status line tells, and is drawn on the device
// pixels from the level of that size.
TEST_F(HiDpiWindow, FittedPictureUsesEveryDevicePixelAndTellsDevicePercent) {
  const int room = view()->viewport()->width() - 4;  // fitInView keeps 2 pixels each side
  ASSERT_GT(room, 0);
  struct row {
    int times;
    const char* percent;
  };
  for (const row& r : {row{1, "100 %"}, row{2, "50 %"}}) {
    SCOPED_TRACE(r.percent);
    const picture::PicturePtr picture = pattern(std::int64_t{room} * 2 * r.times, 2 * r.times);
    openShown(picture);
    EXPECT_EQ(status(), "1 / 1" + kDash + "p.png" + kDash + r.percent);
    EXPECT_DOUBLE_EQ(view()->transform().m11() * 2 * r.times, 1.0);
    EXPECT_TRUE(showsOnDevicePixels(r.times == 1 ? *picture : *picture->Levels[0]));
  }
}

}  // namespace
