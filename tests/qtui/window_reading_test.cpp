// The window as the user reads pictures through it: the status line tells a scale only while
// the picture is on screen, keys zoom about the middle of the view and the wheel about the
// pointer, the pointer says whether there is anything to drag, the page keys read a large
// picture to its end and then go on, and a picture reached at a kept zoom comes centred. The
// QApplication is the one window_test.cpp sets up for the whole program.

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QGraphicsView>
#include <QLabel>
#include <QMainWindow>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "picture/picture.h"
#include "qtui/names.h"
#include "support/window_fixture.h"
#include "viewer/controller.h"

namespace {

const QString kDash = QString::fromUtf8(" \u2014 ");
const QString kLoading = QString::fromUtf8("Loading\u2026");

constexpr base::Error kBroken{"could not read complete picture"};

// How the second entry of a selection loads: as the first, never (until the session ends),
// or with an error.
enum class second { picture, never, broken };

// A loader that gives `picture` for the first entry and for the others as `rest` says.
viewer::Loader loading(picture::PicturePtr picture, second rest) {
  return [picture, rest](const base::CancelContext& ctx, const pluginhost::ViewerReference&,
                         std::int64_t index, const viewer::LoadNeed&) -> viewer::LoadResult {
    if (index == 0 || rest == second::picture) return {picture, {}};
    if (rest == second::broken) return {nullptr, kBroken};
    std::mutex mu;
    std::condition_variable_any never;
    std::unique_lock lock(mu);
    never.wait(lock, ctx.Token(), [] { return false; });
    return {nullptr, ctx.Err()};
  };
}

class WindowReadingTest : public qtuitest::WindowFixture {
 protected:
  QWidget* port() { return view()->viewport(); }
  // Where a point of the scene is in the viewport.
  QPointF inPort(QPointF scenePoint) { return view()->viewportTransform().map(scenePoint); }
  void mouse(QEvent::Type type, QPoint at, Qt::MouseButtons held) {
    QMouseEvent e(type, QPointF(at), port()->mapToGlobal(QPointF(at)), Qt::LeftButton, held,
                  Qt::NoModifier);
    QApplication::sendEvent(port(), &e);
  }
  // The pointer rests over the view at `at`, as far as Qt can tell.
  void pointerRestsAt(QPoint at) {
    QCursor::setPos(port()->mapToGlobal(at));
    view()->setAttribute(Qt::WA_UnderMouse);
    mouse(QEvent::MouseMove, at, Qt::NoButton);
  }
  void wheel(QPoint at, int delta) {
    QWheelEvent e(QPointF(at), port()->mapToGlobal(QPointF(at)), QPoint(), QPoint(0, delta),
                  Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(port(), &e);
  }
  // The picture at `position` of `count` is on show, loaded.
  bool shownAt(int position, int count) {
    const QString where = QString("%1 / %2").arg(position).arg(count);
    return qtuitest::WaitUntil([&] {
      return pixmapItem() && status()->text().startsWith(where) &&
             !status()->text().endsWith(kLoading);
    });
  }
  Qt::CursorShape pointer() { return port()->cursor().shape(); }
};

// The scale in the status line is the one on screen: none while the picture loads, none after
// it failed, even after a zoomed picture whose scale would still be at hand.
TEST_F(WindowReadingTest, StatusTellsNoScaleWithoutAPictureOnScreen) {
  struct row {
    const char* name;
    second rest;
    QString want;
  };
  const row rows[] = {
      {"loading", second::never, "2 / 2" + kDash + "b.jpg" + kDash + kLoading},
      {"failed", second::broken, "2 / 2" + kDash + "b.jpg" + kDash + kBroken.text().data()},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    openShown({"a.jpg", "b.jpg"}, loading(picture::Picture::Zeroed(40, 30), r.rest));
    action(qtui::kOriginalAction)->trigger();
    action(qtui::kZoomInAction)->trigger();
    ASSERT_TRUE(status()->text().endsWith("125 %")) << status()->text().toStdString();
    action(qtui::kNextAction)->trigger();
    EXPECT_TRUE(qtuitest::WaitUntil([&] { return status()->text() == r.want; }))
        << status()->text().toStdString();
    main()->close();
  }
}

// Keys, the toolbar and the menu zoom about the middle of the view, wherever the pointer rests;
// the wheel keeps the point under the pointer where it is.
TEST_F(WindowReadingTest, KeysZoomAboutTheMiddleAndTheWheelAboutThePointer) {
  openShown({"big.png"}, picture::Picture::Zeroed(3000, 2000));
  QApplication::setActiveWindow(main());
  const QPoint pointer(120, 90);
  struct row {
    const char* name;
    const char* from;  // the action that sets the scale zoomed from
    std::function<void()> zoom;
    double scale;
    bool aboutPointer;
  };
  const row rows[] = {
      {"+", qtui::kOriginalAction, [&] { QTest::keyClick(view(), Qt::Key_Plus); }, 1.25, false},
      {"-", qtui::kOriginalAction, [&] { QTest::keyClick(view(), Qt::Key_Minus); }, 0.8, false},
      {"1", qtui::kZoomInAction, [&] { QTest::keyClick(view(), Qt::Key_1); }, 1.0, false},
      {"toolbar zoom in", qtui::kOriginalAction, [&] { action(qtui::kZoomInAction)->trigger(); },
       1.25, false},
      {"wheel up", qtui::kOriginalAction, [&] { wheel(pointer, 120); }, 1.25, true},
      {"wheel down", qtui::kZoomInAction, [&] { wheel(pointer, -120); }, 1.0, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    action(qtui::kOriginalAction)->trigger();
    action(r.from)->trigger();
    view()->horizontalScrollBar()->setValue(700);
    view()->verticalScrollBar()->setValue(400);
    pointerRestsAt(pointer);
    const QPointF fixed = r.aboutPointer ? QPointF(pointer) : QRectF(port()->rect()).center();
    const QPointF before = view()->viewportTransform().inverted().map(fixed);
    r.zoom();
    ASSERT_DOUBLE_EQ(view()->transform().m11(), r.scale);
    // Scroll positions are whole screen pixels: the point may move by one of them.
    const QPointF after = inPort(before);
    EXPECT_NEAR(after.x(), fixed.x(), 2.0);
    EXPECT_NEAR(after.y(), fixed.y(), 2.0);
  }
}

// The open hand only when there is something to drag, the closed one while dragging it; an
// arrow otherwise. In full screen a rested pointer stays hidden whatever the zoom does, and
// comes back in the shape the picture now asks for.
TEST_F(WindowReadingTest, PointerIsAHandOnlyWhenThereIsSomethingToDrag) {
  struct row {
    const char* name;
    std::int64_t width;
    std::int64_t height;
    bool original;
    Qt::CursorShape shape;
  };
  const row rows[] = {
      {"fitted", 3000, 2000, false, Qt::ArrowCursor},
      {"small at 100 %", 40, 30, true, Qt::ArrowCursor},
      {"large at 100 %", 3000, 2000, true, Qt::OpenHandCursor},
      {"wide at 100 %", 3000, 20, true, Qt::OpenHandCursor},
      {"tall at 100 %", 20, 3000, true, Qt::OpenHandCursor},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    openShown({"p.png"}, picture::Picture::Zeroed(r.width, r.height));
    if (r.original) action(qtui::kOriginalAction)->trigger();
    EXPECT_EQ(pointer(), r.shape);
    const int across = view()->horizontalScrollBar()->value();
    const int down = view()->verticalScrollBar()->value();
    mouse(QEvent::MouseButtonPress, {200, 100}, Qt::LeftButton);
    EXPECT_EQ(pointer(), r.shape == Qt::OpenHandCursor ? Qt::ClosedHandCursor : r.shape);
    mouse(QEvent::MouseMove, {190, 95}, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, {190, 95}, Qt::NoButton);
    EXPECT_EQ(pointer(), r.shape);
    // Dragging still pans wherever there is room to.
    if (r.shape == Qt::OpenHandCursor) {
      EXPECT_EQ(view()->horizontalScrollBar()->value() - across, r.width > 1000 ? 10 : 0);
      EXPECT_EQ(view()->verticalScrollBar()->value() - down, r.height > 1000 ? 5 : 0);
    }
    main()->close();
  }

  openShown({"p.png"}, picture::Picture::Zeroed(3000, 2000));
  auto* rest = view()->findChild<QTimer*>(qtui::kPointerTimerName);
  ASSERT_NE(rest, nullptr);
  action(qtui::kFullscreenAction)->trigger();
  rest->setInterval(1);
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return pointer() == Qt::BlankCursor; }));
  action(qtui::kOriginalAction)->trigger();
  EXPECT_EQ(pointer(), Qt::BlankCursor);
  rest->setInterval(60000);
  QTest::mouseMove(port(), QPoint(30, 30));
  EXPECT_EQ(pointer(), Qt::OpenHandCursor);
  action(qtui::kFitAction)->trigger();
  EXPECT_EQ(pointer(), Qt::ArrowCursor);
}

// Space and PgDn read a large picture down a column, then from the top of the next one, and
// at its end go on to the next picture; Backspace and PgUp read it backwards and at its start
// go back to the previous picture.
TEST_F(WindowReadingTest, PageKeysReadToTheEndAndGoOn) {
  // Where the view is read from, and where a key takes each scroll bar.
  enum class at { start, end, bottomLeft, topRight };
  const char* const atNames[] = {"the start", "the end", "bottom left", "top right"};
  enum class to { same, pageOn, pageBack, first, last };
  struct row {
    Qt::Key key;
    at from;
    int position;  // 1-based: 2 stays on the picture
    to across;
    to down;
  };
  const row rows[] = {
      {Qt::Key_Space, at::end, 3, to::same, to::same},
      {Qt::Key_PageDown, at::end, 3, to::same, to::same},
      {Qt::Key_Backspace, at::start, 1, to::same, to::same},
      {Qt::Key_PageUp, at::start, 1, to::same, to::same},
      {Qt::Key_Space, at::topRight, 2, to::same, to::pageOn},
      {Qt::Key_Space, at::bottomLeft, 2, to::pageOn, to::first},
      {Qt::Key_PageDown, at::bottomLeft, 2, to::pageOn, to::first},
      {Qt::Key_PageUp, at::bottomLeft, 2, to::same, to::pageBack},
      {Qt::Key_Backspace, at::topRight, 2, to::pageBack, to::last},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << QKeySequence(r.key).toString().toStdString() << " from "
                                    << atNames[static_cast<int>(r.from)]);
    openShown({"a.png", "b.png", "c.png"}, picture::Picture::Zeroed(3000, 2000));
    QApplication::setActiveWindow(main());
    action(qtui::kNextAction)->trigger();
    ASSERT_TRUE(shownAt(2, 3));
    action(qtui::kOriginalAction)->trigger();
    QScrollBar* across = view()->horizontalScrollBar();
    QScrollBar* down = view()->verticalScrollBar();
    const bool right = r.from == at::end || r.from == at::topRight;
    const bool bottom = r.from == at::end || r.from == at::bottomLeft;
    across->setValue(right ? across->maximum() : across->minimum());
    down->setValue(bottom ? down->maximum() : down->minimum());
    auto want = [](QScrollBar* bar, to where) {
      switch (where) {
        case to::pageOn:
          return std::min(bar->value() + bar->pageStep(), bar->maximum());
        case to::pageBack:
          return std::max(bar->value() - bar->pageStep(), bar->minimum());
        case to::first:
          return bar->minimum();
        case to::last:
          return bar->maximum();
        case to::same:
          break;
      }
      return bar->value();
    };
    const int wantAcross = want(across, r.across);
    const int wantDown = want(down, r.down);

    QTest::keyClick(view(), r.key);
    EXPECT_TRUE(status()->text().startsWith(QString("%1 / 3").arg(r.position)))
        << status()->text().toStdString();
    if (r.position == 2) {
      EXPECT_EQ(across->value(), wantAcross);
      EXPECT_EQ(down->value(), wantDown);
    }
    main()->close();
  }
}

// The zoom carries over to the next picture, which comes centred in the view, not at the place
// the previous one was read at.
TEST_F(WindowReadingTest, NextPictureAtAKeptZoomComesCentred) {
  struct row {
    const char* name;
    const char* step;
    int steps;
  };
  const row rows[] = {
      {"26 %", qtui::kZoomOutAction, 6},
      {"381 %", qtui::kZoomInAction, 6},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    openShown({"a.png", "b.png"}, picture::Picture::Zeroed(2400, 1600));
    QApplication::setActiveWindow(main());
    main()->resize(400, 300);
    ASSERT_TRUE(qtuitest::WaitUntil([&] { return port()->width() < 600; }));
    action(qtui::kOriginalAction)->trigger();
    for (int i = 0; i < r.steps; ++i)
      action(r.step)->trigger();
    ASSERT_TRUE(status()->text().endsWith(r.name)) << status()->text().toStdString();
    QScrollBar* across = view()->horizontalScrollBar();
    QScrollBar* down = view()->verticalScrollBar();
    ASSERT_GT(across->maximum(), 0);
    ASSERT_GT(down->maximum(), 0);
    across->setValue(across->maximum());
    down->setValue(down->maximum());

    QTest::keyClick(view(), Qt::Key_Right);
    ASSERT_TRUE(shownAt(2, 2)) << status()->text().toStdString();
    ASSERT_TRUE(status()->text().endsWith(r.name)) << status()->text().toStdString();
    const QPointF middle = inPort(scene()->sceneRect().center());
    const QPointF want = QRectF(port()->rect()).center();
    EXPECT_NEAR(middle.x(), want.x(), 2.0);
    EXPECT_NEAR(middle.y(), want.y(), 2.0);
    main()->close();
  }
}

}  // namespace
