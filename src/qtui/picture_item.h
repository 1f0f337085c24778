#pragma once

#include <QGraphicsPixmapItem>
#include <QPixmap>
#include <QRectF>
#include <QSizeF>

#include <memory>
#include <vector>

#include "viewer/picture.h"

namespace qtui {

// The picture in the scene: a pixmap item that draws a picture, at any scale, into the
// rectangle from (0, 0) to the full picture's size in its own coordinates. The picture may be
// the full picture or a smaller stand-in for it; either way the item's bounding rectangle is
// the full size, so the scene keeps the full picture's coordinates.
//
// Drawn smaller than 1:1 it stays an area average: for the scale it is painted at, in device
// pixels (the painter's world transform times the device's pixel ratio), it draws the smallest
// of the picture and its levels (Picture::Levels) that still has at least as many pixels as
// cover the screen, smoothly, so that the last step down is by less than a half. A level's
// pixmap is made the first time it is drawn; levels are view-sized or smaller, so this is the
// only picture work painting does. Drawn larger, see paint.
//
// Contract: UI thread only, like every graphics item. It shares the picture (never modified)
// and owns its pixmaps; the scene owns the item.
class PictureItem : public QGraphicsPixmapItem {
 public:
  // The item for `picture` shown as a picture of `fullSize`; null when Qt cannot hold the
  // picture's pixmap (DisplayPixmap).
  static std::unique_ptr<PictureItem> New(viewer::PicturePtr picture, QSizeF fullSize);

  QRectF boundingRect() const override;
  QPainterPath shape() const override;
  bool contains(const QPointF& point) const override;
  void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

 private:
  PictureItem(viewer::PicturePtr picture, const QPixmap& pixmap, QSizeF fullSize);
  // The pixmap to draw `across` × `down` device pixels from: the picture's own or a level's
  // (pixmaps are shared, so the copy is cheap).
  QPixmap source(double across, double down);

  viewer::PicturePtr picture_;
  QRectF full_;
  // One per level of the picture; null until first drawn.
  std::vector<QPixmap> levels_;
};

}  // namespace qtui
