// The window and pictures at the size its view needs: it tells the loader its view in device
// pixels, shows a reduction in the place of the full picture, and loads the full resolution
// when zoomed in past the reduction, in place. The QApplication is the one window_test.cpp
// sets up for the whole program.

#include <QAction>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QScreen>
#include <QTimer>
#include <QTransform>

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "picture/decode.h"
#include "picture/picture.h"
#include "picture/reduce.h"
#include "qtui/names.h"
#include "qtui/picture_item.h"
#include "qtui/window.h"
#include "support/window_fixture.h"
#include "viewer/load.h"

namespace {

// A picture whose every pixel differs from its neighbours: (x * 7, y * 5, x ^ y, 255).
picture::PicturePtr pattern(std::int64_t width, std::int64_t height) {
  std::unique_ptr<picture::Picture> p = picture::Picture::Zeroed(width, height);
  for (std::int64_t y = 0; y < height; ++y) {
    for (std::int64_t x = 0; x < width; ++x) {
      std::uint8_t* px = p->Row(y) + 4 * x;
      px[0] = static_cast<std::uint8_t>(x * 7);
      px[1] = static_cast<std::uint8_t>(y * 5);
      px[2] = static_cast<std::uint8_t>(x ^ y);
      px[3] = 255;
    }
  }
  return p;
}

// Loads one full picture as the real loader does: reduced to the need's view, keeping made-up
// content, with its fit in the view shown, or at full resolution when the need has no view.
// Full-resolution loads wait until the test opens them. It notes every need; its state is shared
// with the loads, which may outlive the test on the controller's load task.
class viewLoader {
 public:
  explicit viewLoader(picture::PicturePtr full) { s_->full = std::move(full); }

  viewer::Loader loader() const {
    return [s = s_](const base::CancelContext& ctx, const pluginhost::ViewerReference&,
                    std::int64_t, const viewer::LoadNeed& need) -> viewer::LoadResult {
      std::unique_lock lock(s->mu);
      s->needs.push_back(need);
      const picture::Picture& full = *s->full;
      const picture::PixelSize size = picture::FittedSize({full.Width, full.Height}, need.View);
      if (size.Width == full.Width && size.Height == full.Height) {
        s->changed.wait(lock, ctx.Token(), [&] { return s->fullOpen; });
        if (ctx.Cancelled()) return {nullptr, ctx.Err()};
        return {s->full, {}};
      }
      std::shared_ptr<picture::Picture> reduced = picture::Reduce(full, size.Width, size.Height);
      reduced->FullWidth = full.Width;
      reduced->FullHeight = full.Height;
      reduced->Source = std::make_shared<const base::Bytes>(base::Bytes{1});
      if (need.Shown) {
        const picture::PixelSize fit = picture::FittedSize({full.Width, full.Height}, need.Shown());
        if (fit.Width < size.Width) {
          std::shared_ptr<picture::Picture> fitted =
              picture::Reduce(*reduced, fit.Width, fit.Height);
          fitted->FullWidth = full.Width;
          fitted->FullHeight = full.Height;
          reduced->SetFitted(std::move(fitted));
        }
      }
      return {std::move(reduced), {}};
    };
  }

  void openFull() {
    std::lock_guard lock(s_->mu);
    s_->fullOpen = true;
    s_->changed.notify_all();
  }

  std::vector<viewer::LoadNeed> needs() const {
    std::lock_guard lock(s_->mu);
    return s_->needs;
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable_any changed;
    picture::PicturePtr full;
    bool fullOpen = false;
    std::vector<viewer::LoadNeed> needs;
  };
  std::shared_ptr<state> s_ = std::make_shared<state>();
};

class WindowViewTest : public qtuitest::WindowFixture {
 protected:
  QGraphicsPixmapItem* item() { return pixmapItem(); }
  qtui::PictureItem* pictureItem() { return dynamic_cast<qtui::PictureItem*>(pixmapItem()); }
  // The width of the picture the item draws from (its pixmap may wait until a size needs it).
  int shownWidth() { return pictureItem() ? static_cast<int>(pictureItem()->Picture()->Width) : 0; }
  // The room a fitted picture gets: the viewport without scroll bars, less fitInView's margin.
  picture::PixelSize viewSize() {
    const QSize s = (view()->maximumViewportSize() - QSize(4, 4)) * view()->devicePixelRatioF();
    return {s.width(), s.height()};
  }
  // The room a fitted picture gets in full screen, the largest view the window may take.
  picture::PixelSize largestView() {
    const QSize s =
        (view()->screen()->geometry().size() - QSize(4, 4)) * view()->devicePixelRatioF();
    return {s.width(), s.height()};
  }
  // Paints the view and waits until the item draws what it wants.
  bool settled() {
    view()->viewport()->grab();
    return qtuitest::WaitUntil([&] { return pictureItem() && pictureItem()->Settled(); });
  }
};

// The first load asks for the largest view the window may take on its screen (full screen's),
// and the picture comes with its fit in the view as it is: drawn at once, no reduction awaited.
// A view that grows within the screen loads nothing more, and neither does full screen.
TEST_F(WindowViewTest, LoaderGetsTheLargestViewOnceAndGrowingLoadsNothing) {
  viewLoader loads(pattern(3000, 2000));
  ASSERT_FALSE(window->Open(qtuitest::Selection({"a.png"}), loads.loader()));
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return shownWidth() > 0; }));
  std::vector<viewer::LoadNeed> needs = loads.needs();
  ASSERT_EQ(needs.size(), 1u);
  EXPECT_EQ(needs[0].View, largestView());
  EXPECT_FALSE(needs[0].Content);
  EXPECT_EQ(shownWidth(), picture::FittedSize({3000, 2000}, largestView()).Width);
  const picture::PicturePtr fitted = pictureItem()->Picture()->Fitted();
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->Width, picture::FittedSize({3000, 2000}, viewSize()).Width);
  view()->viewport()->grab();
  EXPECT_TRUE(pictureItem()->Settled());
  // Fitted, the reduction is drawn at its own size: one of its pixels on each device pixel.
  EXPECT_NEAR(3000 * view()->transform().m11() * view()->devicePixelRatioF(), fitted->Width, 0.5);

  main()->resize(main()->size() + QSize(300, 200));
  QCoreApplication::processEvents();
  ASSERT_TRUE(settled());
  action(qtui::kFullscreenAction)->trigger();
  QCoreApplication::processEvents();
  ASSERT_TRUE(settled());
  EXPECT_EQ(loads.needs().size(), 1u);
}

// A reduction is shown in the place of its full picture: the scene, the fitted scale and the
// status line are those of the full picture.
TEST_F(WindowViewTest, ReductionTakesThePlaceOfTheFullPicture) {
  const picture::PicturePtr full = pattern(3000, 2000);
  viewLoader loads(full);
  ASSERT_FALSE(window->Open(qtuitest::Selection({"a.png"}), loads.loader()));
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return shownWidth() > 0; }));
  ASSERT_LT(shownWidth(), 3000);
  EXPECT_EQ(view()->scene()->sceneRect(), QRectF(0, 0, 3000, 2000));
  EXPECT_EQ(item()->sceneBoundingRect(), QRectF(0, 0, 3000, 2000));
  const double scale = view()->transform().m11();
  const QString text = status()->text();

  std::unique_ptr<qtui::Window> plain = qtui::Window::New();
  const viewer::Loader whole = [full](const base::CancelContext&,
                                      const pluginhost::ViewerReference&, std::int64_t,
                                      const viewer::LoadNeed&) {
    return viewer::LoadResult{full, {}};
  };
  ASSERT_FALSE(plain->Open(qtuitest::Selection({"a.png"}), whole));
  QGraphicsView* plainView = plain->Main()->findChild<QGraphicsView*>(qtui::kViewName);
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return plainView->scene()->items().size() == 1; }));
  EXPECT_DOUBLE_EQ(plainView->transform().m11(), scale);
  EXPECT_EQ(plain->Main()->findChild<QLabel*>(qtui::kStatusName)->text(), text);
}

// Zoomed in past the reduction, the full resolution is loaded once and replaces it in place:
// meanwhile the reduction stays on show, enlarged, and the view does not move when the full
// picture comes. At 100 % the view shows the full picture's own pixels.
TEST_F(WindowViewTest, ZoomPastTheReductionShowsTheFullResolutionInPlace) {
  const picture::PicturePtr full = pattern(3000, 2000);
  viewLoader loads(full);
  ASSERT_FALSE(window->Open(qtuitest::Selection({"a.png"}), loads.loader()));
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return shownWidth() > 0; }));
  const int reduced = shownWidth();

  action(qtui::kOriginalAction)->trigger();
  action(qtui::kZoomInAction)->trigger();
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return loads.needs().size() == 2; }));
  EXPECT_EQ(loads.needs()[1].View, picture::PixelSize{});
  EXPECT_TRUE(loads.needs()[1].Content);
  EXPECT_EQ(shownWidth(), reduced);
  // The scroll bars that the zoom brought have settled in.
  qtuitest::WaitUntil([] { return false; }, 100);
  const QPointF centre = view()->mapToScene(view()->viewport()->rect().center());
  const QString text = status()->text();
  EXPECT_TRUE(text.contains("125 %")) << text.toStdString();

  loads.openFull();
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return shownWidth() == 3000; }));
  // Each redraw at a zoom places the view anew, to within a pixel of the screen.
  const QPointF moved = view()->mapToScene(view()->viewport()->rect().center()) - centre;
  EXPECT_LE(std::abs(moved.x()) + std::abs(moved.y()), 2.0) << moved.x() << ", " << moved.y();
  EXPECT_EQ(view()->scene()->sceneRect(), QRectF(0, 0, 3000, 2000));
  EXPECT_EQ(status()->text(), text);
  const QImage shown = item()->pixmap().toImage().convertToFormat(QImage::Format_RGBA8888);
  for (int y = 0; y < 2000; y += 333) {
    EXPECT_EQ(std::memcmp(shown.constScanLine(y), full->Row(y), 3000 * 4), 0) << "row " << y;
  }

  // Zooming further, or out and in again, loads nothing more.
  action(qtui::kZoomInAction)->trigger();
  action(qtui::kFitAction)->trigger();
  action(qtui::kOriginalAction)->trigger();
  EXPECT_EQ(loads.needs().size(), 2u);
}

// A picture turned a quarter fits the view with its sides exchanged: the size asked of the
// loader turns with it, and a tall picture turned on its side comes at the larger size it now
// needs.
TEST_F(WindowViewTest, TurnedPictureAsksForTheTurnedView) {
  viewLoader loads(pattern(1000, 3000));
  ASSERT_FALSE(window->Open(qtuitest::Selection({"tall.png"}), loads.loader()));
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return shownWidth() > 0; }));
  const int upright = shownWidth();
  // Rotate right, as the menu does.
  for (QAction* a : main()->actions()) {
    if (a->text() == "Rotate right") a->trigger();
  }
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return shownWidth() > upright; }));
  const picture::PixelSize port = largestView();
  const picture::PixelSize turned{port.Height, port.Width};
  ASSERT_EQ(loads.needs().size(), 2u);
  EXPECT_EQ(loads.needs()[1].View, turned);
  EXPECT_EQ(shownWidth(), picture::FittedSize({1000, 3000}, turned).Width);
  EXPECT_EQ(view()->scene()->sceneRect(), QRectF(0, 0, 3000, 1000));
}

}  // namespace
