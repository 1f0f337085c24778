#pragma once

#include <QElapsedTimer>

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/signal.h"
#include "base/wake.h"
#include "picture/picture.h"
#include "pluginhost/records.h"
#include "viewer/controller.h"

class QMainWindow;
class QTimer;

namespace qtui {

enum class Command : int;
class MainWindow;
class Copier;

// The Qt face of one viewer controller: it runs viewing sessions in a main window (MainWindow:
// the picture view, the toolbar, the status bar, the overlays), acts on what the user asks, and
// redraws from controller snapshots on a refresh timer.
//
// Contract: only the UI thread (the one that owns the QApplication) calls a Window, and the
// QApplication outlives it. The Window owns the main window, and with it, through Qt's parent
// tree, every Qt object it shows; `Delete` or the destructor destroys them all at once. The
// Window owns its controller, created at the first `Open` and closed by `Delete`; the view
// borrows it. Each successful `Open` creates a session-done signal that fires exactly once, when
// the session ends (the user closes the window, the next `Open`, or `Delete`); other threads may
// wait on it through `SessionDone`.
//
// Pictures at the size they are shown at: the view tells the controller its size (PictureView),
// so a session's first picture is loaded for the view it is about to be shown in. As a larger
// version of a picture may replace the shown one within the same Generation, refresh rebuilds
// the display when the Generation changes or when the snapshot's picture is another than the one
// in the scene.
//
// What the user sees beyond the controller's state: the status line's zoom is rewritten after
// every refit (a resize, full screen) and every turn, so it always tells the scale on screen, and
// it is left out while no picture is (one loading, or one that failed).
// Full screen shows the picture alone (FullScreenMode). The view says in words why a picture
// cannot be shown, or that it is damaged and shown in part, that a slow one is coming, and that a
// step went past the first or the last picture (ViewOverlays).
//
// The window comes back where the user left it (qtui/habits.h): its place is read when it is
// built and remembered when the user closes it, and when the host ends the plug-in while it is
// open. With nothing remembered, the first window of the process takes its shape from
// the first picture (FirstPlace): it stays hidden, laid out at the largest size it may take (so
// the picture is loaded for a view at least as large as the one it is shown in), until the
// picture's size is probed, the load ends, or kShapeWaitMs pass, and is then shaped and shown.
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
  // thread; does nothing once the window has been shown. It may follow the first Open, while
  // the window waits hidden for its first picture's size.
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
  // object names (qtui/names.h); the application shell parents its poll timer here.
  QMainWindow* Main() const;

 private:
  explicit Window(viewer::Prefetch prefetch);
  void perform(Command command);
  void dispatch(std::string_view action);
  // Ends the session: the load is cancelled, the signal fires, the view starts afresh.
  void stop();
  void finishSession();
  void refresh();
  // The status line, the title and the size beside the status line.
  void writeStatus(const viewer::Snapshot& t);
  // After a refit: the scale on screen in the status line, for a picture on show.
  void tellScale();
  // Next (+1) or previous (-1), or the hint that there is none.
  void step(int direction);
  // A step when the whole picture is in the view; otherwise a page of scrolling.
  void stepOrScroll(int direction);
  // The picture on show to the clipboard, and a word in the view when it is there.
  void copy();
  // The slideshow: started from the picture on show (in full screen if the user wishes), it
  // times each picture from the moment it is on show (or failed), waits for an animation to be
  // shown through once, and steps on, from the last picture to the first. The user's
  // navigation, Esc, S again and the session's end stop it. The main window shows the picture
  // alone while it runs (MainWindow::SlideshowRunning).
  void toggleSlideshow();
  void stopSlideshow();
  void timeSlide(const viewer::Snapshot& s);
  void slideOn();
  // Holds the animation on show or lets it go on; steps it a frame while held. The status line
  // tells the frame while it is held.
  void holdAnimation();
  void stepFrame(int direction);
  // Turns the current picture by quarter turns to the right, or mirrors it.
  void turn(int quarters, bool mirror);
  // The session's full screen follows the window's, which the window manager may change.
  void followFullScreen(bool on);
  // Maps the window as the user left it (maximised or not) and gives it the keyboard.
  void showWindow();
  // For a first window with nothing remembered: shapes it to the picture and shows it once the
  // picture's size is known, the load has ended, or the wait is over.
  void shapeAndShow(const viewer::Snapshot& s);

  // Before the main window, whose view borrows it, so that it goes after it.
  std::unique_ptr<viewer::Controller> controller_;
  std::unique_ptr<MainWindow> main_;
  // A copy to the clipboard under way; after the main window, whose overlays it tells.
  std::unique_ptr<Copier> copier_;
  viewer::Prefetch prefetch_;
  pluginhost::ViewerReference reference_;
  std::shared_ptr<base::OneShot> sessionDone_;
  std::uint64_t revision_ = 0;
  // The slideshow runs; the Generation whose picture its timer times.
  bool sliding_ = false;
  std::uint64_t slideTimed_ = 0;
  std::unique_ptr<QTimer> slide_;
  // Woken by the load task each time a load ended; watched on the UI thread.
  std::shared_ptr<base::WakePipe> served_;
  // The first show waits for the first picture's size (nothing remembered); since when.
  bool shapePending_ = false;
  QElapsedTimer shapeClock_;
  // Whether the window was ever shown: from then on its backing store is Qt's repainting's.
  bool shown_ = false;
};

}  // namespace qtui
