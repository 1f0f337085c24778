#pragma once

#include <QObject>
#include <QRect>

class QMainWindow;
class QTimer;
class QWidget;

namespace qtui {

class PictureView;

// Full screen as the user sees it: the picture alone, with no toolbar, no status bar and no
// frame, on black, and the pointer out of the way once it rested for a while. Whatever brought
// the window into full screen or out of it, the chrome follows (`Immerse`); leaving gives back
// the window's place as it was, maximised or not. A window manager, where one runs, does the
// placing: the window only asks it through its state.
//
// Contract: UI thread only. A child of the view; its pointer timer is its own child. It borrows
// the main window, the toolbar and the view, whose parent tree it is part of.
class FullScreenMode : public QObject {
 public:
  FullScreenMode(QMainWindow* main, QWidget* controls, PictureView* view);

  // Puts the window on the whole screen, or gives it back its place, unless it is so already.
  void Follow(bool on);
  // Hides the chrome on entering full screen; gives it back as it was on leaving.
  void Immerse(bool on);
  // Shows the pointer again and times its next rest.
  void PointerMoved();

 private:
  void showPointer();

  QMainWindow* main_;
  QWidget* controls_;
  PictureView* view_;
  QTimer* pointerTimer_;
  // As shown: the chrome hidden, the view on black. What it was before, to restore.
  bool immersed_ = false;
  bool controlsHidden_ = false;
  bool statusBarHidden_ = false;
  int frameShape_ = 0;
  bool pointerHidden_ = false;
  // Without a window manager: full screen was entered from a maximised window, which leaving it
  // gives back.
  bool restoreMaximized_ = false;
  QRect normalGeometry_;
};

}  // namespace qtui
