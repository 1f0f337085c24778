#include "qtui/window.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/signal.h"
#include "picture/picture.h"
#include "qtui/names.h"
#include "support/window_fixture.h"
#include "viewer/controller.h"
#include "viewer/reference.h"

// Readable failure messages for Qt strings.
void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace {

// The window needs one QApplication on the main thread for the whole test program.
::testing::Environment* const kQt =
    ::testing::AddGlobalTestEnvironment(new qtuitest::QtEnvironment("qtui_tests"));

const QString kDash = QString::fromUtf8(" \u2014 ");
const QString kLoading = QString::fromUtf8(" \u2014 Loading\u2026");

// A picture whose pixel (x, y) is (x * 40, y * 60, x + y, 255): opaque, each pixel distinct.
picture::PicturePtr gradient(std::int64_t width, std::int64_t height) {
  std::unique_ptr<picture::Picture> p = picture::Picture::Zeroed(width, height);
  for (std::int64_t y = 0; y < height; ++y) {
    std::uint8_t* row = p->Row(y);
    for (std::int64_t x = 0; x < width; ++x) {
      row[4 * x + 0] = static_cast<std::uint8_t>(x * 40);
      row[4 * x + 1] = static_cast<std::uint8_t>(y * 60);
      row[4 * x + 2] = static_cast<std::uint8_t>(x + y);
      row[4 * x + 3] = 255;
    }
  }
  return p;
}

// A loader that never finishes on its own: each load waits until its context is cancelled.
// It notes, at the moment of cancellation (on the cancelling thread), whether the watched
// session signal had already fired. Its state is shared with the loads, which may outlive
// the test on the controller's detached load task.
class blockingLoader {
 public:
  viewer::Loader loader() const {
    return [s = s_](const base::CancelContext& ctx, const pluginhost::ViewerReference&,
                    std::int64_t, const viewer::LoadNeed&) {
      std::stop_callback onCancel(ctx.Token(), [s] {
        std::lock_guard lock(s->mu);
        ++s->cancellations;
        if (s->session && s->session.Fired()) s->firedBeforeCancel = true;
        s->changed.notify_all();
      });
      std::unique_lock lock(s->mu);
      ++s->started;
      s->changed.notify_all();
      s->changed.wait(lock, ctx.Token(), [] { return false; });
      return viewer::LoadResult{nullptr, ctx.Err()};
    };
  }
  void watch(base::SignalView session) {
    std::lock_guard lock(s_->mu);
    s_->session = std::move(session);
  }
  void waitStarted(int loads) {
    std::unique_lock lock(s_->mu);
    s_->changed.wait(lock, [&] { return s_->started >= loads; });
  }
  int cancellations() {
    std::lock_guard lock(s_->mu);
    return s_->cancellations;
  }
  // Whether the watched signal had fired when the first of `loads` cancellations ran. Waits
  // for that many cancellations: which thread runs a cancellation is not the test's to
  // assume.
  bool firedBeforeCancel(int loads) {
    std::unique_lock lock(s_->mu);
    if (!s_->changed.wait_for(lock, std::chrono::seconds(5),
                              [&] { return s_->cancellations >= loads; })) {
      ADD_FAILURE() << "no cancellation of the load";
    }
    return s_->firedBeforeCancel;
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable_any changed;
    base::SignalView session;
    int started = 0;
    int cancellations = 0;
    bool firedBeforeCancel = false;
  };
  std::shared_ptr<state> s_ = std::make_shared<state>();
};

class WindowTest : public qtuitest::WindowFixture {
 protected:
  QAction* leaveFullscreen() {
    for (QAction* a : main()->actions()) {
      if (a->text() == "Leave fullscreen") return a;
    }
    return nullptr;
  }
  QTimer* refreshTimer() {
    QList<QTimer*> timers = main()->findChildren<QTimer*>(Qt::FindDirectChildrenOnly);
    return timers.size() == 1 ? timers.front() : nullptr;
  }
};

// Before any action the window is hidden and empty; the toolbar offers the controls in the
// order the user meets them, and assistive technology reads the fixed names.
TEST_F(WindowTest, HiddenAndEmptyUntilTheFirstOpen) {
  ASSERT_NE(main(), nullptr);
  EXPECT_EQ(main()->windowTitle(), "Picture Viewer");
  EXPECT_FALSE(main()->isVisible());
  EXPECT_FALSE(window->SessionDone());
  EXPECT_TRUE(scene()->items().isEmpty());
  EXPECT_TRUE(status()->text().isEmpty());

  auto* controls = main()->findChild<QToolBar*>(qtui::kControlsName);
  ASSERT_NE(controls, nullptr);
  EXPECT_EQ(controls->windowTitle(), "Picture controls");
  EXPECT_EQ(main()->toolBarArea(controls), Qt::TopToolBarArea);
  QStringList order;
  for (QAction* a : controls->actions())
    order << a->objectName();
  EXPECT_EQ(order, QStringList({qtui::kPreviousAction, qtui::kNextAction, qtui::kZoomOutAction,
                                qtui::kZoomInAction, qtui::kOriginalAction, qtui::kFitAction,
                                qtui::kFullscreenAction}));

  auto spokenName = [](QWidget* w) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    return a ? a->text(QAccessible::Name) : QString();
  };
  EXPECT_EQ(spokenName(view()), "Picture; mouse wheel zooms, drag to pan");
  EXPECT_EQ(spokenName(status()), "Picture position, zoom and loading status");
}

// The first open shows the window at its opening size with the picture filling the central
// view, the status line in the status bar.
TEST_F(WindowTest, FirstOpenShowsThePictureInTheCentralView) {
  openShown({"a.png"}, gradient(3, 2));
  EXPECT_TRUE(main()->isVisible());
  EXPECT_EQ(main()->size(), QSize(960, 720));
  EXPECT_EQ(main()->centralWidget(), view());
  EXPECT_TRUE(main()->statusBar()->isAncestorOf(status()));
}

// Readying the window for its first show shows nothing and leaves what a user or the host
// sees as it was; the first open then lays the window out exactly as it does without it, and
// readying it again while it is open changes nothing.
TEST_F(WindowTest, PreparedWindowStaysHiddenAndFirstOpenIsAsWithout) {
  struct shown {
    QRect view, controls, statusBar;
    double scale;
    QString text, title;
  };
  auto openAndLook = [&] {
    openShown({"a.png"}, gradient(300, 200));
    return shown{view()->geometry(),
                 main()->findChild<QToolBar*>(qtui::kControlsName)->geometry(),
                 main()->statusBar()->geometry(),
                 view()->transform().m11(),
                 status()->text(),
                 main()->windowTitle()};
  };
  const shown plain = openAndLook();

  window = qtui::Window::New();
  window->Prepare();
  EXPECT_FALSE(main()->isVisible());
  EXPECT_EQ(main()->size(), QSize(960, 720));
  EXPECT_EQ(main()->windowTitle(), "Picture Viewer");
  EXPECT_TRUE(status()->text().isEmpty());
  EXPECT_TRUE(scene()->items().isEmpty());
  EXPECT_FALSE(window->SessionDone());
  EXPECT_FALSE(refreshTimer()->isActive());

  const shown prepared = openAndLook();
  EXPECT_TRUE(main()->isVisible());
  EXPECT_EQ(prepared.view, plain.view);
  EXPECT_EQ(prepared.controls, plain.controls);
  EXPECT_EQ(prepared.statusBar, plain.statusBar);
  EXPECT_DOUBLE_EQ(prepared.scale, plain.scale);
  EXPECT_EQ(prepared.text, plain.text);
  EXPECT_EQ(prepared.title, plain.title);

  QGraphicsPixmapItem* item = pixmapItem();
  window->Prepare();
  EXPECT_TRUE(main()->isVisible());
  EXPECT_EQ(pixmapItem(), item);
  EXPECT_EQ(status()->text(), plain.text);
}

// A name that looks like markup is shown as it stands, never rendered.
TEST_F(WindowTest, StatusShowsMarkupLiterally) {
  openShown({"<b>bold</b>.png"}, gradient(3, 2));
  // Rendered as markup, the text would lose its tags and take less room.
  QLabel literal;
  literal.setTextFormat(Qt::PlainText);
  literal.setFont(status()->font());
  literal.setText(status()->text());
  QLabel rich;
  rich.setFont(status()->font());
  rich.setText(status()->text());
  ASSERT_LT(rich.sizeHint().width(), literal.sizeHint().width());
  EXPECT_EQ(status()->sizeHint().width(), literal.sizeHint().width());
}

// Dragging with the mouse moves the picture under it; the wheel zooms about the point under
// the mouse.
TEST_F(WindowTest, DragPansAndWheelZoomsAboutThePointer) {
  main()->show();
  openShown({"big.png"}, gradient(2000, 1500));
  action(qtui::kOriginalAction)->trigger();
  QScrollBar* across = view()->horizontalScrollBar();
  QScrollBar* down = view()->verticalScrollBar();
  across->setValue(500);
  down->setValue(500);

  QWidget* port = view()->viewport();
  auto mouse = [&](QEvent::Type type, QPoint at, Qt::MouseButtons held) {
    QMouseEvent e(type, QPointF(at), port->mapToGlobal(QPointF(at)), Qt::LeftButton, held,
                  Qt::NoModifier);
    QApplication::sendEvent(port, &e);
  };
  mouse(QEvent::MouseButtonPress, {200, 200}, Qt::LeftButton);
  mouse(QEvent::MouseMove, {150, 170}, Qt::LeftButton);
  mouse(QEvent::MouseButtonRelease, {150, 170}, Qt::NoButton);
  EXPECT_EQ(across->value(), 550);
  EXPECT_EQ(down->value(), 530);

  const QPoint pointer(120, 90);
  // The pointer rests over the picture, as the wheel's own event says.
  QCursor::setPos(port->mapToGlobal(pointer));
  view()->setAttribute(Qt::WA_UnderMouse);
  mouse(QEvent::MouseMove, pointer, Qt::NoButton);
  const QPointF under = view()->mapToScene(pointer);
  QWheelEvent wheel(QPointF(pointer), port->mapToGlobal(QPointF(pointer)), QPoint(), QPoint(0, 120),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(port, &wheel);
  ASSERT_DOUBLE_EQ(view()->transform().m11(), 1.25);
  // Scroll positions are whole screen pixels: the point may move by one of them.
  const QPointF after = view()->mapToScene(pointer);
  EXPECT_NEAR(after.x(), under.x(), 2.0);
  EXPECT_NEAR(after.y(), under.y(), 2.0);
}

TEST_F(WindowTest, ActionsCarryTextsTipsAndShortcuts) {
  struct row {
    const char* id;
    const char* text;
    const char* shortcut;
  };
  const row rows[] = {
      {qtui::kPreviousAction, "Previous", "Left"},    {qtui::kNextAction, "Next", "Right"},
      {qtui::kZoomOutAction, "Zoom out", "-"},        {qtui::kZoomInAction, "Zoom in", "+"},
      {qtui::kOriginalAction, "100 %", "1"},          {qtui::kFitAction, "Fit to window", "F"},
      {qtui::kFullscreenAction, "Fullscreen", "F11"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.id);
    QAction* a = action(r.id);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(), r.text);
    EXPECT_EQ(a->toolTip(), QString("%1 (%2)").arg(r.text, r.shortcut));
    EXPECT_EQ(a->shortcut(), QKeySequence(r.shortcut, QKeySequence::NativeText));
    EXPECT_FALSE(a->shortcut().isEmpty());
    EXPECT_EQ(a->shortcutContext(), Qt::WindowShortcut);
    EXPECT_TRUE(main()->actions().contains(a));
  }

  QAction* leave = leaveFullscreen();
  ASSERT_NE(leave, nullptr);
  EXPECT_EQ(leave->shortcut(), QKeySequence(Qt::Key_Escape));
  EXPECT_EQ(leave->shortcutContext(), Qt::WindowShortcut);
  EXPECT_TRUE(leave->objectName().isEmpty());
  EXPECT_FALSE(main()->findChild<QToolBar*>(qtui::kControlsName)->actions().contains(leave));
}

TEST_F(WindowTest, NothingHappensBeforeFirstOpen) {
  for (QAction* a : main()->actions())
    a->trigger();
  QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(view()->viewport(), &wheel);
  view()->resize(300, 200);

  EXPECT_EQ(main()->windowTitle(), "Picture Viewer");
  EXPECT_TRUE(status()->text().isEmpty());
  EXPECT_FALSE(main()->isVisible());
  EXPECT_TRUE(view()->transform().isIdentity());
}

TEST_F(WindowTest, FailedOpenLeavesWindowHidden) {
  pluginhost::ViewerReference withURL = qtuitest::Selection({"a.jpg"});
  withURL.URL = "x";
  pluginhost::ViewerReference longName = qtuitest::Selection({std::string(4097, 'n')});
  struct row {
    const char* name;
    pluginhost::ViewerReference ref;
    viewer::Loader loader;
    base::Error want;
  };
  const row rows[] = {
      {"url", withURL, qtuitest::Returning(gradient(2, 2)), viewer::kInvalidViewerReference},
      {"names", longName, qtuitest::Returning(gradient(2, 2)), viewer::kNamesTooLarge},
      {"no loader", qtuitest::Selection({"a.jpg"}), nullptr, viewer::kLoaderUnavailable},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(window->Open(r.ref, r.loader), r.want);
    EXPECT_FALSE(main()->isVisible());
    EXPECT_FALSE(window->SessionDone());
    EXPECT_FALSE(refreshTimer()->isActive());
    EXPECT_EQ(main()->windowTitle(), "Picture Viewer");
  }
}

TEST_F(WindowTest, OpenShowsLoadingStateBeforePictureArrives) {
  blockingLoader loads;
  ASSERT_FALSE(window->Open(qtuitest::Selection({"a.jpg", "b.jpg", "c.jpg"}), loads.loader()));

  EXPECT_EQ(status()->text(), "1 / 3" + kDash + "a.jpg" + kLoading);
  EXPECT_EQ(main()->windowTitle(), "a.jpg" + kDash + "Picture Viewer");
  EXPECT_TRUE(scene()->items().isEmpty());
  EXPECT_TRUE(view()->transform().isIdentity());
  EXPECT_TRUE(main()->isVisible());
  EXPECT_TRUE(refreshTimer()->isActive());
  ASSERT_TRUE(window->SessionDone());
  EXPECT_FALSE(window->SessionDone().Fired());
  EXPECT_FALSE(action(qtui::kPreviousAction)->isEnabled());
  EXPECT_TRUE(action(qtui::kNextAction)->isEnabled());
}

TEST_F(WindowTest, NavigationEnablesPreviousAndNext) {
  struct row {
    int count;
    int nexts;
    bool previous;
    bool next;
  };
  const row rows[] = {{1, 0, false, false},
                      {3, 0, false, true},
                      {3, 1, true, true},
                      {3, 2, true, false},
                      {3, 3, true, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.count << " pictures, " << r.nexts << " nexts");
    std::vector<std::string> names;
    for (int i = 0; i < r.count; ++i)
      names.push_back('p' + std::to_string(i) + ".png");
    blockingLoader loads;
    ASSERT_FALSE(window->Open(qtuitest::Selection(names), loads.loader()));
    for (int i = 0; i < r.nexts; ++i)
      action(qtui::kNextAction)->trigger();
    const int index = std::min(r.nexts, r.count - 1);
    EXPECT_EQ(action(qtui::kPreviousAction)->isEnabled(), r.previous);
    EXPECT_EQ(action(qtui::kNextAction)->isEnabled(), r.next);
    EXPECT_TRUE(status()->text().startsWith(QString("%1 / %2").arg(index + 1).arg(r.count) + kDash +
                                            QString::fromStdString(names[index]) + kDash));
    main()->close();
  }
}

TEST_F(WindowTest, LoadedPictureFillsTheScene) {
  const picture::PicturePtr picture = gradient(3, 2);
  openShown({"a.png"}, picture);

  QGraphicsPixmapItem* item = pixmapItem();
  EXPECT_EQ(item->transformationMode(), Qt::SmoothTransformation);
  EXPECT_EQ(scene()->sceneRect(), QRectF(0, 0, 3, 2));
  const QImage shown = item->pixmap().toImage().convertToFormat(QImage::Format_RGBA8888);
  ASSERT_EQ(shown.size(), QSize(3, 2));
  for (int y = 0; y < 2; ++y) {
    EXPECT_EQ(std::memcmp(shown.constScanLine(y), picture->Row(y), 12), 0) << "row " << y;
  }

  const QString text = status()->text();
  EXPECT_TRUE(text.startsWith("1 / 1" + kDash + "a.png" + kDash)) << text.toStdString();
  EXPECT_TRUE(text.endsWith(" %")) << text.toStdString();
  EXPECT_EQ(main()->windowTitle(), "a.png" + kDash + "Picture Viewer");
  // Fitted: three picture pixels across the whole view.
  EXPECT_GT(view()->transform().m11(), 100.0);
}

TEST_F(WindowTest, NextPictureReplacesTheDisplay) {
  const picture::PicturePtr first = gradient(3, 2);
  const picture::PicturePtr second = gradient(5, 4);
  // By value: the load task also reads ahead and may outlive the test's frame.
  viewer::Loader loader = [first, second](const base::CancelContext&,
                                          const pluginhost::ViewerReference&, std::int64_t index,
                                          const viewer::LoadNeed&) {
    return viewer::LoadResult{index == 0 ? first : second, {}};
  };
  ASSERT_FALSE(window->Open(qtuitest::Selection({"a.png", "b.png"}), loader));
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return pixmapItem() != nullptr; }));
  action(qtui::kNextAction)->trigger();
  ASSERT_TRUE(
      qtuitest::WaitUntil([&] { return pixmapItem() && pixmapItem()->pixmap().width() == 5; }));
  EXPECT_EQ(scene()->sceneRect(), QRectF(0, 0, 5, 4));
  EXPECT_TRUE(status()->text().startsWith("2 / 2" + kDash + "b.png" + kDash));
}

// The picture stepped away from is kept: stepping back shows it within the action itself,
// before the event loop runs again.
TEST_F(WindowTest, StepBackShowsTheKeptPictureAtOnce) {
  const picture::PicturePtr first = gradient(3, 2);
  const picture::PicturePtr second = gradient(5, 4);
  viewer::Loader loader = [first, second](const base::CancelContext&,
                                          const pluginhost::ViewerReference&, std::int64_t index,
                                          const viewer::LoadNeed&) {
    return viewer::LoadResult{index == 0 ? first : second, {}};
  };
  ASSERT_FALSE(window->Open(qtuitest::Selection({"a.png", "b.png"}), loader));
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return pixmapItem() != nullptr; }));
  action(qtui::kNextAction)->trigger();
  ASSERT_TRUE(
      qtuitest::WaitUntil([&] { return pixmapItem() && pixmapItem()->pixmap().width() == 5; }));

  action(qtui::kPreviousAction)->trigger();
  ASSERT_NE(pixmapItem(), nullptr);
  EXPECT_EQ(pixmapItem()->pixmap().width(), 3);
  EXPECT_EQ(scene()->sceneRect(), QRectF(0, 0, 3, 2));
  EXPECT_TRUE(status()->text().startsWith("1 / 2" + kDash + "a.png" + kDash));
  EXPECT_FALSE(status()->text().endsWith(kLoading));
}

TEST_F(WindowTest, LoaderErrorEndsStatusLine) {
  static constexpr base::Error kBroken{"could not read complete picture"};
  viewer::Loader loader = [](const base::CancelContext&, const pluginhost::ViewerReference&,
                             std::int64_t, const viewer::LoadNeed&) {
    return viewer::LoadResult{nullptr, kBroken};
  };
  ASSERT_FALSE(window->Open(qtuitest::Selection({"bad.jpg", "b.jpg"}), loader));
  const QString want = "1 / 2" + kDash + "bad.jpg" + kDash + "could not read complete picture";
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return status()->text() == want; }))
      << status()->text().toStdString();
  EXPECT_TRUE(scene()->items().isEmpty());
}

// A picture damaged part way is shown with the status line ending in its error, and the view's
// message, at its bottom, says it is shown in part (window_habits_test.cpp looks closer).
TEST_F(WindowTest, PictureDamagedPartWayIsShownWithItsError) {
  static constexpr base::Error kDamaged{"could not decode picture"};
  const picture::PicturePtr part = gradient(30, 20);
  viewer::Loader loader = [part](const base::CancelContext&, const pluginhost::ViewerReference&,
                                 std::int64_t, const viewer::LoadNeed&) {
    return viewer::LoadResult{part, kDamaged};
  };
  ASSERT_FALSE(window->Open(qtuitest::Selection({"cut.jpg"}), loader));
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return pixmapItem() != nullptr; }));
  const QImage shown = pixmapItem()->pixmap().toImage().convertToFormat(QImage::Format_RGBA8888);
  ASSERT_EQ(shown.size(), QSize(30, 20));
  EXPECT_EQ(std::memcmp(shown.constScanLine(7), part->Row(7), 30 * 4), 0);
  ASSERT_TRUE(qtuitest::WaitUntil([&] {
    return status()->text().endsWith(kDash + "could not decode picture");
  })) << status()->text().toStdString();
  EXPECT_TRUE(status()->text().startsWith("1 / 1" + kDash + "cut.jpg" + kDash));
  auto* message = view()->findChild<QLabel*>(qtui::kMessageName);
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->isVisible());
}

TEST_F(WindowTest, UndisplayablePictureReportsAllocationFailure) {
  struct row {
    std::int64_t width;
    std::int64_t height;
  };
  const row rows[] = {{0, 0}, {-3, 2}, {std::int64_t{1} << 31, 1}, {INT_MAX, INT_MAX}};
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.width << " x " << r.height);
    // Sizes that no display image can take; the few real bytes are never reached.
    auto odd = std::make_shared<picture::Picture>();
    odd->Width = r.width;
    odd->Height = r.height;
    odd->Pixels = std::make_unique<std::uint8_t[]>(4);
    ASSERT_FALSE(window->Open(qtuitest::Selection({"x.png"}), qtuitest::Returning(odd)));
    ASSERT_TRUE(qtuitest::WaitUntil(
        [&] { return status()->text() == "Unable to allocate picture display"; }));
    EXPECT_TRUE(scene()->items().isEmpty());
    main()->close();
  }
}

// fitInView leaves a margin of 2 pixels on each side of the viewport; a picture of k times
// the remaining width and one row high fits at exactly 1/k.
TEST_F(WindowTest, PercentRoundsToNearestHalfToEven) {
  struct row {
    int times;
    const char* percent;
  };
  const row rows[] = {{8, "12 %"}, {3, "33 %"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.percent);
    window = qtui::Window::New();
    view()->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view()->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    main()->show();
    const int room = view()->viewport()->width() - 4;
    ASSERT_GT(room, 0);
    openShown({"p.png"}, picture::Picture::Zeroed(std::int64_t{room} * r.times, 1));
    EXPECT_EQ(status()->text(), "1 / 1" + kDash + "p.png" + kDash + r.percent);
  }

  action(qtui::kOriginalAction)->trigger();
  action(qtui::kZoomInAction)->trigger();
  EXPECT_EQ(status()->text(), "1 / 1" + kDash + "p.png" + kDash + "125 %");
  EXPECT_DOUBLE_EQ(view()->transform().m11(), 1.25);
}

TEST_F(WindowTest, WheelZoomsAndNeverScrolls) {
  openShown({"big.png"}, picture::Picture::Zeroed(4000, 3000));
  struct row {
    QPoint delta;
    const char* percent;  // null: nothing dispatched
  };
  const row rows[] = {
      {{0, 120}, "125 %"}, {{0, -120}, "80 %"}, {{-120, 0}, nullptr}, {{120, 0}, nullptr}};
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.delta.x() << "," << r.delta.y());
    action(qtui::kOriginalAction)->trigger();
    view()->horizontalScrollBar()->setValue(500);
    view()->verticalScrollBar()->setValue(500);
    status()->setText("untouched");

    QWheelEvent wheel(QPointF(100, 100), view()->viewport()->mapToGlobal(QPointF(100, 100)),
                      QPoint(), r.delta, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    wheel.ignore();
    QApplication::sendEvent(view()->viewport(), &wheel);

    EXPECT_TRUE(wheel.isAccepted());
    if (r.percent) {
      EXPECT_TRUE(status()->text().endsWith(r.percent)) << status()->text().toStdString();
    } else {
      EXPECT_EQ(status()->text(), "untouched");
      EXPECT_EQ(view()->horizontalScrollBar()->value(), 500);
      EXPECT_EQ(view()->verticalScrollBar()->value(), 500);
      EXPECT_DOUBLE_EQ(view()->transform().m11(), 1.0);
    }
  }
}

TEST_F(WindowTest, EscapeOutsideFullscreenOnlyRefreshes) {
  openShown({"a.png", "b.png"}, gradient(3, 2));
  action(qtui::kOriginalAction)->trigger();
  QGraphicsPixmapItem* item = pixmapItem();
  const QString text = status()->text();
  status()->setText("stale");

  leaveFullscreen()->trigger();

  EXPECT_EQ(status()->text(), text);  // the refresh ran
  EXPECT_EQ(pixmapItem(), item);      // and kept the display
  EXPECT_FALSE(main()->isFullScreen());
  EXPECT_DOUBLE_EQ(view()->transform().m11(), 1.0);
}

// The zoom in the status line is the scale on screen after every refit, at once: after a
// resize while fitting, and on entering and leaving full screen.
TEST_F(WindowTest, StatusTellsTheScaleOnScreenAfterEveryRefit) {
  openShown({"a.png"}, picture::Picture::Zeroed(400, 300));
  auto onScreen = [&] {
    return "1 / 1" + kDash + "a.png" + kDash +
           QString::asprintf("%.0f %%", 100.0 * view()->transform().m11());
  };
  ASSERT_EQ(status()->text(), onScreen());
  struct row {
    const char* name;
    std::function<void()> change;
  };
  const row rows[] = {
      {"resize", [&] { main()->resize(480, 360); }},
      {"full screen", [&] { action(qtui::kFullscreenAction)->trigger(); }},
      {"leave full screen", [&] { leaveFullscreen()->trigger(); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const double before = view()->transform().m11();
    r.change();
    ASSERT_TRUE(qtuitest::WaitUntil([&] { return view()->transform().m11() != before; }));
    EXPECT_EQ(status()->text(), onScreen());
  }
}

// Full screen shows the picture alone on black, fitted to the whole window; leaving it, by
// any of its ways, gives back the window as it was. A double click goes in and out.
TEST_F(WindowTest, FullscreenShowsThePictureAloneUntilLeft) {
  openShown({"a.png"}, gradient(400, 300));
  QApplication::setActiveWindow(main());
  auto* controls = main()->findChild<QToolBar*>(qtui::kControlsName);
  const QBrush background = view()->backgroundBrush();
  const int frame = view()->frameShape();
  const QSize size = main()->size();
  auto doubleClick = [&] { QTest::mouseDClick(view()->viewport(), Qt::LeftButton); };
  auto key = [&](Qt::Key k) { return [&, k] { QTest::keyClick(view(), k); }; };
  struct way {
    const char* name;
    std::function<void()> act;
  };
  const way enter[] = {{"F11", key(Qt::Key_F11)}, {"double click", doubleClick}};
  const way leave[] = {
      {"Esc", key(Qt::Key_Escape)}, {"F11", key(Qt::Key_F11)}, {"double click", doubleClick}};
  for (const way& in : enter) {
    for (const way& out : leave) {
      SCOPED_TRACE(std::string(in.name) + " then " + out.name);
      in.act();
      ASSERT_TRUE(main()->isFullScreen());
      EXPECT_TRUE(controls->isHidden());
      EXPECT_TRUE(main()->statusBar()->isHidden());
      EXPECT_EQ(view()->backgroundBrush().color(), QColor(Qt::black));
      EXPECT_EQ(view()->frameShape(), QFrame::NoFrame);
      // The view takes the whole window, and the picture is fitted into it.
      ASSERT_TRUE(qtuitest::WaitUntil([&] { return view()->geometry() == main()->rect(); }));
      const QRectF shown = view()->mapFromScene(scene()->sceneRect()).boundingRect();
      EXPECT_TRUE(std::abs(shown.width() - view()->viewport()->width()) <= 6 ||
                  std::abs(shown.height() - view()->viewport()->height()) <= 6)
          << shown.width() << " x " << shown.height();

      out.act();
      ASSERT_FALSE(main()->isFullScreen());
      EXPECT_FALSE(controls->isHidden());
      EXPECT_FALSE(main()->statusBar()->isHidden());
      EXPECT_EQ(view()->backgroundBrush(), background);
      EXPECT_EQ(view()->frameShape(), frame);
      EXPECT_TRUE(qtuitest::WaitUntil([&] { return main()->size() == size; }));
    }
  }
}

// Full screen that the window manager ends or grants by its own means (its key, a panel) is the
// session's too: the next F11 enters it again (or leaves it), and the chrome follows.
TEST_F(WindowTest, FullScreenChangedByTheWindowManagerIsTheSessions) {
  openShown({"a.png"}, gradient(400, 300));
  QApplication::setActiveWindow(main());
  auto* controls = main()->findChild<QToolBar*>(qtui::kControlsName);
  QTest::keyClick(view(), Qt::Key_F11);
  ASSERT_TRUE(main()->isFullScreen());

  main()->setWindowState(main()->windowState() & ~Qt::WindowFullScreen);
  EXPECT_FALSE(controls->isHidden());
  // Another change of the session leaves the window where the window manager put it.
  action(qtui::kZoomInAction)->trigger();
  EXPECT_FALSE(main()->isFullScreen());
  QTest::keyClick(view(), Qt::Key_F11);
  EXPECT_TRUE(main()->isFullScreen());
  EXPECT_TRUE(controls->isHidden());
  QTest::keyClick(view(), Qt::Key_Escape);
  ASSERT_FALSE(main()->isFullScreen());

  main()->setWindowState(main()->windowState() | Qt::WindowFullScreen);
  EXPECT_TRUE(controls->isHidden());
  QTest::keyClick(view(), Qt::Key_F11);
  EXPECT_FALSE(main()->isFullScreen());
  EXPECT_FALSE(controls->isHidden());
}

// In full screen the pointer hides once it rested for 2 s and comes back as soon as it moves;
// outside full screen it never hides.
TEST_F(WindowTest, PointerHidesWhileItRestsInFullscreen) {
  openShown({"a.png"}, gradient(40, 30));
  QWidget* port = view()->viewport();
  auto* rest = view()->findChild<QTimer*>(qtui::kPointerTimerName);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(rest->interval(), 2000);
  EXPECT_FALSE(rest->isActive());
  const Qt::CursorShape shape = port->cursor().shape();

  action(qtui::kFullscreenAction)->trigger();
  EXPECT_TRUE(rest->isActive());
  rest->setInterval(1);  // the test need not rest for the full time
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return port->cursor().shape() == Qt::BlankCursor; }));
  QTest::mouseMove(port, QPoint(30, 30));
  EXPECT_EQ(port->cursor().shape(), shape);
  EXPECT_TRUE(qtuitest::WaitUntil([&] { return port->cursor().shape() == Qt::BlankCursor; }));

  leaveFullscreen()->trigger();
  EXPECT_EQ(port->cursor().shape(), shape);
  EXPECT_FALSE(rest->isActive());
  QTest::mouseMove(port, QPoint(40, 40));
  EXPECT_FALSE(rest->isActive());
}

TEST_F(WindowTest, CloseCancelsLoadBeforeSessionEnds) {
  blockingLoader loads;
  ASSERT_FALSE(window->Open(qtuitest::Selection({"a.jpg", "b.jpg"}), loads.loader()));
  base::SignalView done = window->SessionDone();
  loads.watch(done);
  loads.waitStarted(1);
  const QString text = status()->text();
  const QString title = main()->windowTitle();
  QPointer<QMainWindow> alive = main();

  std::promise<bool> cancelledWhenDone;
  std::thread waiter([&] {
    done.Wait();
    cancelledWhenDone.set_value(loads.cancellations() > 0);
  });
  main()->close();
  waiter.join();

  EXPECT_TRUE(cancelledWhenDone.get_future().get());
  EXPECT_EQ(loads.cancellations(), 1);
  EXPECT_FALSE(loads.firedBeforeCancel(1));
  EXPECT_FALSE(window->SessionDone());
  EXPECT_FALSE(main()->isVisible());
  EXPECT_FALSE(refreshTimer()->isActive());
  EXPECT_TRUE(scene()->items().isEmpty());
  EXPECT_EQ(status()->text(), text);
  EXPECT_EQ(main()->windowTitle(), title);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(alive.isNull());

  ASSERT_FALSE(window->Open(qtuitest::Selection({"again.jpg"}), loads.loader()));
  EXPECT_TRUE(main()->isVisible());
  EXPECT_EQ(status()->text(), "1 / 1" + kDash + "again.jpg" + kLoading);
  ASSERT_TRUE(window->SessionDone());
  EXPECT_FALSE(window->SessionDone().Fired());
}

// A closed window opens the next action as a fresh one does: the zoom, the picture area,
// full screen, the position in the selection and the picture of the earlier action are gone
// before the new picture arrives.
TEST_F(WindowTest, NextSessionStartsFromACleanWindow) {
  const picture::PicturePtr big = gradient(2000, 1500);
  viewer::Loader loader = [big](const base::CancelContext&, const pluginhost::ViewerReference&,
                                std::int64_t, const viewer::LoadNeed&) {
    return viewer::LoadResult{big, {}};
  };
  ASSERT_FALSE(window->Open(qtuitest::Selection({"a.png", "b.png"}), loader));
  action(qtui::kNextAction)->trigger();
  ASSERT_TRUE(
      qtuitest::WaitUntil([&] { return pixmapItem() && status()->text().startsWith("2 / 2"); }));
  action(qtui::kOriginalAction)->trigger();
  action(qtui::kZoomInAction)->trigger();
  view()->horizontalScrollBar()->setValue(300);
  action(qtui::kFullscreenAction)->trigger();
  ASSERT_TRUE(main()->isFullScreen());
  main()->close();

  blockingLoader loads;
  ASSERT_FALSE(window->Open(qtuitest::Selection({"c.png", "d.png"}), loads.loader()));
  EXPECT_FALSE(main()->isFullScreen());
  EXPECT_TRUE(scene()->items().isEmpty());
  EXPECT_TRUE(scene()->sceneRect().isEmpty());
  EXPECT_TRUE(view()->transform().isIdentity());
  EXPECT_TRUE(qtuitest::WaitUntil([&] {
    return view()->horizontalScrollBar()->maximum() == 0 &&
           view()->verticalScrollBar()->maximum() == 0;
  }));
  EXPECT_EQ(status()->text(), "1 / 2" + kDash + "c.png" + kLoading);
  EXPECT_EQ(main()->windowTitle(), "c.png" + kDash + "Picture Viewer");
  EXPECT_FALSE(action(qtui::kPreviousAction)->isEnabled());
  EXPECT_TRUE(action(qtui::kNextAction)->isEnabled());
}

TEST_F(WindowTest, SessionSignalFiresOnceAtEachEnd) {
  blockingLoader loads;
  ASSERT_FALSE(window->Open(qtuitest::Selection({"a.jpg"}), loads.loader()));
  base::SignalView first = window->SessionDone();
  loads.watch(first);
  loads.waitStarted(1);
  ASSERT_FALSE(window->Open(qtuitest::Selection({"b.jpg"}), loads.loader()));
  base::SignalView second = window->SessionDone();
  EXPECT_TRUE(first.Fired());
  EXPECT_FALSE(second.Fired());
  // A new session while one is open ends the earlier one before its load is cancelled.
  EXPECT_TRUE(loads.firedBeforeCancel(1));

  window->Delete();
  EXPECT_TRUE(second.Fired());
  EXPECT_EQ(window->Main(), nullptr);
  window->Delete();
}

// A picture that cannot be shown is said so in the middle of the view, with its name and the
// status line's reason; the next picture that can be shown takes the message away.
TEST_F(WindowTest, ViewSaysWhyThePictureIsMissing) {
  static constexpr base::Error kBroken{"could not read complete picture"};
  auto odd = std::make_shared<picture::Picture>();
  odd->Width = -3;
  odd->Height = 2;
  odd->Pixels = std::make_unique<std::uint8_t[]>(4);
  struct row {
    const char* name;
    viewer::LoadResult first;
    const char* reason;
  };
  const row rows[] = {
      {"bad.jpg", {nullptr, kBroken}, "could not read complete picture"},
      {"odd.png", {odd, {}}, "Unable to allocate picture display"},
  };
  const picture::PicturePtr good = gradient(30, 20);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    window = qtui::Window::New();
    viewer::Loader loader = [first = r.first, good](const base::CancelContext&,
                                                    const pluginhost::ViewerReference&,
                                                    std::int64_t index, const viewer::LoadNeed&) {
      return index == 0 ? first : viewer::LoadResult{good, {}};
    };
    ASSERT_FALSE(window->Open(qtuitest::Selection({r.name, "good.png"}), loader));
    auto* message = view()->findChild<QLabel*>(qtui::kMessageName);
    ASSERT_NE(message, nullptr);
    ASSERT_TRUE(qtuitest::WaitUntil([&] { return message->isVisible(); }));
    EXPECT_EQ(message->text(), QString(r.name) + "\n" + r.reason);
    EXPECT_TRUE(status()->text().endsWith(r.reason));
    const QPoint centre = view()->viewport()->geometry().center();
    EXPECT_LE((message->geometry().center() - centre).manhattanLength(), 2);
    EXPECT_LE(message->width(), view()->viewport()->width());

    action(qtui::kNextAction)->trigger();
    ASSERT_TRUE(qtuitest::WaitUntil([&] { return pixmapItem() != nullptr; }));
    EXPECT_FALSE(message->isVisible());
  }
}

// The view says a picture is coming only when it keeps the user waiting, and no longer than
// that.
TEST_F(WindowTest, BusyMarkOnlyForASlowPicture) {
  openShown({"fast.png"}, gradient(3, 2));
  auto* busy = view()->findChild<QLabel*>(qtui::kBusyName);
  ASSERT_NE(busy, nullptr);
  auto* wait = view()->findChild<QTimer*>(qtui::kBusyTimerName);
  ASSERT_NE(wait, nullptr);
  EXPECT_EQ(wait->interval(), 300);
  EXPECT_FALSE(busy->isVisible());
  EXPECT_FALSE(wait->isActive());

  blockingLoader loads;
  ASSERT_FALSE(window->Open(qtuitest::Selection({"slow.jpg"}), loads.loader()));
  EXPECT_FALSE(busy->isVisible());
  EXPECT_TRUE(wait->isActive());
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return busy->isVisible(); }));
  EXPECT_EQ(busy->text(), QString::fromUtf8("Loading\u2026"));
  EXPECT_TRUE(status()->text().endsWith(kLoading));
  main()->close();
  EXPECT_FALSE(busy->isVisible());
}

// Each key does what the toolbar's action does, or what people expect of it; Space and the
// page keys step only while the whole picture is in the view, and scroll it otherwise.
TEST_F(WindowTest, KeysMoveZoomAndFit) {
  const picture::PicturePtr picture = gradient(40, 30);
  viewer::Loader loader = [picture](const base::CancelContext&, const pluginhost::ViewerReference&,
                                    std::int64_t, const viewer::LoadNeed&) {
    return viewer::LoadResult{picture, {}};
  };
  ASSERT_FALSE(
      window->Open(qtuitest::Selection({"a.png", "b.png", "c.png", "d.png", "e.png"}), loader));
  QApplication::setActiveWindow(main());
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return pixmapItem() != nullptr; }));
  struct row {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int position;         // 1-based, as the status line counts
    const char* percent;  // null: fitted
  };
  const row rows[] = {
      {Qt::Key_End, Qt::NoModifier, 5, nullptr},
      {Qt::Key_Home, Qt::NoModifier, 1, nullptr},
      {Qt::Key_Space, Qt::NoModifier, 2, nullptr},
      {Qt::Key_PageDown, Qt::NoModifier, 3, nullptr},
      {Qt::Key_Backspace, Qt::NoModifier, 2, nullptr},
      {Qt::Key_PageUp, Qt::NoModifier, 1, nullptr},
      {Qt::Key_Right, Qt::NoModifier, 2, nullptr},
      {Qt::Key_Left, Qt::NoModifier, 1, nullptr},
      {Qt::Key_1, Qt::NoModifier, 1, "100 %"},
      {Qt::Key_Equal, Qt::NoModifier, 1, "125 %"},
      {Qt::Key_Equal, Qt::ControlModifier, 1, "156 %"},
      {Qt::Key_Plus, Qt::ControlModifier, 1, "195 %"},
      {Qt::Key_Minus, Qt::ControlModifier, 1, "156 %"},
      {Qt::Key_Minus, Qt::NoModifier, 1, "125 %"},
      {Qt::Key_0, Qt::ControlModifier, 1, nullptr},
      {Qt::Key_Plus, Qt::NoModifier, 1, nullptr},  // from the fitted scale, checked below
      {Qt::Key_F, Qt::NoModifier, 1, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(QKeySequence(r.key | r.modifiers).toString().toStdString());
    const double before = view()->transform().m11();
    QTest::keyClick(view(), r.key, r.modifiers);
    ASSERT_TRUE(qtuitest::WaitUntil([&] {
      return status()->text().startsWith(QString("%1 / 5").arg(r.position)) &&
             !status()->text().endsWith(kLoading);
    })) << status()->text().toStdString();
    if (r.percent) {
      EXPECT_TRUE(status()->text().endsWith(r.percent)) << status()->text().toStdString();
    } else if (r.key == Qt::Key_Plus) {
      EXPECT_DOUBLE_EQ(view()->transform().m11(), before * 1.25);
    } else {
      // Fitted: 40 pixels across most of the view.
      EXPECT_GT(view()->transform().m11(), 10.0);
    }
  }

  // Larger than the view, the picture is read on down by Space instead of stepping.
  openShown({"tall.png", "next.png"}, gradient(200, 4000));
  action(qtui::kOriginalAction)->trigger();
  QScrollBar* down = view()->verticalScrollBar();
  ASSERT_GT(down->maximum(), 0);
  down->setValue(0);
  QTest::keyClick(view(), Qt::Key_Space);
  EXPECT_EQ(down->value(), down->pageStep());
  EXPECT_TRUE(status()->text().startsWith("1 / 2"));
  QTest::keyClick(view(), Qt::Key_Backspace);
  EXPECT_EQ(down->value(), 0);
  EXPECT_TRUE(status()->text().startsWith("1 / 2"));
}

// Ctrl with the wheel zooms as the wheel does.
TEST_F(WindowTest, CtrlWheelZoomsLikeTheWheel) {
  openShown({"a.png"}, gradient(400, 300));
  action(qtui::kOriginalAction)->trigger();
  QWheelEvent wheel(QPointF(50, 50), view()->viewport()->mapToGlobal(QPointF(50, 50)), QPoint(),
                    QPoint(0, 120), Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(view()->viewport(), &wheel);
  EXPECT_TRUE(status()->text().endsWith("125 %"));
  EXPECT_DOUBLE_EQ(view()->transform().m11(), 1.25);
}

// Ctrl+W and Ctrl+Q close the window as its close button does: the session ends and the
// window hides.
TEST_F(WindowTest, CloseKeysEndTheSessionAsTheCloseButtonDoes) {
  QList<QKeySequence> keys = {QKeySequence(Qt::CTRL | Qt::Key_W),
                              QKeySequence(Qt::CTRL | Qt::Key_Q)};
  for (QKeySequence::StandardKey standard : {QKeySequence::Close, QKeySequence::Quit})
    keys << QKeySequence::keyBindings(standard);
  for (const QKeySequence& sequence : keys) {
    SCOPED_TRACE(sequence.toString().toStdString());
    blockingLoader loads;
    ASSERT_FALSE(window->Open(qtuitest::Selection({"a.jpg"}), loads.loader()));
    QApplication::setActiveWindow(main());
    base::SignalView done = window->SessionDone();
    loads.watch(done);
    loads.waitStarted(1);
    QTest::keySequence(view(), sequence);
    EXPECT_TRUE(done.Fired());
    EXPECT_FALSE(loads.firedBeforeCancel(1));
    EXPECT_FALSE(main()->isVisible());
    EXPECT_FALSE(window->SessionDone());
  }
}

// The right button offers every action, each with its key, and the switch for enlarging small
// pictures after them.
TEST_F(WindowTest, ContextMenuOffersEveryActionWithItsKey) {
  openShown({"a.png"}, gradient(40, 30));
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(20, 20),
                          view()->viewport()->mapToGlobal(QPoint(20, 20)));
  QApplication::sendEvent(view()->viewport(), &event);
  auto* menu = main()->findChild<QMenu*>(qtui::kMenuName);
  ASSERT_NE(menu, nullptr);
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return menu->isVisible(); }));
  QStringList entries;
  for (QAction* a : menu->actions()) {
    // The switch for enlarging small pictures is a setting, with no key (window_habits_test).
    // So are the slideshow's interval and its full-screen switch (slideshow_test).
    if (a->isSeparator() || a->objectName() == qtui::kEnlargeAction ||
        a->objectName() == qtui::kSlideshowIntervalMenu ||
        a->objectName() == qtui::kSlideshowFullScreenAction) {
      continue;
    }
    EXPECT_FALSE(a->shortcut().isEmpty()) << a->text().toStdString();
    EXPECT_TRUE(a->isShortcutVisibleInContextMenu()) << a->text().toStdString();
    entries << a->text() + " (" + a->shortcut().toString() + ")";
  }
  EXPECT_EQ(entries, QStringList({"Previous (Left)", "Next (Right)", "Zoom in (+)", "Zoom out (-)",
                                  "100 % (1)", "Fit to window (F)", "Rotate left (Ctrl+L)",
                                  "Rotate right (Ctrl+R)", "Flip horizontally (H)",
                                  "Fullscreen (F11)", "Slideshow (S)", "Pause animation (P)",
                                  "Details (I)", "Copy (Ctrl+C)", "Close (Ctrl+W)"}));
  menu->hide();
}

// A step past either end of the selection says so in the view for a moment, whichever key asked
// for it; a step that moves says nothing.
TEST_F(WindowTest, StepPastAnEndSaysSo) {
  openShown({"a.png", "b.png"}, gradient(40, 30));
  QApplication::setActiveWindow(main());
  auto* hint = view()->findChild<QLabel*>(qtui::kHintName);
  ASSERT_NE(hint, nullptr);
  auto* hold = view()->findChild<QTimer*>(qtui::kHintTimerName);
  ASSERT_NE(hold, nullptr);
  struct row {
    Qt::Key key;
    const char* hint;  // null: none
    int position;
  };
  const row rows[] = {
      {Qt::Key_Left, "First picture", 1},    {Qt::Key_Backspace, "First picture", 1},
      {Qt::Key_PageUp, "First picture", 1},  {Qt::Key_Right, nullptr, 2},
      {Qt::Key_Right, "Last picture", 2},    {Qt::Key_Space, "Last picture", 2},
      {Qt::Key_PageDown, "Last picture", 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(QKeySequence(r.key).toString().toStdString());
    hint->hide();
    QTest::keyClick(view(), r.key);
    EXPECT_TRUE(status()->text().startsWith(QString("%1 / 2").arg(r.position)));
    EXPECT_EQ(hint->isVisible(), r.hint != nullptr);
    if (r.hint) {
      EXPECT_EQ(hint->text(), r.hint);
      EXPECT_GT(hint->geometry().top(), view()->viewport()->geometry().center().y());
    }
  }
  hold->setInterval(1);
  QTest::keyClick(view(), Qt::Key_Right);
  EXPECT_TRUE(qtuitest::WaitUntil([&] { return !hint->isVisible(); }));
}

// Turning and mirroring change the picture on screen only, for the picture turned, until the
// session ends: the scene holds the picture as shown, and fit sees it so.
TEST_F(WindowTest, TurnsAreThePicturesOwnForTheSession) {
  // Wide: 400 × 100; its top-left pixel tells where the picture went.
  const picture::PicturePtr picture = gradient(400, 100);
  viewer::Loader loader = [picture](const base::CancelContext&, const pluginhost::ViewerReference&,
                                    std::int64_t, const viewer::LoadNeed&) {
    return viewer::LoadResult{picture, {}};
  };
  struct row {
    const char* name;
    std::vector<QKeySequence> keys;
    QSizeF shown;
    QPointF firstPixel;
  };
  const QKeySequence right(Qt::CTRL | Qt::Key_R), left(Qt::CTRL | Qt::Key_L);
  const QKeySequence mirror(Qt::Key_H);
  const row rows[] = {
      {"right", {right}, {100, 400}, {99.5, 0.5}},
      {"]", {QKeySequence(Qt::Key_BracketRight)}, {100, 400}, {99.5, 0.5}},
      {"left", {left}, {100, 400}, {0.5, 399.5}},
      {"[", {QKeySequence(Qt::Key_BracketLeft)}, {100, 400}, {0.5, 399.5}},
      {"half", {right, right}, {400, 100}, {399.5, 99.5}},
      {"round", {left, left, left, left}, {400, 100}, {0.5, 0.5}},
      {"mirror", {mirror}, {400, 100}, {399.5, 0.5}},
      {"right, mirror", {right, mirror}, {100, 400}, {0.5, 0.5}},
      {"mirror, right", {mirror, right}, {100, 400}, {99.5, 399.5}},
      {"mirror, right, mirror", {mirror, right, mirror}, {100, 400}, {0.5, 399.5}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    window = qtui::Window::New();
    ASSERT_FALSE(window->Open(qtuitest::Selection({"wide.png", "other.png"}), loader));
    QApplication::setActiveWindow(main());
    ASSERT_TRUE(qtuitest::WaitUntil([&] { return pixmapItem() != nullptr; }));
    for (const QKeySequence& key : r.keys)
      QTest::keySequence(view(), key);
    EXPECT_EQ(scene()->sceneRect(), QRectF(QPointF(0, 0), r.shown));
    EXPECT_EQ(pixmapItem()->sceneBoundingRect(), scene()->sceneRect());
    const QPointF first = pixmapItem()->mapToScene(QPointF(0.5, 0.5));
    EXPECT_NEAR(first.x(), r.firstPixel.x(), 1e-9);
    EXPECT_NEAR(first.y(), r.firstPixel.y(), 1e-9);
    // Fitted as shown, and told so.
    const QSize port = view()->maximumViewportSize();
    const double fitted =
        std::min((port.width() - 4) / r.shown.width(), (port.height() - 4) / r.shown.height());
    EXPECT_NEAR(view()->transform().m11(), fitted, 1e-9);
    EXPECT_TRUE(status()->text().endsWith(QString::asprintf("%.0f %%", 100 * fitted)));
  }

  // The next picture is not turned; the turned one still is when the user comes back, and no
  // longer in the next session.
  window = qtui::Window::New();
  ASSERT_FALSE(window->Open(qtuitest::Selection({"wide.png", "other.png"}), loader));
  QApplication::setActiveWindow(main());
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return pixmapItem() != nullptr; }));
  QTest::keySequence(view(), right);
  action(qtui::kNextAction)->trigger();
  ASSERT_TRUE(
      qtuitest::WaitUntil([&] { return status()->text().startsWith("2 / 2") && pixmapItem(); }));
  EXPECT_EQ(scene()->sceneRect(), QRectF(0, 0, 400, 100));
  action(qtui::kPreviousAction)->trigger();
  ASSERT_TRUE(
      qtuitest::WaitUntil([&] { return status()->text().startsWith("1 / 2") && pixmapItem(); }));
  EXPECT_EQ(scene()->sceneRect(), QRectF(0, 0, 100, 400));
  main()->close();
  ASSERT_FALSE(window->Open(qtuitest::Selection({"wide.png", "other.png"}), loader));
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return pixmapItem() != nullptr; }));
  EXPECT_EQ(scene()->sceneRect(), QRectF(0, 0, 400, 100));
}

// Beside the status line, at the right of the status bar: the full picture's pixel size and the
// entry's size in bytes. The status line itself keeps its text.
TEST_F(WindowTest, SizeBesideTheStatusLine) {
  struct row {
    std::int64_t width, height, fullWidth, fullHeight, bytes;
    const char* text;
  };
  const row rows[] = {
      {60, 40, 6000, 4000, 8400000, "6000 \u00d7 4000 \u00b7 8.4 MB"},
      {3, 2, 0, 0, 0, "3 \u00d7 2"},
      {3, 2, 0, 0, 999, "3 \u00d7 2 \u00b7 999 B"},
      {3, 2, 0, 0, 1500, "3 \u00d7 2 \u00b7 1.5 KB"},
      {3, 2, 0, 0, 999960, "3 \u00d7 2 \u00b7 1.0 MB"},
      {3, 2, 0, 0, 2500000000, "3 \u00d7 2 \u00b7 2.5 GB"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    window = qtui::Window::New();
    std::shared_ptr<picture::Picture> p = picture::Picture::Zeroed(r.width, r.height);
    p->FullWidth = r.fullWidth;
    p->FullHeight = r.fullHeight;
    p->ContentBytes = r.bytes;
    openShown({"a.png"}, p);
    auto* size = main()->findChild<QLabel*>(qtui::kSizeName);
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->text(), QString::fromUtf8(r.text));
    EXPECT_TRUE(status()->text().startsWith("1 / 1" + kDash + "a.png" + kDash));
    EXPECT_TRUE(status()->text().endsWith(" %"));
    ASSERT_TRUE(qtuitest::WaitUntil([&] { return size->isVisible(); }));
    EXPECT_GT(size->geometry().left(), status()->geometry().right());
  }

  // Nothing while the next picture loads.
  blockingLoader loads;
  ASSERT_FALSE(window->Open(qtuitest::Selection({"slow.jpg"}), loads.loader()));
  EXPECT_TRUE(main()->findChild<QLabel*>(qtui::kSizeName)->text().isEmpty());
}

}  // namespace
