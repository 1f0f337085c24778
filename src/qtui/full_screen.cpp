#include "qtui/full_screen.h"

#include <QBrush>
#include <QColor>
#include <QFrame>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QWindow>

#include "qtui/names.h"
#include "qtui/picture_view.h"

namespace qtui {

namespace {

// The pointer hides after resting this long, as in a slide show.
constexpr int kPointerRestMs = 2000;

}  // namespace

FullScreenMode::FullScreenMode(QMainWindow* main, QWidget* controls, PictureView* view)
    : QObject(view),
      main_(main),
      controls_(controls),
      view_(view),
      pointerTimer_(new QTimer(this)) {
  pointerTimer_->setObjectName(kPointerTimerName);
  pointerTimer_->setSingleShot(true);
  pointerTimer_->setInterval(kPointerRestMs);
  QObject::connect(pointerTimer_, &QTimer::timeout, this, [this] {
    if (!immersed_ || pointerHidden_) return;
    pointerHidden_ = true;
    view_->HidePointer(true);
  });
}

// Without a window manager (a kiosk session, a bare X server) nobody else gives the window the
// screen, or its place back.
void FullScreenMode::Follow(bool on) {
  if (main_->isFullScreen() == on) return;
  if (on) {
    restoreMaximized_ = main_->isMaximized();
    normalGeometry_ = main_->geometry();
    main_->showFullScreen();
    // A Wayland compositor always manages the window and alone decides where it goes; a
    // geometry set by hand there keeps the window a framed one of the screen's size.
    if (QGuiApplication::platformName() == QLatin1String("wayland")) return;
    // On the native window: the widget's own setGeometry would end its full-screen state.
    QWindow* native = main_->windowHandle();
    if (QScreen* screen = main_->screen(); native && screen) {
      native->setGeometry(screen->geometry());
    }
  } else if (restoreMaximized_) {
    main_->showMaximized();
  } else {
    main_->showNormal();
    if (normalGeometry_.isValid()) main_->setGeometry(normalGeometry_);
  }
}

void FullScreenMode::Immerse(bool on) {
  if (on == immersed_) return;
  immersed_ = on;
  QStatusBar* bar = main_->statusBar();
  if (on) {
    controlsHidden_ = controls_->isHidden();
    statusBarHidden_ = bar->isHidden();
    frameShape_ = view_->frameShape();
    controls_->hide();
    bar->hide();
    view_->setFrameShape(QFrame::NoFrame);
    view_->setBackgroundBrush(QColor(0, 0, 0));
    pointerTimer_->start();
    return;
  }
  controls_->setHidden(controlsHidden_);
  bar->setHidden(statusBarHidden_);
  view_->setFrameShape(static_cast<QFrame::Shape>(frameShape_));
  view_->setBackgroundBrush(QBrush());
  pointerTimer_->stop();
  showPointer();
}

void FullScreenMode::PointerMoved() {
  if (!immersed_) return;
  showPointer();
  pointerTimer_->start();
}

void FullScreenMode::showPointer() {
  if (!pointerHidden_) return;
  pointerHidden_ = false;
  view_->HidePointer(false);
}

}  // namespace qtui
