#include "qtui/picture_view.h"

#include <QColor>
#include <QContextMenuEvent>
#include <QGraphicsItem>
#include <QGraphicsScene>
#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPalette>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollBar>
#include <QTransform>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <utility>

#include "qtui/names.h"
#include "qtui/picture_item.h"

namespace qtui {

namespace {

// The size of the full picture a picture shows, in the scene's units.
QSizeF fullSize(const picture::Picture& p) {
  const picture::PixelSize full = p.Full();
  return {static_cast<qreal>(full.Width), static_cast<qreal>(full.Height)};
}

QSizeF turnedSize(QSizeF full, int quarters) {
  return quarters % 2 != 0 ? full.transposed() : full;
}

// The item's transform for a picture turned `quarters` to the right and then mirrored left to
// right: it lies from (0, 0) to its turned size, as the scene shows it.
QTransform placement(QSizeF full, int quarters, bool mirrored) {
  QTransform m;
  m.rotate(90.0 * quarters);
  if (mirrored) m *= QTransform::fromScale(-1, 1);
  const QRectF bounds = m.mapRect(QRectF(QPointF(0, 0), full));
  m *= QTransform::fromTranslate(-bounds.left(), -bounds.top());
  return m;
}

// Clears a flag on every way out of the scope that set it.
class flagGuard {
 public:
  explicit flagGuard(bool& flag) : flag_(flag) { flag_ = true; }
  ~flagGuard() { flag_ = false; }
  flagGuard(const flagGuard&) = delete;
  flagGuard& operator=(const flagGuard&) = delete;

 private:
  bool& flag_;
};

}  // namespace

PictureView::PictureView(QWidget* parent)
    : QGraphicsView(parent), scene_(new QGraphicsScene(this)) {
  setScene(scene_);
  setObjectName(kViewName);
  setAccessibleName("Picture; mouse wheel zooms, drag to pan");
  setDragMode(QGraphicsView::ScrollHandDrag);
  // On the viewport, under the background brush, which full screen sets to black and clears.
  QPalette dark = viewport()->palette();
  dark.setColor(QPalette::Base, QColor::fromRgba(kViewBackground));
  viewport()->setPalette(dark);
  // Zooming places the picture itself (zoomAbout): the anchor depends on who asked.
  setTransformationAnchor(QGraphicsView::NoAnchor);
  // Full screen hides a resting pointer, and shows it again when it moves.
  viewport()->setMouseTracking(true);
  // Whether there is anything to drag changes with the scroll bars' ranges, whatever changed
  // them: a zoom, a resize, another picture.
  for (QScrollBar* bar : {horizontalScrollBar(), verticalScrollBar()}) {
    QObject::connect(bar, &QAbstractSlider::rangeChanged, this, [this] { updatePointer(); });
  }
  updatePointer();
}

void PictureView::SetController(viewer::Controller* controller) {
  controller_ = controller;
}

void PictureView::StartSession() {
  scene_->clear();
  generation_ = 0;
  shown_.reset();
  // The first picture is loaded for the view it is about to be shown in.
  turns_.clear();
  reportViewSize();
}

void PictureView::EndSession() {
  scene_->clear();
  generation_ = 0;
  scene_->setSceneRect(QRectF());
  resetTransform();
  shown_.reset();
  // Turns last for the session.
  turns_.clear();
  reportedIndex_ = -1;
}

// A picture of the same Generation may be a larger version of the one shown: it is shown in the
// same place.
bool PictureView::Show(const viewer::Snapshot& s) {
  if (!s.Image) {
    scene_->clear();
    generation_ = 0;
    shown_.reset();
    return true;
  }
  if (s.Generation == generation_ && Showing(s.Image)) return true;
  // A picture that comes with an error is what a damaged one's decoder could give.
  if (!showPicture(s.Image, s.Index, static_cast<bool>(s.Err))) return false;
  // Another picture, not a larger version of this one, which stays where it is.
  if (s.Generation != generation_) centre_ = true;
  generation_ = s.Generation;
  shown_ = s.Image;
  return true;
}

bool PictureView::Showing(const picture::PicturePtr& picture) const {
  // Compared by owner: a picture that went keeps its control block alive here, so a new one
  // can never pass for it.
  return !shown_.owner_before(picture) && !picture.owner_before(shown_);
}

// The scene is in full-picture pixels: a reduction is drawn over the place of the full picture,
// so zoom, fit and the status line mean the same for both.
// A turned picture is turned by its item's transform: the scene holds it as shown.
bool PictureView::showPicture(const picture::PicturePtr& picture, std::int64_t index, bool inPart) {
  scene_->clear();
  const QSizeF full = fullSize(*picture);
  std::unique_ptr<PictureItem> item = PictureItem::New(picture, full);
  if (!item) return false;
  const turn t = turnOf(index);
  item->setTransform(placement(full, t.quarters, t.mirrored));
  item->SetDamaged(inPart);
  // An animation plays for as long as its item is in the scene: until another picture replaces
  // it or the window closes.
  item->Play(window());
  scene_->addItem(item.release());
  scene_->setSceneRect(QRectF(QPointF(0, 0), turnedSize(full, t.quarters)));
  return true;
}

void PictureView::Arrange(const viewer::Snapshot& s) {
  if (s.Fit) {
    // A fitted picture is centred by fitting.
    centre_ = false;
    Fit();
    return;
  }
  if (PictureItem* shown = item()) shown->SetFitted(false);
  // The zoom counts picture pixels per device pixel; the view's transform works in logical
  // pixels, each of which covers devicePixelRatio device pixels across.
  const qreal perLogical = s.Zoom / devicePixelRatio();
  zoomAbout(perLogical, wheelAt_.value_or(QRectF(viewport()->rect()).center()));
  // Enlarged past what a reduction holds: the full resolution replaces it once loaded.
  if (s.Image && s.Image->Reduced() &&
      deviceScale() * static_cast<double>(fullSize(*s.Image).width()) >
          static_cast<double>(s.Image->Width)) {
    controller_->LoadFullResolution();
  }
}

// A redraw at the same scale leaves the view where the user put it: only a new scale or a new
// picture moves it.
void PictureView::zoomAbout(qreal perLogical, QPointF fixed) {
  const QTransform scaled = QTransform::fromScale(perLogical, perLogical);
  if (transform() == scaled && !centre_) return;
  const QPointF kept = viewportTransform().inverted().map(fixed);
  setTransform(scaled);
  if (std::exchange(centre_, false)) {
    centerOn(sceneRect().center());
    return;
  }
  // Scroll positions are whole pixels: the point stays to within one of them.
  const QPointF moved = viewportTransform().map(kept) - fixed;
  horizontalScrollBar()->setValue(horizontalScrollBar()->value() + qRound(moved.x()));
  verticalScrollBar()->setValue(verticalScrollBar()->value() + qRound(moved.y()));
}

void PictureView::Fit() {
  if (fitting_ || !controller_) return;
  const viewer::Snapshot s = controller_->Snapshot();
  if (!s.Fit || !s.Image) return;
  flagGuard guard(fitting_);
  const QSizeF shown = turnedSize(fullSize(*s.Image), turnOf(s.Index).quarters);
  fitInView(QRectF(QPointF(0, 0), shown), Qt::KeepAspectRatio);
  if (!enlarge_ && deviceScale() > 1.0) {
    const qreal natural = 1.0 / devicePixelRatio();
    setTransform(QTransform::fromScale(natural, natural));
    centerOn(sceneRect().center());
  }
  if (PictureItem* fitted = item()) fitted->SetFitted(true);
  // Reported in picture pixels per device pixel, as the zoom counts.
  controller_->SetFittedZoom(deviceScale());
}

// Another picture may be turned otherwise, and so need the view's sides the other way round.
void PictureView::FollowIndex(std::int64_t index) {
  if (index != reportedIndex_) reportViewSize();
}

PictureView::turn PictureView::turnOf(std::int64_t index) const {
  const auto it = turns_.find(index);
  return it == turns_.end() ? turn{} : it->second;
}

std::pair<int, bool> PictureView::TurnOfCurrent() const {
  if (!controller_) return {0, false};
  const turn t = turnOf(controller_->Snapshot().Index);
  return {t.quarters, t.mirrored};
}

// Turning to the right after a mirror is turning to the left before it.
bool PictureView::Turn(int quarters, bool mirror) {
  if (!controller_) return false;
  const viewer::Snapshot s = controller_->Snapshot();
  if (s.Count == 0) return false;
  turn t = turnOf(s.Index);
  if (mirror) {
    t.mirrored = !t.mirrored;
  } else {
    t.quarters = ((t.quarters + (t.mirrored ? -quarters : quarters)) % 4 + 4) % 4;
  }
  if (t.quarters == 0 && !t.mirrored) {
    turns_.erase(s.Index);
  } else {
    turns_[s.Index] = t;
  }
  const bool onShow = s.Image && Showing(s.Image);
  if (onShow) {
    placeItem(s);
    // The place the view was at means another part of the turned picture.
    centre_ = true;
  }
  reportViewSize();
  Arrange(s);
  return onShow;
}

void PictureView::placeItem(const viewer::Snapshot& s) {
  const QList<QGraphicsItem*> items = scene_->items();
  if (items.size() != 1 || !s.Image) return;
  const turn t = turnOf(s.Index);
  const QSizeF full = fullSize(*s.Image);
  items.front()->setTransform(placement(full, t.quarters, t.mirrored));
  scene_->setSceneRect(QRectF(QPointF(0, 0), turnedSize(full, t.quarters)));
}

// At the end of a column the next one is read from its top, so that every part of a picture
// larger than the view both ways comes by before the next picture.
bool PictureView::ScrollPage(int direction) {
  const bool forward = direction > 0;
  const auto page =
      forward ? QAbstractSlider::SliderPageStepAdd : QAbstractSlider::SliderPageStepSub;
  const auto canMove = [forward](const QScrollBar* bar) {
    return forward ? bar->value() < bar->maximum() : bar->value() > bar->minimum();
  };
  QScrollBar* down = verticalScrollBar();
  QScrollBar* across = horizontalScrollBar();
  if (canMove(down)) {
    down->triggerAction(page);
    return true;
  }
  if (!canMove(across)) return false;
  across->triggerAction(page);
  down->setValue(forward ? down->minimum() : down->maximum());
  return true;
}

void PictureView::EnlargeSmallPictures(bool on) {
  enlarge_ = on;
  Fit();
  Q_EMIT Refitted();
}

bool PictureView::PlayingFirstPass() const {
  const PictureItem* shown = item();
  return shown && shown->PlayingFirstPass();
}

Player* PictureView::Animation() const {
  const PictureItem* shown = item();
  return shown ? shown->Animation() : nullptr;
}

PictureItem* PictureView::item() const {
  const QList<QGraphicsItem*> items = scene_->items();
  // The scene holds the picture's item alone.
  return items.size() == 1 ? static_cast<PictureItem*>(items.front()) : nullptr;
}

void PictureView::HidePointer(bool hidden) {
  pointerHidden_ = hidden;
  updatePointer();
}

// QGraphicsView shows the hands whenever it may drag, picture or none; this says what a drag
// would do.
void PictureView::updatePointer() {
  const auto room = [](const QScrollBar* bar) { return bar->maximum() > bar->minimum(); };
  Qt::CursorShape shape = Qt::ArrowCursor;
  if (pointerHidden_) {
    shape = Qt::BlankCursor;
  } else if (room(horizontalScrollBar()) || room(verticalScrollBar())) {
    shape = dragging_ ? Qt::ClosedHandCursor : Qt::OpenHandCursor;
  }
  viewport()->setCursor(shape);
}

double PictureView::deviceScale() const {
  return transform().m11() * devicePixelRatioF();
}

// The view without scroll bars, as a fitted picture sees it: scroll bars that come and go with
// the zoom do not change it.
void PictureView::reportViewSize() {
  if (!controller_) return;
  // A picture turned a quarter fits the view with its sides exchanged.
  const viewer::Snapshot s = controller_->Snapshot();
  reportedIndex_ = s.Index;
  const bool across = s.Count > 0 && turnOf(s.Index).quarters % 2 != 0;
  // A hidden window lays itself out only when shown; the view gets its size now, as it will be.
  if (QWidget* top = window(); !top->isVisible()) {
    top->ensurePolished();
    if (QLayout* layout = top->layout()) layout->activate();
  }
  // fitInView keeps this margin inside the viewport on every side; a picture loaded at the size
  // of what is left is drawn one pixel per device pixel when fitted.
  constexpr int kFitMargin = 2;
  const QSize view = maximumViewportSize() - QSize(2 * kFitMargin, 2 * kFitMargin);
  // A view with no room (a window squeezed to nothing) keeps the size it had: no size would
  // mean full resolution for every picture loaded meanwhile.
  if (view.isEmpty()) return;
  const qreal ratio = devicePixelRatioF();
  auto device = [ratio](QSize logical) {
    return picture::PixelSize{static_cast<std::int64_t>(std::ceil(logical.width() * ratio)),
                              static_cast<std::int64_t>(std::ceil(logical.height() * ratio))};
  };
  picture::PixelSize need = device(view);
  // The largest view the window may take is full screen's: the whole screen, without a frame.
  // Pictures loaded for it are shown maximised, full screen or resized without a second decode.
  picture::PixelSize largest = need;
  if (const QScreen* screen = this->screen()) {
    const picture::PixelSize whole =
        device(screen->geometry().size() - QSize(2 * kFitMargin, 2 * kFitMargin));
    largest = {std::max(largest.Width, whole.Width), std::max(largest.Height, whole.Height)};
  }
  if (across) {
    std::swap(need.Width, need.Height);
    std::swap(largest.Width, largest.Height);
  }
  controller_->SetViewSize(need, largest);
}

// The zoom asked for is done within the request, about the point the wheel turned at.
void PictureView::wheelEvent(QWheelEvent* event) {
  const int y = event->angleDelta().y();
  if (y != 0) {
    wheelAt_ = event->position();
    Q_EMIT Requested(y > 0 ? Command::ZoomIn : Command::ZoomOut);
    wheelAt_.reset();
  }
  event->accept();
}

void PictureView::resizeEvent(QResizeEvent* event) {
  QGraphicsView::resizeEvent(event);
  Fit();
  Q_EMIT Refitted();
  reportViewSize();
  Q_EMIT Resized();
}

void PictureView::mouseMoveEvent(QMouseEvent* event) {
  QGraphicsView::mouseMoveEvent(event);
  Q_EMIT PointerMoved();
}

void PictureView::mousePressEvent(QMouseEvent* event) {
  QGraphicsView::mousePressEvent(event);
  dragging_ = (event->buttons() & Qt::LeftButton) != 0;
  updatePointer();
}

void PictureView::mouseReleaseEvent(QMouseEvent* event) {
  QGraphicsView::mouseReleaseEvent(event);
  dragging_ = (event->buttons() & Qt::LeftButton) != 0;
  updatePointer();
}

void PictureView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QGraphicsView::mouseDoubleClickEvent(event);
  Q_EMIT Requested(Command::Fullscreen);
  event->accept();
}

void PictureView::contextMenuEvent(QContextMenuEvent* event) {
  Q_EMIT MenuRequested(event->globalPos());
  event->accept();
}

void PictureView::keyPressEvent(QKeyEvent* event) {
  const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
  if (plain && (event->key() == Qt::Key_Right || event->key() == Qt::Key_Left)) {
    Q_EMIT Requested(event->key() == Qt::Key_Right ? Command::StepForward : Command::StepBack);
    event->accept();
    return;
  }
  QGraphicsView::keyPressEvent(event);
}

}  // namespace qtui
