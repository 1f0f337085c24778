#pragma once

#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>

#include "picture/animation.h"

class QWidget;

namespace qtui {

// Plays an animation on screen: takes its frames at the times they are due and hands each, as a
// pixmap, to `show`. The frames are composed and sized off the UI thread (picture::Animation);
// this only swaps pixmaps on a timer. It pauses while `window` is hidden or minimised, and goes
// on where it was when the window comes back: a paused animation costs nothing.
//
// Contract: UI thread only. Owns its animation and its timer; borrows `window`, which it watches
// (an event filter) and may outlive. The first frame is on screen already when it starts: it is
// taken for its delay, and the frames after it are shown.
class Player : public QObject {
 public:
  Player(std::unique_ptr<picture::Animation> animation, QWidget* window,
         std::function<void(const QPixmap&)> show);
  ~Player() override;

  // Whether the animation played to its end (the last frame stays).
  bool Ended() const { return ended_; }
  // Whether it was shown through once at least: its end, or the start of a second pass.
  bool PlayedThrough() const { return ended_ || again_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void tick();
  bool visible() const;

  std::unique_ptr<picture::Animation> animation_;
  QPointer<QWidget> window_;
  std::function<void(const QPixmap&)> show_;
  QTimer timer_;
  // The first frame taken is the one on screen already.
  bool first_ = true;
  bool ended_ = false;
  bool again_ = false;
  bool paused_ = false;
};

}  // namespace qtui
