#include "qtui/picture_item.h"

#include <QPaintDevice>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <utility>

#include "qtui/window.h"

namespace qtui {

namespace {

// A source within half a device pixel of the size drawn counts as large enough: scales that
// put the picture on exactly a level's size come out of floating point a hair above it.
constexpr double kSlack = 0.5;

// Up to this enlargement the picture is drawn smoothly, as a photograph is seen; beyond it
// (zoomed in to look at the pixels) each pixel is drawn as the square it is. Smooth
// interpolation at 300 % and more blurs a pixel's edges into ramps as wide as the pixel
// itself, so that the user can no longer tell a pixel from its neighbours; the peers switch
// to plain squares at about this point too. Below 200 % the squares would come out one and two
// device pixels wide by turns, which looks worse than the slight softening.
constexpr double kSmoothUpTo = 2.0;

}  // namespace

std::unique_ptr<PictureItem> PictureItem::New(viewer::PicturePtr picture, QSizeF fullSize) {
  if (!picture) return nullptr;
  const QPixmap pixmap = DisplayPixmap(*picture);
  if (pixmap.isNull()) return nullptr;
  return std::unique_ptr<PictureItem>(new PictureItem(std::move(picture), pixmap, fullSize));
}

PictureItem::PictureItem(viewer::PicturePtr picture, const QPixmap& pixmap, QSizeF fullSize)
    : QGraphicsPixmapItem(pixmap),
      picture_(std::move(picture)),
      full_(QPointF(0, 0), fullSize),
      levels_(picture_->Levels.size()) {
  setTransformationMode(Qt::SmoothTransformation);
}

QRectF PictureItem::boundingRect() const {
  return full_;
}

QPainterPath PictureItem::shape() const {
  QPainterPath path;
  path.addRect(full_);
  return path;
}

bool PictureItem::contains(const QPointF& point) const {
  return full_.contains(point);
}

QPixmap PictureItem::source(double across, double down) {
  const std::vector<viewer::PicturePtr>& levels = picture_->Levels;
  for (std::size_t i = levels.size(); i-- > 0;) {
    const viewer::Picture& level = *levels[i];
    if (static_cast<double>(level.Width) + kSlack < across ||
        static_cast<double>(level.Height) + kSlack < down) {
      continue;
    }
    if (levels_[i].isNull()) levels_[i] = DisplayPixmap(level);
    // A level Qt cannot hold leaves the next larger one to draw from.
    if (!levels_[i].isNull()) return levels_[i];
  }
  return pixmap();
}

// Drawn larger than its pixels, the picture is smooth up to kSmoothUpTo device pixels a pixel
// and squares beyond. A stand-in smaller than the full picture is always drawn smoothly: its
// pixels are not the picture's, and squares would show detail that is not there.
void PictureItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  const QTransform& t = painter->worldTransform();
  const double ratio = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
  // Device pixels covered by the whole picture, across and down.
  const double across = full_.width() * std::hypot(t.m11(), t.m12()) * ratio;
  const double down = full_.height() * std::hypot(t.m21(), t.m22()) * ratio;
  const QPixmap from = source(across, down);
  if (from.isNull()) return;
  const bool fullResolution = from.width() + kSlack >= full_.width();
  const bool squares = fullResolution && across > kSmoothUpTo * from.width();
  painter->setRenderHint(QPainter::SmoothPixmapTransform, !squares);
  painter->drawPixmap(full_, from, QRectF(from.rect()));
}

}  // namespace qtui
