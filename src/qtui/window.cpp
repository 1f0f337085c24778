#include "qtui/window.h"

#include <QAction>
#include <QBackingStore>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QScreen>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <QToolBar>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>

#include "qtui/actions.h"
#include "qtui/clipboard.h"
#include "qtui/details_panel.h"
#include "qtui/full_screen.h"
#include "qtui/habits.h"
#include "qtui/main_window.h"
#include "qtui/names.h"
#include "qtui/overlays.h"
#include "qtui/picture_view.h"
#include "qtui/player.h"
#include "viewer/reference.h"

namespace qtui {

namespace {

constexpr const char* kDash = " \u2014 ";
constexpr const char* kUnableToDisplay = "Unable to allocate picture display";
constexpr const char* kFirstPicture = "First picture";
constexpr const char* kLastPicture = "Last picture";
// How long a first window with nothing remembered waits for its picture's size before it shows
// at the largest size it may take: a host that is slow to send the header still gets a window.
constexpr qint64 kShapeWaitMs = 300;

// Said in the view as a slideshow starts and stops.
constexpr char kSlideshowStarted[] = "Slideshow \u2014 Esc or an arrow key stops it";
constexpr char kSlideshowStopped[] = "Slideshow stopped";
constexpr char kNoSlideshow[] = "A slideshow needs more than one picture";
// How soon a slideshow looks again whether an animation has been shown through.
constexpr int kSlideRecheckMs = 100;

// Said in the view after Ctrl+C.
constexpr char kCopied[] = "Picture copied";
constexpr char kCouldNotCopy[] = "Could not copy the picture";
constexpr char kNothingToCopy[] = "No picture to copy";

// Said before the error of a picture shown with the part its decoder could give.
constexpr const char* kShownInPart = "Damaged picture, shown in part: ";

QString fromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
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
  const picture::PixelSize full = p.Full();
  std::string text = std::to_string(full.Width);
  text += " \u00d7 ";
  text += std::to_string(full.Height);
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

}  // namespace

Window::Window(viewer::Prefetch prefetch)
    : copier_(std::make_unique<Copier>()), prefetch_(prefetch) {}

Window::~Window() {
  Delete();
}

std::unique_ptr<Window> Window::New(viewer::Prefetch prefetch) {
  std::unique_ptr<Window> w(new Window(prefetch));
  Window* self = w.get();
  w->main_ = std::make_unique<MainWindow>([self](std::uint64_t generation) {
    if (!self->controller_) return false;
    const viewer::Snapshot s = self->controller_->Snapshot();
    return s.Loading && s.Generation == generation;
  });
  MainWindow* main = w->main_.get();
  QObject::connect(main, &MainWindow::Requested, main,
                   [self](Command command) { self->perform(command); });
  QObject::connect(main, &MainWindow::Refitted, main, [self] { self->tellScale(); });
  QObject::connect(main, &MainWindow::FullScreenChanged, main,
                   [self](bool on) { self->followFullScreen(on); });
  // The user ends the session by closing the window, which leaves it where it is to come back.
  QObject::connect(main, &MainWindow::Closing, main, [self] {
    RememberPlace(self->main_.get());
    self->stop();
  });
  QObject::connect(main->RefreshTimer(), &QTimer::timeout, main, [self] { self->refresh(); });
  // A load's end is looked at at once, not at the next refresh; only in a session, whose
  // refresh runs.
  w->served_ = base::WakePipe::New();
  if (w->served_->ReadEnd() >= 0) {
    auto* served = new QSocketNotifier(w->served_->ReadEnd(), QSocketNotifier::Read, main);
    QObject::connect(served, &QSocketNotifier::activated, main, [self] {
      self->served_->Drain();
      if (self->main_->RefreshTimer()->isActive()) self->refresh();
    });
  }
  // The Window's own, not the main window's, whose one timer is the refresh.
  w->slide_ = std::make_unique<QTimer>();
  w->slide_->setSingleShot(true);
  QObject::connect(w->slide_.get(), &QTimer::timeout, main, [self] { self->slideOn(); });
  if (!RestorePlace(main)) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen) main->setGeometry(FirstPlace({}, {}, screen->availableGeometry()));
    w->shapePending_ = screen != nullptr;
  }
  return w;
}

void Window::Prepare() {
  // Once shown, the window has paid for all of this, and its backing store belongs to Qt's
  // repainting.
  if (!main_ || shown_ || main_->isVisible()) return;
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
  return main_.get();
}

base::Error Window::Open(const pluginhost::ViewerReference& ref, viewer::Loader loader) {
  if (base::Error err = viewer::ValidateReference(ref)) return err;
  if (!loader) return viewer::kLoaderUnavailable;
  // A session still open ends here, before anything of it is touched.
  finishSession();
  main_->RefreshTimer()->stop();
  reference_ = ref;
  if (!controller_) {
    // The load task may outlive the window: it shares the pipe, never the window.
    controller_ = viewer::Controller::NewController(loader, prefetch_,
                                                    [served = served_] { served->Wake(); });
    main_->View()->SetController(controller_.get());
  }
  revision_ = 0;
  main_->View()->StartSession();
  if (base::Error err = controller_->OpenWithLoader(ref, std::move(loader))) return err;
  sessionDone_ = std::make_shared<base::OneShot>();
  main_->RefreshTimer()->start();
  if (shapePending_) {
    shapeClock_.start();
    refresh();
    return {};
  }
  showWindow();
  refresh();
  return {};
}

// Full screen entered or left by the window manager's own means: the session takes it as the
// user's, so that the next F11 enters (or leaves) rather than repeating what is so already. The
// window's own requests change its state to the session's, and pass here unchanged.
void Window::followFullScreen(bool on) {
  if (!controller_) return;
  const viewer::Snapshot s = controller_->Snapshot();
  if (s.Count == 0 || s.Fullscreen == on) return;
  dispatch(on ? viewer::kActionFullscreen : viewer::kActionEscape);
}

void Window::showWindow() {
  shown_ = true;
  // A window the user left maximised, in this session or one before, opens so again.
  if (main_->isMaximized() && !main_->isFullScreen()) {
    main_->showMaximized();
  } else {
    main_->showNormal();
  }
  main_->raise();
  main_->activateWindow();
  main_->View()->setFocus(Qt::OtherFocusReason);
}

void Window::shapeAndShow(const viewer::Snapshot& s) {
  const picture::PixelSize size = s.Image ? s.Image->Full() : s.Probed;
  const bool known = size.Width > 0 && size.Height > 0;
  if (!known && s.Loading && shapeClock_.elapsed() < kShapeWaitMs) return;
  shapePending_ = false;
  if (const QScreen* screen = main_->screen(); known && screen) {
    if (QLayout* layout = main_->layout()) layout->activate();
    const QSize chrome = main_->size() - main_->View()->maximumViewportSize();
    const qreal ratio = main_->devicePixelRatioF();
    const QSize picture(static_cast<int>(std::ceil(static_cast<double>(size.Width) / ratio)),
                        static_cast<int>(std::ceil(static_cast<double>(size.Height) / ratio)));
    // The toolbar whole, not cut short behind its overflow button.
    const auto* controls = main_->findChild<QToolBar*>(kControlsName);
    const QSize least(controls ? controls->sizeHint().width() : 0, 0);
    main_->setGeometry(FirstPlace(picture, chrome, screen->availableGeometry(), least));
  }
  showWindow();
}

base::SignalView Window::SessionDone() const {
  if (!sessionDone_) return {};
  return base::SignalView(sessionDone_);
}

void Window::Delete() {
  if (!main_) return;
  // The host ends the plug-in with the window open: the place the user gave it is kept as on a
  // close.
  if (main_->isVisible()) RememberPlace(main_.get());
  // A copy still under way would tell overlays that go now.
  copier_->Drop();
  stop();
  if (controller_) controller_->Close();
  // The window's own parts go with it; none of them tells the session about its last changes.
  main_->blockSignals(true);
  main_.reset();
}

void Window::stop() {
  main_->RefreshTimer()->stop();
  stopSlideshow();
  // The load is cancelled before the signal fires: the waiting open handler hands the
  // protocol stream back to the session loop only once no load will touch it again.
  if (controller_) {
    controller_->Clear();
    reference_ = {};
  }
  finishSession();
  // What the view shows and says goes with the session.
  main_->View()->EndSession();
  main_->Overlays()->Clear();
  // No picture is coming until the host opens another action.
  picture::ReleaseSparePixels();
}

void Window::finishSession() {
  if (!sessionDone_) return;
  sessionDone_->Fire();
  sessionDone_.reset();
}

void Window::perform(Command command) {
  switch (command) {
    // The user's own steps, and Esc, end a slideshow.
    case Command::Previous:
    case Command::Next:
    case Command::First:
    case Command::Last:
    case Command::ForwardOrScroll:
    case Command::BackOrScroll:
    case Command::StepForward:
    case Command::StepBack:
    case Command::LeaveFullscreen:
      stopSlideshow();
      break;
    default:
      break;
  }
  switch (command) {
    case Command::Previous:
      return dispatch(viewer::kActionPrevious);
    case Command::Next:
      return dispatch(viewer::kActionNext);
    case Command::ZoomIn:
      return dispatch(viewer::kActionZoomIn);
    case Command::ZoomOut:
      return dispatch(viewer::kActionZoomOut);
    case Command::Original:
      return dispatch(viewer::kActionOriginal);
    case Command::Fit:
      return dispatch(viewer::kActionFit);
    case Command::Fullscreen:
      return dispatch(viewer::kActionFullscreen);
    case Command::LeaveFullscreen:
      return dispatch(viewer::kActionEscape);
    case Command::First:
      return dispatch(viewer::kActionFirst);
    case Command::Last:
      return dispatch(viewer::kActionLast);
    case Command::RotateLeft:
      return turn(-1, false);
    case Command::RotateRight:
      return turn(1, false);
    case Command::Mirror:
      return turn(0, true);
    case Command::Close:
      main_->close();
      return;
    case Command::ForwardOrScroll:
      return stepOrScroll(1);
    case Command::BackOrScroll:
      return stepOrScroll(-1);
    case Command::StepForward:
      return step(1);
    case Command::StepBack:
      return step(-1);
    case Command::Copy:
      return copy();
    case Command::Slideshow:
      return toggleSlideshow();
    case Command::Pause:
      return holdAnimation();
    case Command::FrameBack:
      return stepFrame(-1);
    case Command::FrameForward:
      return stepFrame(1);
    case Command::Details:
      // A switch the main window keeps (its action is checkable).
    case Command::Count:
      return;
  }
}

void Window::dispatch(std::string_view action) {
  if (!controller_) return;
  controller_->Dispatch(action);
  refresh();
}

void Window::refresh() {
  if (!controller_) return;
  const viewer::Snapshot s = controller_->Snapshot();
  if (shapePending_) shapeAndShow(s);
  if (sliding_) timeSlide(s);
  // A frame stepped forward comes when the animation has composed it.
  if (const Player* player = main_->View()->Animation(); player && player->Held()) {
    writeStatus(s);
  }
  if (s.Revision == revision_) return;
  revision_ = s.Revision;
  main_->Details()->Show(s.Name, s.Image, s.Generation);

  main_->Action(Command::Previous)->setEnabled(s.Index > 0);
  main_->Action(Command::Next)->setEnabled(s.Index + 1 < s.Count);
  PictureView* view = main_->View();
  view->FollowIndex(s.Index);
  main_->FullScreen()->Follow(s.Fullscreen);

  ViewOverlays* overlays = main_->Overlays();
  if (!view->Show(s)) {
    // The rest of the display stays as it was; the next attempt comes with the next change
    // of Revision.
    main_->Status()->setText(kUnableToDisplay);
    main_->PictureSize()->clear();
    overlays->ShowMessage(s, kUnableToDisplay);
    overlays->NoteBusy(s);
    return;
  }
  if (s.Image && s.Err) {
    overlays->ShowMessage(s, kShownInPart + std::string(s.Err.text()), MessagePlace::Bottom);
  } else {
    overlays->ShowMessage(s, s.Image || s.Loading ? std::string_view() : s.Err.text());
  }
  overlays->NoteBusy(s);

  view->Arrange(s);

  // A second look: fit may have just reported a new scale.
  writeStatus(controller_->Snapshot());
}

// From a snapshot taken after the scale was reported. The line tells a scale only for a picture
// on screen: while one loads, or after it failed, the zoom figure would describe nothing shown.
void Window::writeStatus(const viewer::Snapshot& t) {
  std::string line = std::to_string(t.Index + 1) + " / " + std::to_string(t.Count) + kDash + t.Name;
  if (t.Image && main_->View()->Showing(t.Image)) {
    line += kDash;
    line += percent(t.Zoom);
    line += " %";
    if (const Player* player = main_->View()->Animation(); player && player->Held()) {
      line += kDash;
      line += "frame " + std::to_string(player->Frame());
      if (player->Frames() > 0) line += " / " + std::to_string(player->Frames());
    }
  }
  if (t.Loading) {
    line += kDash;
    line += kLoadingMark;
  } else if (t.Err) {
    line += kDash;
    line += t.Err.text();
  }
  main_->Status()->setText(fromUtf8(line));
  std::string title = t.Name;
  title += kDash;
  title += kWindowTitle;
  main_->setWindowTitle(fromUtf8(title));
  if (t.Image) {
    main_->PictureSize()->setText(fromUtf8(sizeText(*t.Image)));
  } else {
    main_->PictureSize()->clear();
  }
}

// The scale on screen changes with every refit, and the status line tells it at once: a zoom
// figure that waits for the next change of Revision would be a wrong one meanwhile. Only a
// picture on show has its scale told; a display that failed keeps its message.
void Window::tellScale() {
  if (!controller_) return;
  const viewer::Snapshot t = controller_->Snapshot();
  if (t.Count > 0 && t.Fit && t.Image && main_->View()->Showing(t.Image)) writeStatus(t);
}

void Window::step(int direction) {
  if (!controller_) return;
  const viewer::Snapshot s = controller_->Snapshot();
  if (s.Count == 0) return;
  if (direction > 0 && s.Index + 1 >= s.Count) return main_->Overlays()->ShowHint(kLastPicture);
  if (direction < 0 && s.Index <= 0) return main_->Overlays()->ShowHint(kFirstPicture);
  dispatch(direction > 0 ? viewer::kActionNext : viewer::kActionPrevious);
}

// A picture larger than the view is read page by page, as a document is.
void Window::stepOrScroll(int direction) {
  if (!main_->View()->ScrollPage(direction)) step(direction);
}

void Window::copy() {
  if (!controller_) return;
  const viewer::Snapshot s = controller_->Snapshot();
  ViewOverlays* overlays = main_->Overlays();
  if (!s.Image) return overlays->ShowHint(kNothingToCopy);
  const auto [quarters, mirrored] = main_->View()->TurnOfCurrent();
  copier_->Start(s.Image, quarters, mirrored,
                 [overlays](bool copied) { overlays->ShowHint(copied ? kCopied : kCouldNotCopy); });
}

void Window::holdAnimation() {
  Player* player = main_->View()->Animation();
  if (!player || !controller_) return;
  player->Hold(!player->Held());
  writeStatus(controller_->Snapshot());
}

void Window::stepFrame(int direction) {
  Player* player = main_->View()->Animation();
  if (!player || !player->Held() || !controller_) return;
  player->Step(direction);
  writeStatus(controller_->Snapshot());
}

void Window::toggleSlideshow() {
  if (sliding_) {
    stopSlideshow();
    return main_->Overlays()->ShowHint(kSlideshowStopped);
  }
  if (!controller_) return;
  const viewer::Snapshot s = controller_->Snapshot();
  if (s.Count < 2) return main_->Overlays()->ShowHint(kNoSlideshow);
  sliding_ = true;
  slideTimed_ = 0;
  main_->SlideshowRunning(true);
  if (SlideshowInFullScreen() && !s.Fullscreen) dispatch(viewer::kActionFullscreen);
  main_->Overlays()->ShowHint(kSlideshowStarted);
  timeSlide(controller_->Snapshot());
}

void Window::stopSlideshow() {
  sliding_ = false;
  slide_->stop();
  main_->SlideshowRunning(false);
}

// Each picture is timed once it is on show, so a slow one gets its whole interval too; one that
// failed is timed from its message.
void Window::timeSlide(const viewer::Snapshot& s) {
  if (s.Generation == slideTimed_ || s.Loading) return;
  if (s.Image && !main_->View()->Showing(s.Image)) return;
  slideTimed_ = s.Generation;
  slide_->start(SlideshowSeconds() * 1000);
}

void Window::slideOn() {
  if (!sliding_ || !controller_) return;
  // An animation is shown through once before the show moves on.
  if (main_->View()->PlayingFirstPass()) return slide_->start(kSlideRecheckMs);
  const viewer::Snapshot s = controller_->Snapshot();
  dispatch(s.Index + 1 < s.Count ? viewer::kActionNext : viewer::kActionFirst);
}

void Window::turn(int quarters, bool mirror) {
  if (main_->View()->Turn(quarters, mirror)) writeStatus(controller_->Snapshot());
}

}  // namespace qtui
