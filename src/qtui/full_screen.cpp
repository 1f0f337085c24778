#include "qtui/full_screen.h"

#include <xcb/xcb.h>
#include <QBrush>
#include <QColor>
#include <QFrame>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QWindow>

#include <cstdlib>
#include <memory>

#include "qtui/names.h"
#include "qtui/picture_view.h"

namespace qtui {

namespace {

// The pointer hides after resting this long, as in a slide show.
constexpr int kPointerRestMs = 2000;

template <typename Reply>
using xcbReply = std::unique_ptr<Reply, decltype(&std::free)>;

// The window that `window`'s _NET_SUPPORTING_WM_CHECK names, or none.
xcb_window_t checkWindow(xcb_connection_t* c, xcb_atom_t check, xcb_window_t window) {
  // Taken here, the error of a window that is gone does not reach Qt's event queue, where it
  // would be reported on standard error.
  xcb_generic_error_t* error = nullptr;
  xcbReply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, check, XCB_ATOM_WINDOW, 0, 1),
                             &error),
      &std::free);
  std::free(error);
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) != 4) {
    return XCB_WINDOW_NONE;
  }
  return *static_cast<xcb_window_t*>(xcb_get_property_value(reply.get()));
}

// Whether a window manager looks after the window's place, so that full screen is its to give
// and to take back. On X11 one runs when the root window names a check window that names
// itself (one that died leaves the root's entry behind); a compositor of its own (Wayland)
// always does; the offscreen and minimal platforms have none.
bool windowManaged() {
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) {
    return false;
  }
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11) return true;
  xcb_connection_t* c = x11->connection();
  static constexpr char kCheck[] = "_NET_SUPPORTING_WM_CHECK";
  xcbReply<xcb_intern_atom_reply_t> atom(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof kCheck - 1, kCheck), nullptr),
      &std::free);
  if (!atom || atom->atom == XCB_ATOM_NONE) return false;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_window_t check = checkWindow(c, atom->atom, root);
  return check != XCB_WINDOW_NONE && checkWindow(c, atom->atom, check) == check;
}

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

// Under a window manager full screen is a state the window asks it for: it gives the window the
// screen, and on leaving its place, size and maximised state back, keeping its frame. Setting a
// geometry as well would race it. Only the full-screen flag changes, so a maximised window
// stays maximised underneath.
//
// Without one (a kiosk session, a bare X server) nobody else gives the window the screen, or
// its place back.
void FullScreenMode::Follow(bool on) {
  if (main_->isFullScreen() == on) return;
  if (windowManaged()) {
    main_->setWindowState(main_->windowState().setFlag(Qt::WindowFullScreen, on));
    return;
  }
  if (on) {
    restoreMaximized_ = main_->isMaximized();
    normalGeometry_ = main_->geometry();
    main_->showFullScreen();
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
