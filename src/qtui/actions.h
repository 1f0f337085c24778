#pragma once

#include <array>
#include <cstddef>
#include <functional>

class QAction;
class QMenu;
class QToolBar;
class QWidget;

namespace qtui {

// What the user can ask of the window, by key, toolbar, menu, wheel or mouse.
enum class Command : int {
  Previous,
  Next,
  ZoomIn,
  ZoomOut,
  Original,
  Fit,
  RotateLeft,
  RotateRight,
  Mirror,
  Fullscreen,
  Close,
  LeaveFullscreen,
  First,
  Last,
  // A page down (up) while the picture is larger than the view; otherwise a step.
  ForwardOrScroll,
  BackOrScroll,
  // The next (previous) picture, or the hint that there is none: what Right (Left) asks for
  // at an end of the selection, where its action is disabled.
  StepForward,
  StepBack,
  // The picture on show to the clipboard.
  Copy,
  // Starts the slideshow, or stops it.
  Slideshow,
  // Holds an animation or lets it go on; one frame back or forward while it is held.
  Pause,
  FrameBack,
  FrameForward,
  // Shows or hides the side panel of the picture's details.
  Details,
  Count,
};

// The window's actions by command; null for a command that no action has.
using ActionSet = std::array<QAction*, static_cast<std::size_t>(Command::Count)>;

// Makes the window's actions from one table, each row with its command, text, keys, place on
// the toolbar, group in the context menu, object name (qtui/names.h) and the desktop's icon: each
// action is `owner`'s, so that its keys work anywhere in the window, and is on the toolbar and in
// the menu where its row says. A triggered action calls `run` with its command. UI thread only; the
// actions are `owner`'s children.
ActionSet BuildActions(QWidget* owner, QToolBar* controls, QMenu* menu,
                       const std::function<void(Command)>& run);

}  // namespace qtui
