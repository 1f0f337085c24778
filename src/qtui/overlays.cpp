#include "qtui/overlays.h"

#include <QAbstractScrollArea>
#include <QFont>
#include <QLabel>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <string>
#include <utility>

#include "qtui/names.h"

namespace qtui {

namespace {

// A picture that takes longer than this to appear is said to be coming.
constexpr int kBusyAfterMs = 300;
// How long the hint that a step went past an end stays.
constexpr int kHintMs = 1500;
// Readable on a light picture, on a dark one and on full screen's black.
constexpr const char* kOverlayStyle =
    "QLabel { background-color: rgba(0, 0, 0, 170); color: white; border-radius: 8px;"
    " padding: 10px 16px; }";
// Room kept between a hint and the bottom of the view.
constexpr int kHintMargin = 24;

}  // namespace

ViewOverlays::ViewOverlays(QAbstractScrollArea* view,
                           std::function<bool(std::uint64_t)> stillLoading)
    : QObject(view),
      view_(view),
      stillLoading_(std::move(stillLoading)),
      message_(label(kMessageName)),
      busy_(label(kBusyName)),
      hint_(label(kHintName)),
      busyTimer_(oneShot(kBusyTimerName, kBusyAfterMs)),
      hintTimer_(oneShot(kHintTimerName, kHintMs)) {
  message_->setWordWrap(true);
  QFont large = message_->font();
  large.setPointSizeF(large.pointSizeF() * 1.25);
  message_->setFont(large);
  busy_->setText(kLoadingMark);
  QObject::connect(busyTimer_, &QTimer::timeout, this, [this] {
    if (!stillLoading_(busyGeneration_)) return;
    Place();
    busy_->show();
    busy_->raise();
  });
  QObject::connect(hintTimer_, &QTimer::timeout, hint_, &QWidget::hide);
}

QLabel* ViewOverlays::label(const char* name) {
  auto* label = new QLabel(view_);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignCenter);
  label->setStyleSheet(kOverlayStyle);
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  label->hide();
  return label;
}

QTimer* ViewOverlays::oneShot(const char* name, int ms) {
  auto* t = new QTimer(this);
  t->setObjectName(name);
  t->setSingleShot(true);
  t->setInterval(ms);
  return t;
}

void ViewOverlays::ShowMessage(const viewer::Snapshot& s, std::string_view error,
                               MessagePlace place) {
  if (error.empty()) {
    message_->hide();
    return;
  }
  messagePlace_ = place;
  std::string text = s.Name;
  text += '\n';
  text += error;
  message_->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  Place();
  message_->show();
  message_->raise();
}

void ViewOverlays::NoteBusy(const viewer::Snapshot& s) {
  if (!s.Loading) {
    busyTimer_->stop();
    busy_->hide();
    return;
  }
  // Each picture's loading is timed from its own start.
  if (s.Generation == busyGeneration_ && (busy_->isVisible() || busyTimer_->isActive())) return;
  busyGeneration_ = s.Generation;
  busy_->hide();
  busyTimer_->start();
}

void ViewOverlays::ShowHint(const char* text) {
  hint_->setText(text);
  hint_->adjustSize();
  Place();
  hint_->show();
  hint_->raise();
  hintTimer_->start();
}

// The message in the middle of the view (or at its bottom, where it was asked for), wrapped within
// most of its width; the busy mark in the middle; the hint at the bottom.
void ViewOverlays::Place() {
  const QRect port = view_->viewport()->geometry();
  if (!message_->isHidden() || !message_->text().isEmpty()) {
    const int most = std::max(1, port.width() * 4 / 5);
    const QMargins frame = message_->contentsMargins();
    const int natural =
        message_->fontMetrics().boundingRect(QRect(), Qt::AlignCenter, message_->text()).width() +
        frame.left() + frame.right() + 2 * message_->margin() + 4;
    const int width = std::min(most, natural);
    int height = message_->heightForWidth(width);
    if (height <= 0) height = message_->sizeHint().height();
    const QPoint middle = port.center() - QPoint(width / 2, height / 2);
    const QPoint at = messagePlace_ == MessagePlace::Middle
                          ? middle
                          : QPoint(middle.x(), port.bottom() - kHintMargin - height);
    message_->setGeometry(QRect(at, QSize(width, height)));
  }
  busy_->adjustSize();
  busy_->move(port.center() - QPoint(busy_->width() / 2, busy_->height() / 2));
  hint_->move(port.center().x() - hint_->width() / 2,
              port.bottom() - kHintMargin - hint_->height());
}

void ViewOverlays::Clear() {
  busyTimer_->stop();
  hintTimer_->stop();
  message_->hide();
  busy_->hide();
  hint_->hide();
}

}  // namespace qtui
