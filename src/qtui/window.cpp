#include "qtui/window.h"

#include <QAction>
#include <QBackingStore>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFrame>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QString>
#include <QTimer>
#include <QToolBar>
#include <QTransform>
#include <QWheelEvent>
#include <QWindow>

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
constexpr const char* kFirstPicture = "First picture";
constexpr const char* kLastPicture = "Last picture";
// A picture that takes longer than this to appear is said to be coming.
constexpr int kBusyAfterMs = 300;
// How long the hint that a step went past an end stays.
constexpr int kHintMs = 1500;
// In full screen the pointer hides after resting this long, as in a slide show.
constexpr int kPointerRestMs = 2000;
// Over the view, readable on a light picture, on a dark one and on full screen's black.
constexpr const char* kOverlayStyle =
    "QLabel { background-color: rgba(0, 0, 0, 170); color: white; border-radius: 8px;"
    " padding: 10px 16px; }";
// Room kept between a hint and the bottom of the view.
constexpr int kHintMargin = 24;

QString fromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The size of the full picture a picture shows, in the scene's units.
QSizeF fullSize(const picture::Picture& p) {
  return {static_cast<qreal>(std::max(p.FullWidth, p.Width)),
          static_cast<qreal>(std::max(p.FullHeight, p.Height))};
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

// "%.0f" rounds an exact half to the even neighbour, as the zoom display requires.
std::string percent(double zoom) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.0f", 100.0 * zoom);
  return buf;
}

// The picture's pixel size and the entry's size in bytes: "6000 × 4000 · 8.4 MB". Bytes count
// in steps of 1000, as file managers on the desktop show them.
std::string sizeText(const picture::Picture& p) {
  std::string text = std::to_string(std::max(p.FullWidth, p.Width));
  text += " \u00d7 ";
  text += std::to_string(std::max(p.FullHeight, p.Height));
  if (p.ContentBytes <= 0) return text;
  text += " \u00b7 ";
  if (p.ContentBytes < 1000) {
    text += std::to_string(p.ContentBytes);
    text += " B";
    return text;
  }
  static constexpr const char* kUnits[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(p.ContentBytes) / 1000.0;
  std::size_t unit = 0;
  // 999 960 bytes read as 1.0 MB, not as 1000.0 KB.
  while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f ", value);
  text += buf;
  text += kUnits[unit];
  return text;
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

// The top-level window; a close ends the viewing session before Qt hides the window, and a
// change into or out of full screen is told however it came about.
class mainWindow : public QMainWindow {
 public:
  std::function<void()> onClose;
  std::function<void()> onStateChange;

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (onClose) onClose();
    QMainWindow::closeEvent(event);
  }
  void changeEvent(QEvent* event) override {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && onStateChange) onStateChange();
  }
};

// The picture view: the wheel zooms instead of scrolling (with or without Ctrl), a resize refits
// the picture, a double click toggles full screen, the right button opens the menu. Left and
// Right reach it only when their actions are disabled, at the ends of the selection.
class pictureView : public QGraphicsView {
 public:
  pictureView(QGraphicsScene* scene, QWidget* parent) : QGraphicsView(scene, parent) {}

  std::function<void(std::string_view)> onAction;
  std::function<void()> onResize;
  std::function<void()> onPointerMoved;
  std::function<void(QPoint)> onMenu;
  std::function<void(int)> onPastEnd;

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
  void mouseMoveEvent(QMouseEvent* event) override {
    QGraphicsView::mouseMoveEvent(event);
    if (onPointerMoved) onPointerMoved();
  }
  void mouseDoubleClickEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return QGraphicsView::mouseDoubleClickEvent(event);
    if (onAction) onAction(viewer::kActionFullscreen);
    event->accept();
  }
  void contextMenuEvent(QContextMenuEvent* event) override {
    if (onMenu) onMenu(event->globalPos());
    event->accept();
  }
  void keyPressEvent(QKeyEvent* event) override {
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (plain && onPastEnd && (event->key() == Qt::Key_Right || event->key() == Qt::Key_Left)) {
      onPastEnd(event->key() == Qt::Key_Right ? 1 : -1);
      event->accept();
      return;
    }
    QGraphicsView::keyPressEvent(event);
  }
};

QPixmap DisplayPixmap(const picture::Picture& picture) {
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
  controls_ = controls;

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

  size_ = new QLabel(main_);
  size_->setTextFormat(Qt::PlainText);
  size_->setObjectName("lumascope.size");
  size_->setAccessibleName("Picture size in pixels and bytes");
  main_->statusBar()->addPermanentWidget(size_);

  // The keys people expect beside the toolbar's. None of them is in the toolbar; the menu shows
  // those that are not just other keys for a toolbar action.
  addKeys("First picture", {QKeySequence(Qt::Key_Home)},
          [this] { dispatch(viewer::kActionFirst); });
  addKeys("Last picture", {QKeySequence(Qt::Key_End)}, [this] { dispatch(viewer::kActionLast); });
  addKeys("Next or scroll down", {QKeySequence(Qt::Key_Space), QKeySequence(Qt::Key_PageDown)},
          [this] { stepOrScroll(1); });
  addKeys("Previous or scroll up", {QKeySequence(Qt::Key_Backspace), QKeySequence(Qt::Key_PageUp)},
          [this] { stepOrScroll(-1); });
  QList<QKeySequence> zoomIn = QKeySequence::keyBindings(QKeySequence::ZoomIn);
  zoomIn << QKeySequence(Qt::Key_Equal) << QKeySequence(Qt::CTRL | Qt::Key_Equal);
  addKeys("Zoom in", zoomIn, [this] { dispatch(viewer::kActionZoomIn); });
  addKeys("Zoom out", QKeySequence::keyBindings(QKeySequence::ZoomOut),
          [this] { dispatch(viewer::kActionZoomOut); });
  addKeys("Fit to window", {QKeySequence(Qt::CTRL | Qt::Key_0)},
          [this] { dispatch(viewer::kActionFit); });

  view_->onAction = [this](std::string_view action) { dispatch(action); };
  view_->onResize = [this] {
    refit();
    reportViewSize();
    placeOverlays();
  };
  view_->onPointerMoved = [this] { pointerMoved(); };
  view_->onPastEnd = [this](int direction) { step(direction); };
  view_->viewport()->setMouseTracking(true);
  main_->onClose = [this] { stop(); };
  main_->onStateChange = [this] { immerse(main_->isFullScreen()); };

  // Overlays are the view's children, not the viewport's, which scrolling would move.
  auto overlay = [this](const char* name) {
    auto* label = new QLabel(view_);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(kOverlayStyle);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->hide();
    return label;
  };
  message_ = overlay("lumascope.message");
  message_->setWordWrap(true);
  QFont large = message_->font();
  large.setPointSizeF(large.pointSizeF() * 1.25);
  message_->setFont(large);
  busy_ = overlay("lumascope.busy");
  busy_->setText(kLoadingMark);
  hint_ = overlay("lumascope.hint");

  // The view's timers, not the main window's: its one timer of its own is the refresh timer.
  auto oneShot = [this](const char* name, int ms) {
    auto* t = new QTimer(view_);
    t->setObjectName(name);
    t->setSingleShot(true);
    t->setInterval(ms);
    return t;
  };
  busyTimer_ = oneShot("lumascope.busytimer", kBusyAfterMs);
  QObject::connect(busyTimer_, &QTimer::timeout, view_, [this] {
    if (!controller_) return;
    const viewer::Snapshot s = controller_->Snapshot();
    if (!s.Loading || s.Generation != busyGeneration_) return;
    placeOverlays();
    busy_->show();
    busy_->raise();
  });
  hintTimer_ = oneShot("lumascope.hinttimer", kHintMs);
  QObject::connect(hintTimer_, &QTimer::timeout, hint_, &QWidget::hide);
  pointerTimer_ = oneShot("lumascope.pointer", kPointerRestMs);
  QObject::connect(pointerTimer_, &QTimer::timeout, view_, [this] {
    if (!immersed_ || pointerHidden_) return;
    pointerHidden_ = true;
    pointerShape_ = view_->viewport()->cursor().shape();
    view_->viewport()->setCursor(Qt::BlankCursor);
  });

  buildMenu();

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

QAction* Window::addKeys(const char* text, const QList<QKeySequence>& keys,
                         const std::function<void()>& onTrigger) {
  auto* a = new QAction(text, main_);
  a->setShortcuts(keys);
  a->setShortcutContext(Qt::WindowShortcut);
  QObject::connect(a, &QAction::triggered, main_, onTrigger);
  main_->addAction(a);
  return a;
}

// Every action on the right button, each with its key.
void Window::buildMenu() {
  auto byName = [this](std::string_view name) {
    return main_->findChild<QAction*>(
        QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())),
        Qt::FindDirectChildrenOnly);
  };
  QAction* rotateLeft = addKeys(
      "Rotate left", {QKeySequence(Qt::CTRL | Qt::Key_L), QKeySequence(Qt::Key_BracketLeft)},
      [this] { turnView(-1, false); });
  QAction* rotateRight = addKeys(
      "Rotate right", {QKeySequence(Qt::CTRL | Qt::Key_R), QKeySequence(Qt::Key_BracketRight)},
      [this] { turnView(1, false); });
  QAction* mirror =
      addKeys("Flip horizontally", {QKeySequence(Qt::Key_H)}, [this] { turnView(0, true); });
  // Closing by key is closing the window, as the window manager's button does.
  // Ctrl+W and Ctrl+Q on every desktop, and whatever else the desktop's own scheme says.
  QList<QKeySequence> closeKeys = {QKeySequence(Qt::CTRL | Qt::Key_W),
                                   QKeySequence(Qt::CTRL | Qt::Key_Q)};
  for (QKeySequence::StandardKey standard : {QKeySequence::Close, QKeySequence::Quit}) {
    for (const QKeySequence& key : QKeySequence::keyBindings(standard)) {
      if (!closeKeys.contains(key)) closeKeys << key;
    }
  }
  QAction* close = addKeys("Close", closeKeys, [this] { main_->close(); });

  menu_ = new QMenu(main_);
  menu_->setObjectName("lumascope.menu");
  const std::vector<std::vector<QAction*>> groups = {
      {byName(viewer::kActionPrevious), byName(viewer::kActionNext)},
      {byName(viewer::kActionZoomIn), byName(viewer::kActionZoomOut),
       byName(viewer::kActionOriginal), byName(viewer::kActionFit)},
      {rotateLeft, rotateRight, mirror},
      {byName(viewer::kActionFullscreen)},
      {close},
  };
  for (const std::vector<QAction*>& group : groups) {
    if (!menu_->isEmpty()) menu_->addSeparator();
    for (QAction* a : group) {
      a->setShortcutVisibleInContextMenu(true);
      menu_->addAction(a);
    }
  }
  view_->onMenu = [this](QPoint at) { menu_->popup(at); };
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
  turns_.clear();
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
  // The window's own parts go with it; nothing of them is told about its last changes.
  main_->onStateChange = nullptr;
  delete main_;
  main_ = nullptr;
  view_ = nullptr;
  scene_ = nullptr;
  status_ = nullptr;
  previous_ = nullptr;
  next_ = nullptr;
  timer_ = nullptr;
  controls_ = nullptr;
  size_ = nullptr;
  message_ = nullptr;
  busy_ = nullptr;
  hint_ = nullptr;
  busyTimer_ = nullptr;
  hintTimer_ = nullptr;
  pointerTimer_ = nullptr;
  menu_ = nullptr;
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
  // Turns last for the session; what the view says goes with it.
  turns_.clear();
  reportedIndex_ = -1;
  busyTimer_->stop();
  hintTimer_->stop();
  message_->hide();
  busy_->hide();
  hint_->hide();
  // No picture is coming until the host opens another action.
  picture::ReleaseSparePixels();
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
  // Another picture may be turned otherwise, and so need the view's sides the other way round.
  if (s.Index != reportedIndex_) reportViewSize();

  if (main_->isFullScreen() != s.Fullscreen) {
    // Without a window manager (a kiosk session, a bare X server) nobody else gives the window
    // the screen, or its place back.
    if (s.Fullscreen) {
      restoreMaximized_ = main_->isMaximized();
      normalGeometry_ = main_->geometry();
      main_->showFullScreen();
      // On the native window: the widget's own setGeometry would end its full-screen state.
      QWindow* native = main_->windowHandle();
      if (QScreen* screen = main_->screen(); native && screen) {
        native->setGeometry(screen->geometry());
      }
    } else if (restoreMaximized_) {
      main_->showMaximized();
    } else {
      main_->showNormal();
      if (normalGeometry_.isValid()) main_->setGeometry(normalGeometry_);
    }
  }

  // A picture of the same Generation may be a larger version of the one shown: it is shown in
  // the same place.
  if (!s.Image) {
    scene_->clear();
    imageGeneration_ = 0;
    shown_.reset();
  } else if (s.Generation != imageGeneration_ || !showing(s.Image)) {
    if (!showPicture(s.Image, s.Index)) {
      // The rest of the display stays as it was; the next attempt comes with the next change
      // of Revision.
      status_->setText(kUnableToDisplay);
      size_->clear();
      showMessage(s, kUnableToDisplay);
      noteBusy(s);
      return;
    }
    imageGeneration_ = s.Generation;
    shown_ = s.Image;
  }
  showMessage(s, s.Image || s.Loading ? std::string_view() : s.Err.text());
  noteBusy(s);

  arrange(s);

  // A second look: fit may have just reported a new scale.
  writeStatus(controller_->Snapshot());
}

void Window::arrange(const viewer::Snapshot& s) {
  if (s.Fit) {
    fit();
    return;
  }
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

// The status line, the title and the size beside the status line, from a snapshot taken after
// the scale was reported.
void Window::writeStatus(const viewer::Snapshot& t) {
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
  std::string title = t.Name;
  title += kDash;
  title += kTitle;
  main_->setWindowTitle(fromUtf8(title));
  if (t.Image) {
    size_->setText(fromUtf8(sizeText(*t.Image)));
  } else {
    size_->clear();
  }
}

// The scale on screen changes with every refit, and the status line tells it at once: a zoom
// figure that waits for the next change of Revision would be a wrong one meanwhile. Only a
// picture on show has its scale told; a display that failed keeps its message.
void Window::refit() {
  fit();
  if (!controller_) return;
  const viewer::Snapshot t = controller_->Snapshot();
  if (t.Count > 0 && t.Fit && t.Image && showing(t.Image)) writeStatus(t);
}

void Window::showMessage(const viewer::Snapshot& s, std::string_view error) {
  if (error.empty()) {
    message_->hide();
    return;
  }
  std::string text = s.Name;
  text += '\n';
  text += error;
  message_->setText(fromUtf8(text));
  placeOverlays();
  message_->show();
  message_->raise();
}

void Window::noteBusy(const viewer::Snapshot& s) {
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

void Window::showHint(const char* text) {
  hint_->setText(text);
  hint_->adjustSize();
  placeOverlays();
  hint_->show();
  hint_->raise();
  hintTimer_->start();
}

// The message in the middle of the view, wrapped within most of its width; the busy mark in the
// middle; the hint at the bottom.
void Window::placeOverlays() {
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
    message_->setGeometry(
        QRect(0, 0, width, height).translated(port.center() - QPoint(width / 2, height / 2)));
  }
  busy_->adjustSize();
  busy_->move(port.center() - QPoint(busy_->width() / 2, busy_->height() / 2));
  hint_->move(port.center().x() - hint_->width() / 2,
              port.bottom() - kHintMargin - hint_->height());
}

void Window::step(int direction) {
  if (!controller_) return;
  const viewer::Snapshot s = controller_->Snapshot();
  if (s.Count == 0) return;
  if (direction > 0 && s.Index + 1 >= s.Count) return showHint(kLastPicture);
  if (direction < 0 && s.Index <= 0) return showHint(kFirstPicture);
  dispatch(direction > 0 ? viewer::kActionNext : viewer::kActionPrevious);
}

// A picture larger than the view is read page by page, down first, as a document is.
void Window::stepOrScroll(int direction) {
  const auto page =
      direction > 0 ? QAbstractSlider::SliderPageStepAdd : QAbstractSlider::SliderPageStepSub;
  for (QScrollBar* bar : {view_->verticalScrollBar(), view_->horizontalScrollBar()}) {
    if (bar->maximum() > bar->minimum()) {
      bar->triggerAction(page);
      return;
    }
  }
  step(direction);
}

Window::turn Window::turnOf(std::int64_t index) const {
  const auto it = turns_.find(index);
  return it == turns_.end() ? turn{} : it->second;
}

// Turning to the right after a mirror is turning to the left before it.
void Window::turnView(int quarters, bool mirror) {
  if (!controller_) return;
  const viewer::Snapshot s = controller_->Snapshot();
  if (s.Count == 0) return;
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
  const bool onShow = s.Image && showing(s.Image);
  if (onShow) placeItem(s);
  reportViewSize();
  arrange(s);
  if (onShow) writeStatus(controller_->Snapshot());
}

void Window::placeItem(const viewer::Snapshot& s) {
  const QList<QGraphicsItem*> items = scene_->items();
  if (items.size() != 1 || !s.Image) return;
  const turn t = turnOf(s.Index);
  const QSizeF full = fullSize(*s.Image);
  items.front()->setTransform(placement(full, t.quarters, t.mirrored));
  scene_->setSceneRect(QRectF(QPointF(0, 0), turnedSize(full, t.quarters)));
}

// Full screen shows the picture alone: no toolbar, no status bar, no frame, on black, and the
// pointer out of the way once it rests. Whatever brought the window into full screen or out of
// it, the chrome follows.
void Window::immerse(bool on) {
  if (on == immersed_ || !main_) return;
  immersed_ = on;
  QStatusBar* bar = main_->statusBar();
  if (on) {
    controlsHidden_ = controls_->isHidden();
    statusBarHidden_ = bar->isHidden();
    frameShape_ = view_->frameShape();
    controls_->hide();
    bar->hide();
    view_->setFrameShape(QFrame::NoFrame);
    view_->setBackgroundBrush(QColor(0, 0, 0));
    pointerTimer_->start();
    return;
  }
  controls_->setHidden(controlsHidden_);
  bar->setHidden(statusBarHidden_);
  view_->setFrameShape(static_cast<QFrame::Shape>(frameShape_));
  view_->setBackgroundBrush(QBrush());
  pointerTimer_->stop();
  if (pointerHidden_) {
    pointerHidden_ = false;
    view_->viewport()->setCursor(static_cast<Qt::CursorShape>(pointerShape_));
  }
}

void Window::pointerMoved() {
  if (!immersed_) return;
  if (pointerHidden_) {
    pointerHidden_ = false;
    view_->viewport()->setCursor(static_cast<Qt::CursorShape>(pointerShape_));
  }
  pointerTimer_->start();
}

// The scene is in full-picture pixels: a reduction is drawn over the place of the full picture,
// so zoom, fit and the status line mean the same for both.
// A turned picture is turned by its item's transform: the scene holds it as shown.
bool Window::showPicture(const picture::PicturePtr& picture, std::int64_t index) {
  scene_->clear();
  const QSizeF full = fullSize(*picture);
  std::unique_ptr<PictureItem> item = PictureItem::New(picture, full);
  if (!item) return false;
  const turn t = turnOf(index);
  item->setTransform(placement(full, t.quarters, t.mirrored));
  // An animation plays for as long as its item is in the scene: until another picture replaces
  // it or the window closes.
  item->Play(main_);
  scene_->addItem(item.release());
  scene_->setSceneRect(QRectF(QPointF(0, 0), turnedSize(full, t.quarters)));
  return true;
}

void Window::fit() {
  if (fitting_ || !controller_) return;
  const viewer::Snapshot s = controller_->Snapshot();
  if (!s.Fit || !s.Image) return;
  flagGuard guard(fitting_);
  const QSizeF shown = turnedSize(fullSize(*s.Image), turnOf(s.Index).quarters);
  view_->fitInView(QRectF(QPointF(0, 0), shown), Qt::KeepAspectRatio);
  // Reported in picture pixels per device pixel, as the zoom counts.
  controller_->SetFittedZoom(deviceScale());
}

bool Window::showing(const picture::PicturePtr& picture) const {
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
  // A picture turned a quarter fits the view with its sides exchanged.
  const viewer::Snapshot s = controller_->Snapshot();
  reportedIndex_ = s.Index;
  const bool across = s.Count > 0 && turnOf(s.Index).quarters % 2 != 0;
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
  picture::PixelSize need{static_cast<std::int64_t>(std::ceil(view.width() * ratio)),
                          static_cast<std::int64_t>(std::ceil(view.height() * ratio))};
  if (across) std::swap(need.Width, need.Height);
  controller_->SetViewSize(need);
}

}  // namespace qtui
