#include "qtui/picture_item.h"

#include <QBrush>
#include <QColor>
#include <QCoreApplication>
#include <QMetaObject>
#include <QPaintDevice>
#include <QPainter>
#include <QPainterPath>
#include <QThreadPool>

#include <cmath>
#include <utility>

#include "base/cancel.h"
#include "picture/animation.h"
#include "picture/decode.h"
#include "picture/reduce.h"
#include "qtui/display_pixmap.h"
#include "qtui/player.h"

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

// Exact reductions are made up to this many pixels (96 MB of pixmap): enough for a picture fitted
// to a 6K screen, so that a fitted picture is always the reduction itself. Beyond it the picture
// is drawn larger than any screen holds, and the memory is better left to the full picture.
constexpr qint64 kMaxExactPixels = qint64{24} << 20;

bool near(double a, double b) {
  return std::abs(a - b) < kSlack;
}

}  // namespace

// What an exact reduction's task shares with the item. UI thread only: the task never touches
// it, it only posts its result to the UI thread, where `item` tells whether anyone still wants
// it (the item clears it when it goes).
struct PictureItem::exactRequest {
  PictureItem* item = nullptr;
  QSize size;
  base::CancelFunc cancel;
};

std::unique_ptr<PictureItem> PictureItem::New(picture::PicturePtr picture, QSizeF fullSize) {
  if (!picture) return nullptr;
  // A picture that comes with its fit in the view is drawn from that: its own pixmap, as large
  // as the largest view, is made only once another size is drawn.
  if (const picture::PicturePtr fit = picture->Fitted(); fit && !picture->Animated) {
    if (QPixmap fitted = DisplayPixmap(*fit); !fitted.isNull()) {
      std::unique_ptr<PictureItem> item(new PictureItem(std::move(picture), QPixmap(), fullSize));
      item->fittedPixmap_ = std::move(fitted);
      item->fittedFrom_ = fit;
      return item;
    }
  }
  const QPixmap pixmap = DisplayPixmap(*picture);
  if (pixmap.isNull()) return nullptr;
  return std::unique_ptr<PictureItem>(new PictureItem(std::move(picture), pixmap, fullSize));
}

QPixmap PictureItem::own() {
  if (pixmap().isNull() && !animating_ && !ownTried_) {
    ownTried_ = true;
    // The bounding rectangle is the item's own, not the pixmap's: no geometry changes here, and
    // the item is drawn again once more at most.
    setPixmap(DisplayPixmap(*picture_));
  }
  return pixmap();
}

PictureItem::PictureItem(picture::PicturePtr picture, const QPixmap& pixmap, QSizeF fullSize)
    : QGraphicsPixmapItem(pixmap),
      picture_(std::move(picture)),
      full_(QPointF(0, 0), fullSize),
      levels_(picture_->Levels.size()) {
  setTransformationMode(Qt::SmoothTransformation);
}

PictureItem::~PictureItem() {
  dropRequest();
}

bool PictureItem::Settled() const {
  return !request_;
}

void PictureItem::SetFitted(bool fitted) {
  if (fitted == fitted_) return;
  fitted_ = fitted;
  update();
}

void PictureItem::SetDamaged(bool damaged) {
  if (damaged == damaged_) return;
  damaged_ = damaged;
  update();
}

void PictureItem::Play(QWidget* window) {
  if (player_ || !picture_->Animated) return;
  std::unique_ptr<picture::Animation> animation = picture::Animation::Start(
      picture_->Source, {picture_->Width, picture_->Height}, picture_->FrameColour);
  if (!animation) return;
  player_ = std::make_unique<Player>(std::move(animation), window, [this](const QPixmap& frame) {
    // A frame in the making for the first frame's reduction is of no use any more.
    dropRequest();
    animating_ = true;
    setPixmap(frame);
  });
}

bool PictureItem::Playing() const {
  return player_ && !player_->Ended();
}

bool PictureItem::PlayingFirstPass() const {
  return player_ && !player_->PlayedThrough();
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
  const std::vector<picture::PicturePtr>& levels = picture_->Levels;
  for (std::size_t i = levels.size(); i-- > 0;) {
    const picture::Picture& level = *levels[i];
    if (static_cast<double>(level.Width) + kSlack < across ||
        static_cast<double>(level.Height) + kSlack < down) {
      continue;
    }
    if (levels_[i].isNull()) levels_[i] = DisplayPixmap(level);
    // A level Qt cannot hold leaves the next larger one to draw from.
    if (!levels_[i].isNull()) return levels_[i];
  }
  return own();
}

QPixmap PictureItem::exact(QSize size) {
  if (size == exactSize_ && !exact_.isNull()) return exact_;
  if (request_ && request_->size == size) return {};
  // A new size: the reduction for the old one, made or awaited, is of no further use.
  dropRequest();
  exact_ = QPixmap();
  exactSize_ = QSize();
  // Not a structured binding: clang before 16 cannot capture one.
  std::pair<base::CancelContext, base::CancelFunc> root = base::CancelContext::NewRoot();
  const base::CancelContext ctx = root.first;
  request_ = std::make_shared<exactRequest>(exactRequest{this, size, std::move(root.second)});
  QObject* ui = QCoreApplication::instance();
  QThreadPool::globalInstance()->start([ui, ctx, request = request_, picture = picture_, size] {
    std::shared_ptr<const picture::Picture> reduced;
    if (!ctx.Cancelled()) {
      // A picture loaded for a larger view is reduced again: the windowed sinc it was made with
      // left nothing finer than its own pixels, so a second one adds no moire, and the picture is
      // never decoded twice for a size within the screen.
      reduced = picture::Reduce(*picture, size.width(), size.height());
    }
    QMetaObject::invokeMethod(
        ui,
        [request, size, reduced] {
          if (request->item) request->item->exactArrived(size, reduced);
        },
        Qt::QueuedConnection);
  });
  return {};
}

void PictureItem::dropRequest() {
  if (!request_) return;
  request_->item = nullptr;
  request_->cancel();
  request_.reset();
}

void PictureItem::exactArrived(QSize size, picture::PicturePtr reduced) {
  request_.reset();
  // A reduction that could not be made (no memory) leaves the levels to draw from.
  if (reduced) exact_ = DisplayPixmap(*reduced);
  exactSize_ = size;
  update();
}

// Drawn larger than its pixels, the picture is smooth up to kSmoothUpTo device pixels a pixel
// and squares beyond, unless fit enlarged it: then it is smooth at any scale. A stand-in smaller
// than the full picture is always drawn smoothly: its pixels are not the picture's, and squares
// would show detail that is not there.
//
// A source of the drawn size in device pixels, on a view that only scales and moves, is drawn
// unscaled on whole device pixels: any resampling, even by a hair, would blur it.
// In device pixels, so that the hatching reads the same at any zoom.
void PictureItem::paintDamage(QPainter* painter) {
  const QRect area = painter->worldTransform().mapRect(full_).toAlignedRect();
  painter->save();
  painter->resetTransform();
  painter->fillRect(area, QColor::fromRgba(kDamageFill));
  painter->fillRect(area, QBrush(QColor::fromRgba(kDamageHatch), Qt::BDiagPattern));
  painter->restore();
}

void PictureItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  const QTransform& t = painter->worldTransform();
  const double ratio = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
  // Device pixels covered by the whole picture, across and down.
  const double across = full_.width() * std::hypot(t.m11(), t.m12()) * ratio;
  const double down = full_.height() * std::hypot(t.m21(), t.m22()) * ratio;
  if (damaged_) paintDamage(painter);
  QPixmap from;
  bool level = false;
  // The picture's fit in the view it was loaded while shown in is its final reduction.
  if (const picture::PicturePtr fit = picture_->Fitted();
      fit && !animating_ && near(static_cast<double>(fit->Width), across) &&
      near(static_cast<double>(fit->Height), down)) {
    if (fit != fittedFrom_) {
      fittedPixmap_ = DisplayPixmap(*fit);
      fittedFrom_ = fit;
    }
    from = fittedPixmap_;
  }
  if (from.isNull()) {
    from = animating_ ? pixmap() : source(across, down);
    if (from.isNull()) return;
    // A level is a reduction of a reduction: even at the drawn size it is not the picture's own.
    level = from.cacheKey() != pixmap().cacheKey();
  }
  const bool upright = t.type() <= QTransform::TxScale && t.m11() > 0 && t.m22() > 0;
  // Turned by quarters or flipped, the picture's pixels still lie on the screen's rows and
  // columns, so an exact reduction still is what the reduction's separable filter gives.
  const bool axisAligned = t.type() <= QTransform::TxScale || (t.m11() == 0 && t.m22() == 0);
  const QSize drawn(static_cast<int>(std::lround(across)), static_cast<int>(std::lround(down)));
  if (!animating_ && axisAligned &&
      (level || !near(from.width(), across) || !near(from.height(), down)) &&
      across < static_cast<double>(picture_->Width) && drawn.width() >= 1 && drawn.height() >= 1 &&
      qint64{drawn.width()} * drawn.height() <= kMaxExactPixels) {
    if (QPixmap reduced = exact(drawn); !reduced.isNull()) from = reduced;
  }
  if (upright && near(from.width(), across) && near(from.height(), down)) {
    const QPointF origin = t.map(full_.topLeft()) * ratio;
    from.setDevicePixelRatio(ratio);
    painter->save();
    painter->resetTransform();
    painter->drawPixmap(QPointF(std::round(origin.x()) / ratio, std::round(origin.y()) / ratio),
                        from);
    painter->restore();
    return;
  }
  const bool fullResolution = from.width() + kSlack >= full_.width();
  const bool squares = !fitted_ && fullResolution && across > kSmoothUpTo * from.width();
  painter->setRenderHint(QPainter::SmoothPixmapTransform, !squares);
  painter->drawPixmap(full_, from, QRectF(from.rect()));
}

}  // namespace qtui
