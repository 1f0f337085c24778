#include "qtui/player.h"

#include <QEvent>
#include <QWidget>

#include <utility>

#include "qtui/display_pixmap.h"

namespace qtui {
namespace {

// How soon to look again for a frame that was not composed in time.
constexpr int kLateMs = 10;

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

void Player::tick() {
  if (!visible()) {
    // The frame due stays due: the window shows it when it comes back.
    paused_ = true;
    return;
  }
  const picture::AnimationStep step = animation_->Take();
  switch (step.What) {
    case picture::AnimationStep::Kind::Pending:
      timer_.start(kLateMs);
      return;
    case picture::AnimationStep::Kind::Ended:
      ended_ = true;
      return;
    case picture::AnimationStep::Kind::Frame:
      break;
  }
  again_ = again_ || step.Again;
  if (!first_) {
    const QPixmap pixmap = DisplayPixmap(*step.Image);
    // A frame Qt cannot hold leaves the one before it on screen.
    if (!pixmap.isNull()) show_(pixmap);
  }
  first_ = false;
  timer_.start(step.DelayMs);
}

}  // namespace qtui
