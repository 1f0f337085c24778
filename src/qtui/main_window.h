#pragma once

#include <QMainWindow>

#include <cstdint>
#include <functional>

#include "qtui/actions.h"

class QAction;
class QLabel;
class QMenu;
class QTimer;
class QToolBar;

namespace qtui {

// The window's title, alone before the first picture and after the picture's name once one is
// shown.
inline constexpr char kWindowTitle[] = "Picture Viewer";

class DetailsPanel;
class FullScreenMode;
class PictureView;
class ViewOverlays;

// The top-level window, laid out as Qt's image viewer is: the picture view in the middle, the
// toolbar of controls above it, the status line and the picture's size below it, the context
// menu on the view, the overlays over it, and the keys of every action. It builds and forwards:
// every request, by key, toolbar, menu, wheel or mouse, comes out as one `Requested` signal,
// which the Window acts on. The context menu also switches whether fit enlarges small pictures,
// a choice kept across sessions (qtui/habits.h), as is whether the side panel of the picture's
// details (DetailsPanel, at the right of the view) is shown, which its action switches here. Full
// screen's chrome follows the window's state however it changed.
//
// The picture alone: from the moment full screen or a slideshow begins until both are over, the
// details panel is hidden, and then comes back if the user wants it. Within that time its action
// still shows or hides it as the user asks, and what the user chose last is what holds after,
// and what is remembered; the hiding on the way in is never remembered. The action's check mark
// tells whether the panel is on screen.
//
// Contract: UI thread only. Everything it shows, and the refresh timer (its one timer of its
// own), is its child in Qt's parent tree and goes with it; the getters hand out borrowed parts.
class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // `stillLoading` tells the overlays whether the picture of a Generation is still coming.
  explicit MainWindow(std::function<bool(std::uint64_t)> stillLoading);

  PictureView* View() const { return view_; }
  ViewOverlays* Overlays() const { return overlays_; }
  FullScreenMode* FullScreen() const { return fullScreen_; }
  QLabel* Status() const { return status_; }
  QLabel* PictureSize() const { return size_; }
  QTimer* RefreshTimer() const { return refresh_; }
  DetailsPanel* Details() const { return details_; }
  QAction* Action(Command command) const;
  // A slideshow started or ended; it shows the picture alone as full screen does.
  void SlideshowRunning(bool on);

 Q_SIGNALS:
  void Requested(qtui::Command command);
  // After a resize: the picture fitted anew, so its scale on screen may have changed.
  void Refitted();
  // Closed, before Qt hides the window.
  void Closing();
  // The window came into full screen or out of it, by whatever means: this window's request or
  // the window manager's own (its key, a panel, another client's request).
  void FullScreenChanged(bool on);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QLabel* statusLabel(const char* name, const char* spoken);
  void addEnlargeSwitch();
  void addSlideshowSettings();
  void addDetailsPanel();
  // Full screen or a slideshow under way (`alone`), or neither any more.
  void showPictureAlone(bool alone);
  void showDetails(bool on);

  PictureView* view_;
  ViewOverlays* overlays_;
  QToolBar* controls_;
  FullScreenMode* fullScreen_;
  QLabel* status_;
  // At the right of the status bar: the picture's pixel size and the entry's byte size.
  QLabel* size_;
  QMenu* menu_;
  ActionSet actions_;
  DetailsPanel* details_;
  // The user's last choice of the details panel, which the picture alone leaves as it is.
  bool detailsWanted_ = false;
  bool fullScreenOn_ = false;
  bool slideshowOn_ = false;
  bool pictureAlone_ = false;
  QTimer* refresh_;
};

}  // namespace qtui
