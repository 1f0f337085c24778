#include "qtui/window.h"

#include <QAction>
#include <QBackingStore>
#include <QCloseEvent>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QMainWindow>
#include <QPixmap>
#include <QResizeEvent>
#include <QStatusBar>
#include <QString>
#include <QTimer>
#include <QToolBar>
#include <QTransform>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "base/memory.h"
#include "qtui/picture_item.h"
#include "viewer/reference.h"

namespace qtui {

namespace {

constexpr int kRefreshMs = 20;
constexpr const char* kTitle = "Picture Viewer";
constexpr const char* kDash = " \u2014 ";
constexpr const char* kLoadingMark = "Loading\u2026";
constexpr const char* kUnableToDisplay = "Unable to allocate picture display";

QString fromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The size of the full picture a picture shows, in the scene's units.
QSizeF fullSize(const viewer::Picture& p) {
  return {static_cast<qreal>(std::max(p.FullWidth, p.Width)),
          static_cast<qreal>(std::max(p.FullHeight, p.Height))};
}

// "%.0f" rounds an exact half to the even neighbour, as the zoom display requires.
std::string percent(double zoom) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.0f", 100.0 * zoom);
  return buf;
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

// The top-level window; a close ends the viewing session before Qt hides the window.
class mainWindow : public QMainWindow {
 public:
  std::function<void()> onClose;

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (onClose) onClose();
    QMainWindow::closeEvent(event);
  }
};

// The picture view: the wheel zooms instead of scrolling, and a resize refits the picture.
class pictureView : public QGraphicsView {
 public:
  pictureView(QGraphicsScene* scene, QWidget* parent) : QGraphicsView(scene, parent) {}

  std::function<void(std::string_view)> onAction;
  std::function<void()> onResize;

 protected:
  void wheelEvent(QWheelEvent* event) override {
    const int y = event->angleDelta().y();
    if (y > 0 && onAction) onAction(viewer::kActionZoomIn);
    if (y < 0 && onAction) onAction(viewer::kActionZoomOut);
    event->accept();
  }
  void resizeEvent(QResizeEvent* event) override {
    QGraphicsView::resizeEvent(event);
    if (onResize) onResize();
  }
};

QPixmap DisplayPixmap(const viewer::Picture& picture) {
  constexpr std::int64_t kMaxSide = std::numeric_limits<int>::max();
  if (picture.Width <= 0 || picture.Height <= 0 || picture.Width > kMaxSide ||
      picture.Height > kMaxSide || !picture.Pixels) {
    return {};
  }
  // The picture's own layout: R, G, B, A bytes, straight alpha, 4 × width bytes per row.
  QImage image(static_cast<int>(picture.Width), static_cast<int>(picture.Height),
               QImage::Format_RGBA8888);
  if (image.isNull()) return {};
  base::AdviseHugePages(image.bits(), static_cast<std::size_t>(image.sizeInBytes()));
  const auto bytes = std::min(static_cast<std::size_t>(image.sizeInBytes()), picture.ByteSize());
  std::memcpy(image.bits(), picture.Pixels.get(), bytes);
  // The rvalue form converts to the display format in place instead of in a second buffer.
  return QPixmap::fromImage(std::move(image), Qt::AutoColor);
}

Window::Window() = default;

Window::~Window() {
  Delete();
}

std::unique_ptr<Window> Window::New(viewer::Prefetch prefetch) {
  std::unique_ptr<Window> w(new Window());
  w->prefetch_ = prefetch;
  w->build();
  return w;
}

void Window::build() {
  main_ = new mainWindow();
  main_->setObjectName("lumascope.window");
  main_->setWindowTitle(kTitle);
  main_->resize(960, 720);

  scene_ = new QGraphicsScene(main_);

  view_ = new pictureView(scene_, main_);
  view_->setObjectName("lumascope.image");
  view_->setAccessibleName("Picture; mouse wheel zooms, drag to pan");
  view_->setDragMode(QGraphicsView::ScrollHandDrag);
  view_->setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
  main_->setCentralWidget(view_);

  auto* controls = new QToolBar("Picture controls", main_);
  controls->setObjectName("lumascope.controls");
  main_->addToolBar(Qt::TopToolBarArea, controls);

  addControl(controls, viewer::kActionPrevious, "Previous", "Left");
  addControl(controls, viewer::kActionNext, "Next", "Right");
  addControl(controls, viewer::kActionZoomOut, "Zoom out", "-");
  addControl(controls, viewer::kActionZoomIn, "Zoom in", "+");
  addControl(controls, viewer::kActionOriginal, "100 %", "1");
  addControl(controls, viewer::kActionFit, "Fit to window", "F");
  addControl(controls, viewer::kActionFullscreen, "Fullscreen", "F11");

  auto* leave = new QAction("Leave fullscreen", main_);
  leave->setShortcut(QKeySequence("Esc", QKeySequence::NativeText));
  QObject::connect(leave, &QAction::triggered, main_, [this] { dispatch(viewer::kActionEscape); });
  main_->addAction(leave);

  status_ = new QLabel(main_);
  status_->setTextFormat(Qt::PlainText);
  status_->setObjectName("lumascope.status");
  status_->setAccessibleName("Picture position, zoom and loading status");
  main_->statusBar()->addWidget(status_, 0);

  view_->onAction = [this](std::string_view action) { dispatch(action); };
  view_->onResize = [this] {
    fit();
    reportViewSize();
  };
  main_->onClose = [this] { stop(); };

  timer_ = new QTimer(main_);
  timer_->setInterval(kRefreshMs);
  QObject::connect(timer_, &QTimer::timeout, main_, [this] { refresh(); });
}

void Window::addControl(QToolBar* controls, std::string_view action, const char* text,
                        const char* shortcut) {
  auto* a = new QAction(text, main_);
  a->setObjectName(QString::fromLatin1(action.data(), static_cast<qsizetype>(action.size())));
  a->setToolTip(QString("%1 (%2)").arg(text, shortcut));
  a->setShortcut(QKeySequence(shortcut, QKeySequence::NativeText));
  a->setShortcutContext(Qt::WindowShortcut);
  QObject::connect(a, &QAction::triggered, main_, [this, action] { dispatch(action); });
  controls->addAction(a);
  main_->addAction(a);
  if (action == viewer::kActionPrevious) previous_ = a;
  if (action == viewer::kActionNext) next_ = a;
}

void Window::Prepare() {
  // Once shown, the window has paid for all of this, and its backing store belongs to Qt's
  // repainting.
  if (!main_ || controller_ || main_->isVisible()) return;
  // Creating the native window of a hidden widget does not map it.
  main_->winId();
  QBackingStore* store = main_->backingStore();
  if (!store) return;
  const QRect whole(QPoint(0, 0), main_->size());
  store->resize(whole.size());
  store->beginPaint(whole);
  // render() polishes and lays out the hidden widgets as a show does, then paints them. The
  // show marks the whole window for repainting, so this picture never reaches the screen.
  main_->render(store->paintDevice());
  store->endPaint();
}

QMainWindow* Window::Main() const {
  return main_;
}

base::Error Window::Open(const pluginhost::ViewerReference& ref, viewer::Loader loader) {
  if (base::Error err = viewer::ValidateReference(ref)) return err;
  if (!loader) return viewer::kLoaderUnavailable;
  // A session still open ends here, before anything of it is touched.
  finishSession();
  timer_->stop();
  scene_->clear();
  reference_ = ref;
  if (!controller_) controller_ = viewer::Controller::NewController(loader, prefetch_);
  revision_ = 0;
  imageGeneration_ = 0;
  shown_.reset();
  // The first picture is loaded for the view it is about to be shown in.
  reportViewSize();
  if (base::Error err = controller_->OpenWithLoader(ref, std::move(loader))) return err;
  sessionDone_ = std::make_shared<base::OneShot>();
  timer_->start();
  main_->showNormal();
  main_->raise();
  main_->activateWindow();
  refresh();
  view_->setFocus(Qt::OtherFocusReason);
  return {};
}

base::SignalView Window::SessionDone() const {
  if (!sessionDone_) return {};
  return base::SignalView(sessionDone_);
}

void Window::Delete() {
  if (!main_) return;
  stop();
  if (controller_) controller_->Close();
  delete main_;
  main_ = nullptr;
  view_ = nullptr;
  scene_ = nullptr;
  status_ = nullptr;
  previous_ = nullptr;
  next_ = nullptr;
  timer_ = nullptr;
}

void Window::stop() {
  timer_->stop();
  // The load is cancelled before the signal fires: the waiting open handler hands the
  // protocol stream back to the session loop only once no load will touch it again.
  if (controller_) {
    controller_->Clear();
    reference_ = {};
  }
  finishSession();
  scene_->clear();
  imageGeneration_ = 0;
  // The next action starts from the view of a fresh window, not from this action's zoom and
  // picture area, which would show as scroll bars around the empty view while it loads.
  scene_->setSceneRect(QRectF());
  view_->resetTransform();
  shown_.reset();
  // No picture is coming until the host opens another action.
  viewer::ReleaseSparePixels();
}

void Window::finishSession() {
  if (!sessionDone_) return;
  sessionDone_->Fire();
  sessionDone_.reset();
}

void Window::dispatch(std::string_view action) {
  if (!controller_) return;
  controller_->Dispatch(action);
  refresh();
}

void Window::refresh() {
  if (!controller_) return;
  const viewer::Snapshot s = controller_->Snapshot();
  if (s.Revision == revision_) return;
  revision_ = s.Revision;

  previous_->setEnabled(s.Index > 0);
  next_->setEnabled(s.Index + 1 < s.Count);

  if (main_->isFullScreen() != s.Fullscreen) {
    if (s.Fullscreen) {
      main_->showFullScreen();
    } else {
      main_->showNormal();
    }
  }

  // A picture of the same Generation may be a larger version of the one shown: it is shown in
  // the same place.
  if (!s.Image) {
    scene_->clear();
    imageGeneration_ = 0;
    shown_.reset();
  } else if (s.Generation != imageGeneration_ || !showing(s.Image)) {
    if (!showPicture(s.Image)) {
      // The rest of the display stays as it was; the next attempt comes with the next change
      // of Revision.
      status_->setText(kUnableToDisplay);
      return;
    }
    imageGeneration_ = s.Generation;
    shown_ = s.Image;
  }

  if (s.Fit) {
    fit();
  } else {
    // The zoom counts picture pixels per device pixel; the view's transform works in logical
    // pixels, each of which covers devicePixelRatio device pixels across.
    const qreal perLogical = s.Zoom / view_->devicePixelRatio();
    view_->resetTransform();
    view_->scale(perLogical, perLogical);
    // Enlarged past what a reduction holds: the full resolution replaces it once loaded.
    if (s.Image && s.Image->Reduced() &&
        deviceScale() * static_cast<double>(fullSize(*s.Image).width()) >
            static_cast<double>(s.Image->Width)) {
      controller_->LoadFullResolution();
    }
  }

  // A second look: fit may have just reported a new scale.
  const viewer::Snapshot t = controller_->Snapshot();
  std::string line = std::to_string(t.Index + 1) + " / " + std::to_string(t.Count) + kDash +
                     t.Name + kDash + percent(t.Zoom) + " %";
  if (t.Loading) {
    line += kDash;
    line += kLoadingMark;
  } else if (t.Err) {
    line += kDash;
    line += t.Err.text();
  }
  status_->setText(fromUtf8(line));
  main_->setWindowTitle(fromUtf8(t.Name + kDash + kTitle));
}

// The scene is in full-picture pixels: a reduction is drawn over the place of the full picture,
// so zoom, fit and the status line mean the same for both.
bool Window::showPicture(const viewer::PicturePtr& picture) {
  scene_->clear();
  const QSizeF full = fullSize(*picture);
  std::unique_ptr<PictureItem> item = PictureItem::New(picture, full);
  if (!item) return false;
  scene_->addItem(item.release());
  scene_->setSceneRect(QRectF(QPointF(0, 0), full));
  return true;
}

void Window::fit() {
  if (fitting_ || !controller_) return;
  const viewer::Snapshot s = controller_->Snapshot();
  if (!s.Fit || !s.Image) return;
  flagGuard guard(fitting_);
  view_->fitInView(QRectF(QPointF(0, 0), fullSize(*s.Image)), Qt::KeepAspectRatio);
  // Reported in picture pixels per device pixel, as the zoom counts.
  controller_->SetFittedZoom(deviceScale());
}

bool Window::showing(const viewer::PicturePtr& picture) const {
  // Compared by owner: a picture that went keeps its control block alive here, so a new one
  // can never pass for it.
  return !shown_.owner_before(picture) && !picture.owner_before(shown_);
}

double Window::deviceScale() const {
  return view_->transform().m11() * view_->devicePixelRatioF();
}

// The view without scroll bars, as a fitted picture sees it: scroll bars that come and go with
// the zoom do not change it.
void Window::reportViewSize() {
  if (!controller_) return;
  // A hidden window lays itself out only when shown; the view gets its size now, as it will be.
  if (!main_->isVisible()) {
    main_->ensurePolished();
    if (QLayout* layout = main_->layout()) layout->activate();
  }
  // fitInView keeps this margin inside the viewport on every side; a picture loaded at the size
  // of what is left is drawn one pixel per device pixel when fitted.
  constexpr int kFitMargin = 2;
  const QSize view = view_->maximumViewportSize() - QSize(2 * kFitMargin, 2 * kFitMargin);
  // A view with no room (a window squeezed to nothing) keeps the size it had: no size would
  // mean full resolution for every picture loaded meanwhile.
  if (view.isEmpty()) return;
  const qreal ratio = view_->devicePixelRatioF();
  controller_->SetViewSize({static_cast<std::int64_t>(std::ceil(view.width() * ratio)),
                            static_cast<std::int64_t>(std::ceil(view.height() * ratio))});
}

}  // namespace qtui
