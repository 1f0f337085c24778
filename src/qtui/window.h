#pragma once

#include <QKeySequence>
#include <QList>
#include <QRect>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/signal.h"
#include "picture/picture.h"
#include "pluginhost/records.h"
#include "viewer/controller.h"

class QGraphicsScene;
class QLabel;
class QAction;
class QTimer;
class QToolBar;
class QMainWindow;
class QMenu;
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
//
// What the user sees beyond the controller's state: the status line's zoom is rewritten after
// every refit (a resize, full screen), so it always tells the scale on screen. Full screen shows
// the picture alone, on black, and hides the pointer after it rested for a while. The view says
// in words why a picture cannot be shown, that a slow one is coming, and that a step went past
// the first or the last picture. A picture may be turned in quarter turns and mirrored on
// screen: per index, for the session only, as the transform of the picture's item (the scene
// holds the turned picture), so fit, 100 % and the size asked of the loader see it as shown.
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
  QAction* addKeys(const char* text, const QList<QKeySequence>& keys,
                   const std::function<void()>& onTrigger);
  void buildMenu();
  void stop();
  void finishSession();
  void dispatch(std::string_view action);
  void refresh();
  void fit();
  // Fit or the zoom of the snapshot, on the view.
  void arrange(const viewer::Snapshot& s);
  // After a resize: fits again, and tells the new scale in the status line.
  void refit();
  void writeStatus(const viewer::Snapshot& t);
  // Shows why the snapshot's picture cannot be shown; hides the message for an empty text.
  void showMessage(const viewer::Snapshot& s, std::string_view error);
  void showHint(const char* text);
  void placeOverlays();
  void noteBusy(const viewer::Snapshot& s);
  // Next (+1) or previous (-1), or the hint that there is none.
  void step(int direction);
  // A step when the whole picture is in the view; otherwise a page of scrolling.
  void stepOrScroll(int direction);
  // Turns the current picture by quarter turns to the right, or mirrors it.
  void turnView(int quarters, bool mirror);
  void placeItem(const viewer::Snapshot& s);
  void immerse(bool on);
  void pointerMoved();
  bool showPicture(const picture::PicturePtr& picture, std::int64_t index);
  bool showing(const picture::PicturePtr& picture) const;
  double deviceScale() const;
  void reportViewSize();

  mainWindow* main_ = nullptr;
  pictureView* view_ = nullptr;
  QGraphicsScene* scene_ = nullptr;
  QLabel* status_ = nullptr;
  QAction* previous_ = nullptr;
  QAction* next_ = nullptr;
  QTimer* timer_ = nullptr;
  QToolBar* controls_ = nullptr;
  // At the right of the status bar: the picture's pixel size and the entry's byte size.
  QLabel* size_ = nullptr;
  // Over the view: why the picture cannot be shown; that it is still coming; that a step went
  // past an end.
  QLabel* message_ = nullptr;
  QLabel* busy_ = nullptr;
  QLabel* hint_ = nullptr;
  QTimer* busyTimer_ = nullptr;
  QTimer* hintTimer_ = nullptr;
  QTimer* pointerTimer_ = nullptr;
  QMenu* menu_ = nullptr;
  std::unique_ptr<viewer::Controller> controller_;
  viewer::Prefetch prefetch_ = viewer::Prefetch::On;
  pluginhost::ViewerReference reference_;
  std::shared_ptr<base::OneShot> sessionDone_;
  std::uint64_t revision_ = 0;
  std::uint64_t imageGeneration_ = 0;
  // The picture in the scene; a picture of the same Generation may replace it (a larger version
  // of it), so refresh compares the picture too. Not kept alive by the window.
  std::weak_ptr<const picture::Picture> shown_;
  bool fitting_ = false;
  // How the user turned each picture of the session: quarter turns to the right, then mirrored
  // left to right. Pictures not turned have no entry.
  struct turn {
    int quarters = 0;
    bool mirrored = false;
  };
  std::map<std::int64_t, turn> turns_;
  turn turnOf(std::int64_t index) const;
  // The index whose turn the loader's view size was told for.
  std::int64_t reportedIndex_ = -1;
  // The Generation whose loading the busy timer counts for.
  std::uint64_t busyGeneration_ = 0;
  // Full screen as shown: the chrome hidden, the view on black. What it was before, to restore.
  bool immersed_ = false;
  bool controlsHidden_ = false;
  bool statusBarHidden_ = false;
  int frameShape_ = 0;
  bool pointerHidden_ = false;
  int pointerShape_ = 0;
  // Full screen was entered from a maximised window, which leaving it gives back.
  bool restoreMaximized_ = false;
  QRect normalGeometry_;
};

// The picture as a pixmap for display: one block copy into an RGBA8888 image, converted in
// place. A null pixmap when Qt cannot hold the picture (no memory, or a dimension that is not
// positive or too large). UI thread only.
QPixmap DisplayPixmap(const picture::Picture& picture);

}  // namespace qtui
