#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/signal.h"
#include "pluginhost/records.h"
#include "viewer/controller.h"
#include "viewer/picture.h"

class QGraphicsScene;
class QLabel;
class QAction;
class QTimer;
class QToolBar;
class QMainWindow;
class QPixmap;

namespace qtui {

class mainWindow;
class pictureView;

// The Qt face of one viewer controller: a main window with a picture view, a toolbar of viewer
// actions, a status line and a refresh timer that redraws from controller snapshots.
//
// Contract: only the UI thread (the one that owns the QApplication) calls a Window, and the
// QApplication outlives it. The Qt objects live in Qt's parent tree under the main window;
// the Window refers to them and destroys them all by destroying the main window (`Delete`,
// or the destructor). The Window owns its controller, created at the first `Open` and closed
// by `Delete`. Each successful `Open` creates a session-done signal that fires exactly once,
// when the session ends (the user closes the window, the next `Open`, or `Delete`); other
// threads may wait on it through `SessionDone`.
//
// Pictures at the size they are shown at: the window tells its controller the size of its view
// in device pixels (the viewport without scroll bars, times the device-pixel ratio) before each
// session's first load and whenever the view is resized. The scene is in full-picture pixels,
// a reduced picture stretched over the place of the full one, so zoom, fit and the status line
// mean the same whatever the picture holds. Zoomed in past what a reduction holds, the window
// asks the controller for the full resolution, and shows the reduction meanwhile. As such a
// picture replaces the shown one within the same Generation, refresh rebuilds the display when
// the Generation changes or when the snapshot's picture is another than the one in the scene.
class Window {
 public:
  // Built and hidden, with no controller and the refresh timer stopped. The controller it will
  // make reads ahead unless told otherwise (which only a measurement of the gain does).
  static std::unique_ptr<Window> New(viewer::Prefetch prefetch = viewer::Prefetch::On);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Readies the hidden window for its first show, which otherwise pays for all of it: the
  // native window is created (not mapped), the widgets are polished and laid out, and each is
  // painted once with its fonts into the window's backing store, whose memory that touches.
  // Nothing is shown, and nothing a caller can see changes. Takes some milliseconds of the UI
  // thread; does nothing once the window has been opened.
  void Prepare();
  // Starts a viewing session of the selection and shows the window. A failed Open leaves the
  // window hidden and opens no session.
  base::Error Open(const pluginhost::ViewerReference& ref, viewer::Loader loader);
  // The current session's signal, wait-only; empty while no session is open.
  base::SignalView SessionDone() const;
  // Ends any open session, closes the controller and destroys every Qt object of the window.
  // Idempotent; afterwards only the destructor may be called.
  void Delete();

  // The top-level window (null after Delete). Other components find its children by their
  // object names; the application shell parents its poll timer here.
  QMainWindow* Main() const;

 private:
  Window();
  void build();
  void addControl(QToolBar* controls, std::string_view action, const char* text,
                  const char* shortcut);
  void stop();
  void finishSession();
  void dispatch(std::string_view action);
  void refresh();
  void fit();
  bool showPicture(const viewer::PicturePtr& picture);
  bool showing(const viewer::PicturePtr& picture) const;
  double deviceScale() const;
  void reportViewSize();

  mainWindow* main_ = nullptr;
  pictureView* view_ = nullptr;
  QGraphicsScene* scene_ = nullptr;
  QLabel* status_ = nullptr;
  QAction* previous_ = nullptr;
  QAction* next_ = nullptr;
  QTimer* timer_ = nullptr;
  std::unique_ptr<viewer::Controller> controller_;
  viewer::Prefetch prefetch_ = viewer::Prefetch::On;
  pluginhost::ViewerReference reference_;
  std::shared_ptr<base::OneShot> sessionDone_;
  std::uint64_t revision_ = 0;
  std::uint64_t imageGeneration_ = 0;
  // The picture in the scene; a picture of the same Generation may replace it (a larger version
  // of it), so refresh compares the picture too. Not kept alive by the window.
  std::weak_ptr<const viewer::Picture> shown_;
  bool fitting_ = false;
};

// The picture as a pixmap for display: one block copy into an RGBA8888 image, converted in
// place. A null pixmap when Qt cannot hold the picture (no memory, or a dimension that is not
// positive or too large). UI thread only.
QPixmap DisplayPixmap(const viewer::Picture& picture);

}  // namespace qtui
