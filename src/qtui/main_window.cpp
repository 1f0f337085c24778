#include "qtui/main_window.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>

#include <utility>

#include "qtui/full_screen.h"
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
      refresh_(new QTimer(this)) {
  setObjectName(kWindowName);
  setWindowTitle(kWindowTitle);
  resize(960, 720);
  setCentralWidget(view_);
  controls_->setObjectName(kControlsName);
  addToolBar(Qt::TopToolBarArea, controls_);
  statusBar()->addWidget(status_, 0);
  statusBar()->addPermanentWidget(size_);
  menu_->setObjectName(kMenuName);
  refresh_->setInterval(kRefreshMs);

  QObject::connect(view_, &PictureView::Requested, this, &MainWindow::Requested);
  QObject::connect(view_, &PictureView::Refitted, this, &MainWindow::Refitted);
  QObject::connect(view_, &PictureView::Resized, overlays_, &ViewOverlays::Place);
  QObject::connect(view_, &PictureView::PointerMoved, fullScreen_, &FullScreenMode::PointerMoved);
  QObject::connect(view_, &PictureView::MenuRequested, menu_,
                   [this](QPoint at) { menu_->popup(at); });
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
  if (event->type() == QEvent::WindowStateChange) fullScreen_->Immerse(isFullScreen());
}

}  // namespace qtui
