#include "qtui/habits.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QSettings>
#include <QWidget>

#include <algorithm>

namespace qtui {

namespace {

constexpr char kEnlargeKey[] = "view/enlargeSmallPictures";
constexpr char kGeometryKey[] = "window/geometry";
constexpr char kSlideSecondsKey[] = "slideshow/seconds";
constexpr char kSlideFullScreenKey[] = "slideshow/fullScreen";
constexpr char kMaximisedKey[] = "window/maximised";
constexpr char kDetailsKey[] = "view/details";

QSettings settings() {
  return QSettings(kSettingsOrganisation, kSettingsApplication);
}

// The screen most of `r` lies on; the primary one when it lies on none.
QScreen* screenOf(const QRect& r) {
  QScreen* best = nullptr;
  qint64 most = 0;
  for (QScreen* s : QGuiApplication::screens()) {
    const QRect common = s->availableGeometry().intersected(r);
    const qint64 area = qint64{common.width()} * common.height();
    if (area > most) {
      most = area;
      best = s;
    }
  }
  return best ? best : QGuiApplication::primaryScreen();
}

}  // namespace

bool EnlargesSmallPictures() {
  return settings().value(kEnlargeKey, true).toBool();
}

void SetEnlargesSmallPictures(bool on) {
  settings().setValue(kEnlargeKey, on);
}

int SlideshowSeconds() {
  return std::clamp(settings().value(kSlideSecondsKey, 4).toInt(), 1, 60);
}

void SetSlideshowSeconds(int seconds) {
  settings().setValue(kSlideSecondsKey, std::clamp(seconds, 1, 60));
}

bool SlideshowInFullScreen() {
  return settings().value(kSlideFullScreenKey, true).toBool();
}

void SetSlideshowInFullScreen(bool on) {
  settings().setValue(kSlideFullScreenKey, on);
}

bool DetailsShown() {
  return settings().value(kDetailsKey, false).toBool();
}

void SetDetailsShown(bool on) {
  settings().setValue(kDetailsKey, on);
}

// The geometry is the window's own, without the frame: the frame differs between window
// managers, and Qt places the window by it as the window manager adds its frame.
bool RestorePlace(QWidget* window) {
  const QSettings s = settings();
  QRect r = s.value(kGeometryKey).toRect();
  if (!r.isValid()) return false;
  // A screen that went, or shrank, since: the window comes whole onto one that is there.
  if (QScreen* screen = screenOf(r)) {
    const QRect room = screen->availableGeometry();
    r.setSize(r.size().boundedTo(room.size()));
    r.moveLeft(std::clamp(r.left(), room.left(), room.right() + 1 - r.width()));
    r.moveTop(std::clamp(r.top(), room.top(), room.bottom() + 1 - r.height()));
  }
  window->setGeometry(r);
  if (s.value(kMaximisedKey, false).toBool()) {
    window->setWindowState(window->windowState() | Qt::WindowMaximized);
  }
  return true;
}

void RememberPlace(const QWidget* window) {
  if (window->isFullScreen()) return;
  QSettings s = settings();
  const bool maximised = window->isMaximized();
  const QRect normal = maximised ? window->normalGeometry() : window->geometry();
  if (normal.isValid()) s.setValue(kGeometryKey, normal);
  s.setValue(kMaximisedKey, maximised);
}

QRect FirstPlace(QSize picture, QSize chrome, const QRect& available, QSize least) {
  least = least.expandedTo(QSize(640, 480));
  const QSize most = (available.size() * 0.8).expandedTo(least).boundedTo(available.size());
  least = least.boundedTo(most);
  QSize size = most;
  if (!picture.isEmpty()) {
    const QSize room = (most - chrome).expandedTo(QSize(1, 1));
    // Only shrunk: a small picture gets a window of its own size, not an enlargement.
    const QSize view = picture.width() > room.width() || picture.height() > room.height()
                           ? picture.scaled(room, Qt::KeepAspectRatio)
                           : picture;
    size = (view + chrome).expandedTo(least).boundedTo(most);
  }
  QRect place(QPoint(0, 0), size);
  place.moveCenter(available.center());
  return place;
}

}  // namespace qtui
