#include "qtui/player.h"

#include <QEvent>
#include <QWidget>

#include <utility>

#include "qtui/display_pixmap.h"

namespace qtui {
namespace {

// How soon to look again for a frame that was not composed in time.
constexpr int kLateMs = 10;
// The frames kept for stepping back: a few seconds of a large animation, all of a small one.
constexpr std::size_t kHistoryBytes = std::size_t{64} << 20;

}  // namespace

Player::Player(std::unique_ptr<picture::Animation> animation, QWidget* window,
               std::function<void(const QPixmap&)> show)
    : animation_(std::move(animation)), window_(window), show_(std::move(show)) {
  timer_.setSingleShot(true);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
  if (window_) window_->installEventFilter(this);
  timer_.start(0);
}

Player::~Player() {
  timer_.stop();
}

bool Player::visible() const {
  return window_ && window_->isVisible() && !window_->isMinimized();
}

bool Player::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (paused_ && !ended_ &&
      (type == QEvent::Show || type == QEvent::WindowStateChange || type == QEvent::Expose) &&
      visible()) {
    paused_ = false;
    timer_.start(0);
  }
  return QObject::eventFilter(watched, event);
}

void Player::Hold(bool held) {
  if (held == held_) return;
  held_ = held;
  stepping_ = false;
  if (held) {
    timer_.stop();
  } else if (!ended_ || at_ + 1 < history_.size()) {
    timer_.start(at_ < history_.size() ? history_[at_].delayMs : 0);
  }
}

void Player::Step(int direction) {
  if (!held_) return;
  if (direction < 0) {
    if (at_ > 0 && at_ <= history_.size()) showAt(at_ - 1);
    return;
  }
  if (at_ + 1 < history_.size()) return showAt(at_ + 1);
  if (ended_) return;
  stepping_ = true;
  timer_.start(0);
}

int Player::Frame() const {
  return at_ < history_.size() ? history_[at_].frame : 1;
}

void Player::showAt(std::size_t at) {
  at_ = at;
  const QPixmap pixmap = DisplayPixmap(*history_[at].image);
  if (!pixmap.isNull()) show_(pixmap);
}

void Player::tick() {
  if (!visible()) {
    // The frame due stays due: the window shows it when it comes back.
    paused_ = true;
    return;
  }
  if (held_ && !stepping_) return;
  // Stepped back, then let go (or stepped forward): the kept frames come again first.
  if (at_ + 1 < history_.size()) {
    showAt(at_ + 1);
    stepping_ = false;
    if (!held_) timer_.start(history_[at_].delayMs);
    return;
  }
  const picture::AnimationStep step = animation_->Take();
  switch (step.What) {
    case picture::AnimationStep::Kind::Pending:
      timer_.start(kLateMs);
      return;
    case picture::AnimationStep::Kind::Ended:
      ended_ = true;
      stepping_ = false;
      if (!frames_) frames_ = frameInPass_;
      return;
    case picture::AnimationStep::Kind::Frame:
      break;
  }
  if (step.Again) {
    again_ = true;
    if (!frames_) frames_ = frameInPass_;
    frameInPass_ = 0;
  }
  ++frameInPass_;
  const std::size_t bytes = step.Image->ByteSize();
  history_.push_back({step.Image, step.DelayMs, frameInPass_});
  historyBytes_ += bytes;
  while (history_.size() > 1 && historyBytes_ > kHistoryBytes) {
    historyBytes_ -= history_.front().image->ByteSize();
    history_.pop_front();
  }
  at_ = history_.size() - 1;
  if (!first_) {
    const QPixmap pixmap = DisplayPixmap(*step.Image);
    // A frame Qt cannot hold leaves the one before it on screen.
    if (!pixmap.isNull()) show_(pixmap);
  }
  first_ = false;
  stepping_ = false;
  if (!held_) timer_.start(step.DelayMs);
}

}  // namespace qtui
