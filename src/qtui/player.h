#pragma once

#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QTimer>

#include <cstddef>
#include <deque>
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
// The user may hold it (Hold), and step it one frame back or forward while held: the frames
// shown last are kept (kHistoryBytes of them at most) to step back through, and played again
// from where the user stepped back to once the animation goes on.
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

  // Holds the animation on the frame on screen, or lets it go on from there.
  void Hold(bool held);
  bool Held() const { return held_; }
  // While held: one frame back (if one is kept) or forward (the next kept one, or the next the
  // animation gives, as soon as it is composed).
  void Step(int direction);
  // The frame on screen within its pass, from 1; and how many frames a pass has, 0 while the
  // first pass has not ended.
  int Frame() const;
  int Frames() const { return frames_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct shown {
    picture::PicturePtr image;
    int delayMs = 0;
    int frame = 0;  // within its pass, from 1
  };
  void tick();
  bool visible() const;
  void showAt(std::size_t at);

  std::unique_ptr<picture::Animation> animation_;
  QPointer<QWidget> window_;
  std::function<void(const QPixmap&)> show_;
  QTimer timer_;
  // The frames shown last, oldest first, and which of them is on screen.
  std::deque<shown> history_;
  std::size_t historyBytes_ = 0;
  std::size_t at_ = 0;
  // The first frame taken is the one on screen already.
  bool first_ = true;
  bool ended_ = false;
  bool again_ = false;
  // Waiting for the window to come back.
  bool paused_ = false;
  // Held by the user; a step forward waits for the animation's next frame.
  bool held_ = false;
  bool stepping_ = false;
  int frameInPass_ = 0;
  int frames_ = 0;
};

}  // namespace qtui
