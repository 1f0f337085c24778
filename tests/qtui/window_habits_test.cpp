// How the window looks and what it remembers: the dark view and a damaged picture's marked part,
// smooth enlargement by fit and the switch that turns it off, the window's place across windows
// (as across plug-in processes: the settings are read and written at once), and the desktop's
// icons on the toolbar, and the first window's shape when nothing is remembered. The
// QApplication is the one window_test.cpp sets up for the whole program; every test starts with
// a window's place remembered (WindowFixture), and forgets it where it needs a first run.

#include <QAction>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QGraphicsView>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "picture/decode.h"
#include "picture/picture.h"
#include "qtui/names.h"
#include "qtui/picture_item.h"
#include "qtui/picture_view.h"
#include "support/window_fixture.h"

namespace {

// A picture of `width` × `height` in one colour; its rows from `missing` down transparent, as a
// damaged picture's decoder leaves the rows it could not give.
picture::PicturePtr plain(std::int64_t width, std::int64_t height, QRgb colour,
                          std::int64_t missing = -1) {
  std::unique_ptr<picture::Picture> p = picture::Picture::Zeroed(width, height);
  const std::int64_t rows = missing < 0 ? height : missing;
  for (std::int64_t y = 0; y < rows; ++y) {
    for (std::int64_t x = 0; x < width; ++x) {
      std::uint8_t* px = p->Row(y) + 4 * x;
      px[0] = static_cast<std::uint8_t>(qRed(colour));
      px[1] = static_cast<std::uint8_t>(qGreen(colour));
      px[2] = static_cast<std::uint8_t>(qBlue(colour));
      px[3] = static_cast<std::uint8_t>(qAlpha(colour));
    }
  }
  return p;
}

// Columns black and white by turns: drawn as squares, every pixel on screen is one of the two.
picture::PicturePtr stripes(std::int64_t width, std::int64_t height) {
  std::unique_ptr<picture::Picture> p = picture::Picture::Zeroed(width, height);
  for (std::int64_t y = 0; y < height; ++y) {
    for (std::int64_t x = 0; x < width; ++x) {
      std::uint8_t* px = p->Row(y) + 4 * x;
      const std::uint8_t v = x % 2 == 0 ? 0 : 255;
      px[0] = px[1] = px[2] = v;
      px[3] = 255;
    }
  }
  return p;
}

viewer::Loader damaged(picture::PicturePtr part) {
  return [part](const base::CancelContext&, const pluginhost::ViewerReference&, std::int64_t,
                const viewer::LoadNeed&) {
    return viewer::LoadResult{part, picture::kCouldNotDecode};
  };
}

class WindowHabitsTest : public qtuitest::WindowFixture {
 protected:
  // The viewport as it is on screen, with everything painted that is due.
  QImage shot() {
    QTest::qWait(50);
    return view()->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  }
  // The colour on screen at a point of the scene (full-picture pixels).
  QRgb at(const QImage& image, QPointF scenePoint) {
    const QPoint p = view()->mapFromScene(scenePoint) * image.devicePixelRatio();
    return image.pixel(p) | 0xff000000u;
  }
  QAction* enlarge() { return action(qtui::kEnlargeAction); }
  double scale() { return view()->transform().m11() * view()->devicePixelRatio(); }
};

// The view is one dark grey around a picture and under a transparent one, and black in full
// screen.
TEST_F(WindowHabitsTest, ViewIsDarkGreyAroundAndUnderPicturesAndBlackInFullScreen) {
  struct row {
    const char* name;
    QRgb colour;
    QRgb underPicture;
  };
  const row rows[] = {
      {"photo.jpg", qRgb(200, 180, 40), qRgb(200, 180, 40)},
      {"clear.png", qRgba(0, 0, 0, 0), qtui::kViewBackground},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    window = qtui::Window::New();
    openShown({r.name}, plain(400, 100, r.colour));
    const QImage image = shot();
    EXPECT_EQ(image.pixel(2, 2), qtui::kViewBackground);
    EXPECT_EQ(at(image, {200, 50}), r.underPicture);
  }
  QApplication::setActiveWindow(main());
  QTest::keyClick(view(), Qt::Key_F11);
  ASSERT_TRUE(main()->isFullScreen());
  EXPECT_EQ(shot().pixel(2, 2), qRgb(0, 0, 0));
  QTest::keyClick(view(), Qt::Key_Escape);
  ASSERT_FALSE(main()->isFullScreen());
  EXPECT_EQ(shot().pixel(2, 2), qtui::kViewBackground);
}

// A damaged picture's missing rows are drawn over the damage fill, not the view's grey, and the
// message says the picture is damaged and shown in part, at the bottom of the view, clear of
// the part that is there.
TEST_F(WindowHabitsTest, DamagedPictureMarksItsMissingPartAndSaysSo) {
  const QRgb red = qRgb(220, 30, 30);
  ASSERT_FALSE(window->Open(qtuitest::Selection({"cut.jpg"}), damaged(plain(400, 300, red, 150))));
  auto* message = view()->findChild<QLabel*>(qtui::kMessageName);
  ASSERT_NE(message, nullptr);
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return pixmapItem() && message->isVisible(); }));
  EXPECT_EQ(message->text(), "cut.jpg\nDamaged picture, shown in part: could not decode picture");
  EXPECT_GT(message->geometry().top(), view()->viewport()->geometry().center().y());

  const QImage image = shot();
  EXPECT_EQ(at(image, {200, 40}), red);
  // Across the missing rows, the fill and its hatching and nothing else.
  int marked = 0;
  for (int x = 10; x < 390; x += 7) {
    const QRgb c = at(image, {static_cast<qreal>(x), 200});
    EXPECT_TRUE(c == qtui::kDamageFill || c == qtui::kDamageHatch) << std::hex << c;
    marked += c == qtui::kDamageFill || c == qtui::kDamageHatch;
  }
  EXPECT_GT(marked, 0);

  // The next picture, whole, has no mark and no message.
  window = qtui::Window::New();
  openShown({"whole.png"}, plain(400, 300, qRgba(0, 0, 0, 0)));
  EXPECT_EQ(at(shot(), {200, 200}), qtui::kViewBackground);
  EXPECT_FALSE(view()->findChild<QLabel*>(qtui::kMessageName)->isVisible());
}

// Enlarged by fit, a small picture is drawn smooth: between a black and a white column there are
// greys. Zoomed in by the user past 200 %, its pixels are squares: black or white only.
TEST_F(WindowHabitsTest, FitEnlargesSmoothlyAndOnlyTheUsersZoomShowsSquares) {
  struct row {
    const char* name;
    std::function<void()> zoom;
    bool smooth;
  };
  const row rows[] = {
      {"fit", [] {}, true},
      {"zoomed in past 200 %",
       [this] {
         action(qtui::kOriginalAction)->trigger();
         for (int i = 0; i < 20 && scale() < 4.0; ++i)
           action(qtui::kZoomInAction)->trigger();
         ASSERT_GE(scale(), 4.0);
       },
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    window = qtui::Window::New();
    openShown({"small.png"}, stripes(40, 30));
    r.zoom();
    const QImage image = shot();
    const QPoint middle = view()->mapFromScene(QPointF(20, 15)) * image.devicePixelRatio();
    int greys = 0;
    for (int x = middle.x() - 40; x < middle.x() + 40; ++x) {
      const int v = qGray(image.pixel(x, middle.y()));
      greys += v > 30 && v < 225;
    }
    if (r.smooth) {
      EXPECT_GT(greys, 20);
    } else {
      EXPECT_EQ(greys, 0);
    }
  }
}

// Switched off in the context menu, fit leaves a small picture at 100 %, centred, and still
// shrinks a large one; the choice holds for the next window, as for the next plug-in process.
TEST_F(WindowHabitsTest, EnlargeSmallPicturesSwitchHoldsAcrossWindows) {
  openShown({"small.png"}, plain(300, 200, qRgb(10, 200, 10)));
  ASSERT_NE(enlarge(), nullptr);
  EXPECT_TRUE(enlarge()->isCheckable());
  EXPECT_TRUE(enlarge()->isChecked());
  EXPECT_TRUE(main()->findChild<QMenu*>(qtui::kMenuName)->actions().contains(enlarge()));
  EXPECT_GT(scale(), 1.5);

  enlarge()->setChecked(false);
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return status()->text().contains(" 100 %"); }))
      << status()->text().toStdString();
  EXPECT_DOUBLE_EQ(scale(), 1.0);
  const QPointF centre = view()->mapFromScene(QPointF(150, 100));
  EXPECT_LE((centre - QRectF(view()->viewport()->rect()).center()).manhattanLength(), 2.0);

  window = qtui::Window::New();
  EXPECT_FALSE(enlarge()->isChecked());
  openShown({"small.png"}, plain(300, 200, qRgb(10, 200, 10)));
  EXPECT_DOUBLE_EQ(scale(), 1.0);
  window = qtui::Window::New();
  openShown({"large.png"}, plain(3000, 2000, qRgb(10, 200, 10)));
  EXPECT_LT(scale(), 0.5);

  enlarge()->setChecked(true);
  window = qtui::Window::New();
  EXPECT_TRUE(enlarge()->isChecked());
}

// The place the user gave the window comes back in the next window, on the screen: a place off
// every screen is moved onto one, a size larger than the screen shrinks to it. Full screen is
// not a place the user gave; maximised is.
TEST_F(WindowHabitsTest, WindowComesBackWhereTheUserLeftIt) {
  const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
  struct row {
    const char* name;
    QRect given;
  };
  const row rows[] = {
      {"on the screen", QRect(room.topLeft() + QPoint(30, 40), QSize(500, 400))},
      {"off every screen", QRect(room.bottomRight() + QPoint(500, 500), QSize(500, 400))},
      {"larger than the screen", QRect(room.topLeft(), room.size() * 2)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    qtuitest::ForgetHabits();
    window = qtui::Window::New();
    openShown({"a.png"}, plain(30, 20, qRgb(1, 2, 3)));
    main()->setGeometry(r.given);
    const QRect left = main()->geometry();
    main()->close();

    window = qtui::Window::New();
    const QRect back = main()->geometry();
    if (room.contains(left)) {
      EXPECT_EQ(back, left);
    } else {
      EXPECT_TRUE(room.contains(back))
          << back.x() << ", " << back.y() << " " << back.width() << " x " << back.height();
      EXPECT_EQ(back.size(), left.size().boundedTo(room.size()));
    }
  }

  // Left in full screen: the place before it is the one that comes back.
  const QRect given(room.topLeft() + QPoint(20, 10), QSize(520, 410));
  openShown({"a.png"}, plain(30, 20, qRgb(1, 2, 3)));
  main()->setGeometry(given);
  main()->close();
  window = qtui::Window::New();
  openShown({"a.png"}, plain(30, 20, qRgb(1, 2, 3)));
  QApplication::setActiveWindow(main());
  QTest::keyClick(view(), Qt::Key_F11);
  ASSERT_TRUE(main()->isFullScreen());
  main()->close();
  window = qtui::Window::New();
  EXPECT_EQ(main()->geometry(), given);

  openShown({"a.png"}, plain(30, 20, qRgb(1, 2, 3)));
  main()->showMaximized();
  main()->close();
  window = qtui::Window::New();
  openShown({"a.png"}, plain(30, 20, qRgb(1, 2, 3)));
  EXPECT_TRUE(main()->isMaximized());

  // The host ends the plug-in with the window open: its place is kept as on a close.
  const QRect open(room.topLeft() + QPoint(40, 30), QSize(600, 450));
  main()->showNormal();
  main()->setGeometry(open);
  window.reset();
  window = qtui::Window::New();
  EXPECT_EQ(main()->geometry(), open);
}

// With nothing remembered, the first window takes its shape from the first picture: the picture
// at 100 % where that fits within 80 % of the screen's available area, else shrunk to its shape
// within it, never below 640 × 480, and centred. The picture was loaded for the largest view the
// window could take, so the smaller one it is shown in needs no second load.
TEST_F(WindowHabitsTest, FirstWindowTakesItsShapeFromTheFirstPicture) {
  const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
  const QSize most(room.width() * 4 / 5, room.height() * 4 / 5);
  struct row {
    const char* name;
    int width, height;
  };
  const row rows[] = {
      {"small: the least window", 300, 200},
      {"middling: at 100 %", 900, 500},
      {"wide: as wide as it may be", 3000, 1500},
      {"tall: as high as it may be", 3000, 3200},
      {"panorama: as wide as it may be, and the least high", 6000, 1000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    qtuitest::ForgetHabits();
    window = qtui::Window::New();
    std::mutex mu;
    std::vector<picture::PixelSize> views;
    const picture::PicturePtr picture = plain(r.width, r.height, qRgb(90, 120, 150));
    openShown({"a.png"}, [&](const base::CancelContext&, const pluginhost::ViewerReference&,
                             std::int64_t, const viewer::LoadNeed& need) {
      std::lock_guard lock(mu);
      views.push_back(need.View);
      return viewer::LoadResult{picture, {}};
    });
    const QRect place = main()->geometry();
    const QSize shown = view()->maximumViewportSize();
    EXPECT_LE(std::abs(place.center().x() - room.center().x()), 1);
    EXPECT_LE(std::abs(place.center().y() - room.center().y()), 1);
    if (r.width == 300) {
      EXPECT_EQ(place.size(), QSize(640, 480));
    } else if (r.width == 900) {
      EXPECT_EQ(shown, QSize(900, 500));
    } else {
      // The picture meets the view's edges on its long side, and the window that side's limit.
      if (r.width > r.height) {
        EXPECT_EQ(place.width(), most.width());
      } else {
        EXPECT_EQ(place.height(), most.height());
      }
      if (r.width == 6000) {
        EXPECT_EQ(place.height(), 480);
      } else {
        const double shape = static_cast<double>(r.width) / r.height;
        EXPECT_NEAR(static_cast<double>(shown.width()) / shown.height(), shape, 0.01 * shape);
      }
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_GE(views[0].Width, shown.width() - 4);
    EXPECT_GE(views[0].Height, shown.height() - 4);
  }
}

// The first window waits for the picture's size, not for its pixels: it shows, shaped, once the
// header is probed; and a content that does not come at all gets the largest window after a
// short wait, saying that it loads.
TEST_F(WindowHabitsTest, FirstWindowWaitsForThePicturesSizeNotItsPixels) {
  using namespace std::chrono_literals;
  const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
  for (const bool probes : {true, false}) {
    SCOPED_TRACE(probes ? "probed" : "nothing comes");
    qtuitest::ForgetHabits();
    window = qtui::Window::New();
    std::atomic<bool> header{false}, pixels{false};
    const picture::PicturePtr picture = plain(2000, 1000, qRgb(90, 120, 150));
    const viewer::Loader loader = [&](const base::CancelContext& ctx,
                                      const pluginhost::ViewerReference&, std::int64_t,
                                      const viewer::LoadNeed& need) {
      while (!header && !ctx.Cancelled())
        std::this_thread::sleep_for(1ms);
      if (probes && need.Probed) need.Probed({2000, 1000});
      while (!pixels && !ctx.Cancelled())
        std::this_thread::sleep_for(1ms);
      return ctx.Cancelled() ? viewer::LoadResult{nullptr, ctx.Err()}
                             : viewer::LoadResult{picture, {}};
    };
    ASSERT_FALSE(window->Open(qtuitest::Selection({"a.png"}), loader));
    // The plug-in readies the window while the header comes, as at its start: it stays hidden,
    // and shows shaped all the same.
    window->Prepare();
    if (probes) {
      QTest::qWait(100);
      EXPECT_FALSE(main()->isVisible());
      header = true;
      ASSERT_TRUE(qtuitest::WaitUntil([&] { return main()->isVisible(); }, 2000));
      EXPECT_EQ(main()->width(), room.width() * 4 / 5);
      EXPECT_TRUE(status()->text().endsWith(QString::fromUtf8("Loading…")))
          << status()->text().toStdString();
      pixels = true;
      ASSERT_TRUE(qtuitest::WaitUntil([&] { return pixmapItem() != nullptr; }));
    } else {
      ASSERT_TRUE(qtuitest::WaitUntil([&] { return main()->isVisible(); }, 2000));
      EXPECT_EQ(main()->size(), QSize(room.width() * 4 / 5, room.height() * 4 / 5));
    }
    main()->close();
  }
}

// The toolbar's actions show the desktop's icon beside their text, and their text alone where
// the theme has no icon; texts and object names stay.
TEST_F(WindowHabitsTest, ToolbarShowsTheDesktopsIconsBesideTheTexts) {
  struct row {
    const char* action;
    const char* text;
    const char* icon;
    bool inTheme;
  };
  const row rows[] = {
      {qtui::kPreviousAction, "Previous", "go-previous", true},
      {qtui::kNextAction, "Next", "go-next", true},
      {qtui::kZoomOutAction, "Zoom out", "zoom-out", true},
      {qtui::kZoomInAction, "Zoom in", "zoom-in", true},
      {qtui::kOriginalAction, "100 %", "zoom-original", false},
      {qtui::kFitAction, "Fit to window", "zoom-fit-best", true},
      {qtui::kFullscreenAction, "Fullscreen", "view-fullscreen", false},
  };
  // A theme of the test's own, with some of the icons, and nowhere else to look.
  QTemporaryDir themes;
  ASSERT_TRUE(themes.isValid());
  const QString dir = themes.path() + "/lumatest/16x16/actions";
  ASSERT_TRUE(QDir().mkpath(dir));
  QFile index(themes.path() + "/lumatest/index.theme");
  ASSERT_TRUE(index.open(QIODevice::WriteOnly));
  index.write(
      "[Icon Theme]\nName=lumatest\nDirectories=16x16/actions\n\n"
      "[16x16/actions]\nSize=16\nType=Fixed\n");
  index.close();
  for (const row& r : rows) {
    if (!r.inTheme) continue;
    QImage icon(16, 16, QImage::Format_ARGB32);
    icon.fill(Qt::blue);
    ASSERT_TRUE(icon.save(dir + "/" + r.icon + ".png"));
  }
  const QStringList paths = QIcon::themeSearchPaths();
  const QString theme = QIcon::themeName();
  const QString fallback = QIcon::fallbackThemeName();
  QIcon::setThemeSearchPaths({themes.path()});
  QIcon::setThemeName("lumatest");
  QIcon::setFallbackThemeName("lumanone");
  window = qtui::Window::New();

  auto* controls = main()->findChild<QToolBar*>(qtui::kControlsName);
  ASSERT_NE(controls, nullptr);
  EXPECT_EQ(controls->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
  for (const row& r : rows) {
    SCOPED_TRACE(r.action);
    QAction* a = action(r.action);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(controls->actions().contains(a));
    EXPECT_EQ(a->text(), r.text);
    EXPECT_EQ(!a->icon().isNull(), r.inTheme);
    if (r.inTheme) {
      EXPECT_EQ(a->icon().name(), r.icon);
    }
  }
  // Icons follow the theme as it changes: the test's goes only once they were looked at.
  QIcon::setThemeSearchPaths(paths);
  QIcon::setThemeName(theme);
  QIcon::setFallbackThemeName(fallback);
}

}  // namespace
