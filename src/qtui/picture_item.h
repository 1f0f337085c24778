#pragma once

#include <QGraphicsPixmapItem>
#include <QPixmap>
#include <QRectF>
#include <QSize>
#include <QSizeF>

#include <memory>
#include <vector>

#include "picture/picture.h"

namespace qtui {

class Player;

// Under the part of a damaged picture that could not be decoded: a dark red, hatched.
inline constexpr unsigned kDamageFill = 0xff5a1e1e;
inline constexpr unsigned kDamageHatch = 0xff8c3c3c;

// The picture in the scene: a pixmap item that draws a picture, at any scale, into the
// rectangle from (0, 0) to the full picture's size in its own coordinates. The picture may be
// the full picture or a smaller stand-in for it; either way the item's bounding rectangle is
// the full size, so the scene keeps the full picture's coordinates.
//
// Drawn smaller than 1:1 it is the picture's anti-aliased reduction (picture::Reduce) at the
// drawn size, in device pixels (the painter's world transform times the device's pixel ratio),
// drawn one pixel per device pixel: the same whichever way the view came to the scale. A picture
// loaded for the view and fitted is that reduction already, and so is its fit in the view it was
// loaded while shown in (Picture::Fitted). Any other size is reduced from the picture off the UI
// thread (on Qt's global thread pool), never decoded again; until it arrives, and for sizes
// larger than kMaxExactPixels, the item draws the smallest of the picture and its levels
// (Picture::Levels) that still has at least as many pixels as cover the screen, smoothly, so that
// the stand-in's last step down is by less than a half. A level is never the final picture, even
// at its own size: each is halved from the one before, and every step softens it. A level's pixmap
// is made the first time it is drawn, and so is the picture's own when it came with its fit.
//
// Contract: UI thread only, like every graphics item. It shares the picture (never modified)
// and owns its pixmaps; the scene owns the item. A reduction in the making shares the picture
// and a small state block with its task, not the item: the item may go before the task ends,
// and the result is then dropped on the UI thread.
class PictureItem : public QGraphicsPixmapItem {
 public:
  // The item for `picture` shown as a picture of `fullSize`; null when Qt cannot hold the
  // picture's pixmap (DisplayPixmap), or its fit's when it comes with one: the picture's own
  // pixmap is then made only once a size other than the fit's is drawn.
  static std::unique_ptr<PictureItem> New(picture::PicturePtr picture, QSizeF fullSize);

  QRectF boundingRect() const override;
  QPainterPath shape() const override;
  bool contains(const QPointF& point) const override;
  void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

  // The picture the item draws, as it came.
  const picture::PicturePtr& Picture() const { return picture_; }
  // Whether the item draws what it wants for its latest paint: no exact reduction is awaited.
  bool Settled() const;

  // Whether the view's scale is fit's, not one the user zoomed to: an enlargement by fit is
  // always drawn smooth, as the picture looks, never as squares the user did not ask for.
  void SetFitted(bool fitted);
  // Marks the picture as decoded in part (damaged): what the decoder could not give is
  // transparent, and is drawn over kDamageFill, hatched, so that its edge shows on any
  // background. The picture's own transparent parts, if it has any, show the fill too: a
  // damaged picture's rows carry nothing that would tell them apart.
  void SetDamaged(bool damaged);

  // Plays the picture's animation, if it is the first frame of one, for as long as the item
  // lives, paused while `window` is hidden. The frames come at the picture's own size and are
  // drawn as they are: the levels and exact reductions are the first frame's.
  void Play(QWidget* window);
  // Whether the item plays an animation that has not ended.
  bool Playing() const;
  // Whether the item plays an animation not yet shown through once (a slideshow waits for it).
  bool PlayingFirstPass() const;
  // The animation's player; null for a still picture.
  Player* Animation() const { return player_.get(); }

  ~PictureItem() override;

 private:
  PictureItem(picture::PicturePtr picture, const QPixmap& pixmap, QSizeF fullSize);
  // The pixmap to draw `across` × `down` device pixels from: the picture's own or a level's
  // (pixmaps are shared, so the copy is cheap).
  QPixmap source(double across, double down);
  // The picture's own pixmap, made the first time it is asked for when the item was made with
  // its fit's alone; null when Qt cannot hold it.
  QPixmap own();
  // The exact reduction to `size` if it is here; else asks for it (once) and returns null.
  QPixmap exact(QSize size);
  void exactArrived(QSize size, picture::PicturePtr reduced);
  // Cancels the awaited reduction, if any; its result will be dropped.
  void dropRequest();
  // The fill under a damaged picture, over the whole of it.
  void paintDamage(QPainter* painter);

  struct exactRequest;

  picture::PicturePtr picture_;
  QRectF full_;
  // One per level of the picture; null until first drawn. The pixmap of the picture's fit in
  // its view (Picture::Fitted); null until first drawn.
  std::vector<QPixmap> levels_;
  QPixmap fittedPixmap_;
  picture::PicturePtr fittedFrom_;
  // The exact reduction drawn, of the size exactSize_; the request awaited, if any.
  QPixmap exact_;
  QSize exactSize_;
  std::shared_ptr<exactRequest> request_;
  // The animation's player; and whether a frame after the first replaced the picture's pixmap.
  std::unique_ptr<Player> player_;
  bool animating_ = false;
  // Whether own() made (or failed to make) the picture's own pixmap.
  bool ownTried_ = false;
  bool fitted_ = false;
  bool damaged_ = false;
};

}  // namespace qtui
