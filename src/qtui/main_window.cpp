#include "qtui/main_window.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>

#include <utility>

#include "qtui/details_panel.h"
#include "qtui/full_screen.h"
#include "qtui/habits.h"
#include "qtui/names.h"
#include "qtui/overlays.h"
#include "qtui/picture_view.h"

namespace qtui {

namespace {

constexpr int kRefreshMs = 20;

}  // namespace

MainWindow::MainWindow(std::function<bool(std::uint64_t)> stillLoading)
    : view_(new PictureView(this)),
      overlays_(new ViewOverlays(view_, std::move(stillLoading))),
      controls_(new QToolBar("Picture controls", this)),
      fullScreen_(new FullScreenMode(this, controls_, view_)),
      status_(statusLabel(kStatusName, "Picture position, zoom and loading status")),
      size_(statusLabel(kSizeName, "Picture size in pixels and bytes")),
      menu_(new QMenu(this)),
      actions_(BuildActions(this, controls_, menu_,
                            [this](Command command) { Q_EMIT Requested(command); })),
      details_(new DetailsPanel(this)),
      refresh_(new QTimer(this)) {
  setObjectName(kWindowName);
  setWindowTitle(kWindowTitle);
  resize(960, 720);
  setCentralWidget(view_);
  controls_->setObjectName(kControlsName);
  addToolBar(Qt::TopToolBarArea, controls_);
  statusBar()->addWidget(status_, 0);
  statusBar()->addPermanentWidget(size_);
  controls_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  // Small icons beside the texts keep the toolbar about as slim as the texts alone, leaving the
  // room to the picture.
  controls_->setIconSize(QSize(16, 16));
  menu_->setObjectName(kMenuName);
  addSlideshowSettings();
  addEnlargeSwitch();
  addDetailsPanel();
  refresh_->setInterval(kRefreshMs);

  QObject::connect(view_, &PictureView::Requested, this, &MainWindow::Requested);
  QObject::connect(view_, &PictureView::Refitted, this, &MainWindow::Refitted);
  QObject::connect(view_, &PictureView::Resized, overlays_, &ViewOverlays::Place);
  QObject::connect(view_, &PictureView::PointerMoved, fullScreen_, &FullScreenMode::PointerMoved);
  QObject::connect(view_, &PictureView::MenuRequested, menu_,
                   [this](QPoint at) { menu_->popup(at); });
}

// After the actions of the table: how long a slideshow shows each picture, and whether it runs
// in full screen. Settings, not commands: no keys.
void MainWindow::addSlideshowSettings() {
  menu_->addSeparator();
  QMenu* interval = menu_->addMenu("Slideshow interval");
  interval->menuAction()->setObjectName(kSlideshowIntervalMenu);
  auto* choices = new QActionGroup(interval);
  const int chosen = SlideshowSeconds();
  for (int seconds : {1, 2, 3, 4, 5, 8, 10, 15, 20, 30, 45, 60}) {
    QAction* a = interval->addAction(QString("%1 s").arg(seconds));
    a->setCheckable(true);
    a->setChecked(seconds == chosen);
    a->setData(seconds);
    choices->addAction(a);
    QObject::connect(a, &QAction::triggered, this, [seconds] { SetSlideshowSeconds(seconds); });
  }
  auto* full = new QAction("Slideshow in full screen", this);
  full->setObjectName(kSlideshowFullScreenAction);
  full->setCheckable(true);
  full->setChecked(SlideshowInFullScreen());
  QObject::connect(full, &QAction::toggled, this, [](bool on) { SetSlideshowInFullScreen(on); });
  menu_->addAction(full);
}

// At the end of the context menu, after the actions of the table: a setting, not a command.
void MainWindow::addEnlargeSwitch() {
  auto* enlarge = new QAction("Enlarge small pictures", this);
  enlarge->setObjectName(kEnlargeAction);
  enlarge->setCheckable(true);
  const bool on = EnlargesSmallPictures();
  enlarge->setChecked(on);
  view_->EnlargeSmallPictures(on);
  QObject::connect(enlarge, &QAction::toggled, this, [this](bool checked) {
    SetEnlargesSmallPictures(checked);
    view_->EnlargeSmallPictures(checked);
  });
  menu_->addAction(enlarge);
}

// At the view's right; its action is a switch, and the choice is kept across sessions. Only the
// user's own use of the action (triggered) is a choice: the check mark also changes as the
// picture alone hides the panel and gives it back, which is not.
void MainWindow::addDetailsPanel() {
  addDockWidget(Qt::RightDockWidgetArea, details_);
  QAction* toggle = Action(Command::Details);
  toggle->setCheckable(true);
  detailsWanted_ = DetailsShown();
  showDetails(detailsWanted_);
  QObject::connect(toggle, &QAction::triggered, this, [this](bool on) {
    detailsWanted_ = on;
    SetDetailsShown(on);
    details_->setVisible(on);
  });
}

void MainWindow::SlideshowRunning(bool on) {
  slideshowOn_ = on;
  showPictureAlone(fullScreenOn_ || slideshowOn_);
}

// Only the way in and the way out change the panel: a slideshow started in full screen, or full
// screen entered during a slideshow, leaves it as the user set it since the picture went alone.
void MainWindow::showPictureAlone(bool alone) {
  if (alone == pictureAlone_) return;
  pictureAlone_ = alone;
  showDetails(!alone && detailsWanted_);
}

void MainWindow::showDetails(bool on) {
  details_->setVisible(on);
  Action(Command::Details)->setChecked(on);
}

QLabel* MainWindow::statusLabel(const char* name, const char* spoken) {
  auto* label = new QLabel(this);
  label->setTextFormat(Qt::PlainText);
  label->setObjectName(name);
  label->setAccessibleName(spoken);
  return label;
}

QAction* MainWindow::Action(Command command) const {
  return actions_[static_cast<std::size_t>(command)];
}

void MainWindow::closeEvent(QCloseEvent* event) {
  Q_EMIT Closing();
  QMainWindow::closeEvent(event);
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange) {
    fullScreen_->Immerse(isFullScreen());
    fullScreenOn_ = isFullScreen();
    showPictureAlone(fullScreenOn_ || slideshowOn_);
    Q_EMIT FullScreenChanged(isFullScreen());
  }
}

}  // namespace qtui
