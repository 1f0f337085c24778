#include "support/window_fixture.h"

#include <QAction>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QLabel>
#include <QMainWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <utility>

#include "qtui/habits.h"
#include "qtui/names.h"

namespace qtuitest {

QtEnvironment::QtEnvironment(const char* program, const char* scaleFactor)
    : program_(program), scaleFactor_(scaleFactor) {
  argv_[0] = program_.data();
}

void QtEnvironment::SetUp() {
  if (scaleFactor_) qputenv("QT_SCALE_FACTOR", scaleFactor_);
  // The offscreen platform's notes about unsupported window operations are noise here.
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  // What a window remembers goes to a settings folder of this program's own, never the user's
  // nor that of a test program running beside it; set before the first QSettings, which fixes
  // the path for the program.
  settings_ = std::make_unique<QTemporaryDir>();
  qputenv("XDG_CONFIG_HOME", settings_->path().toUtf8());
  // The offscreen screen is as large as a common desktop's (its own default is 800 × 600), so
  // that a 960 × 720 window fits on it as on a desktop.
  if (qgetenv("QT_QPA_PLATFORM") == "offscreen") {
    const QString screens = settings_->filePath("screens.json");
    QFile file(screens);
    if (file.open(QIODevice::WriteOnly)) {
      file.write(R"({"screens": [{"name": "desktop", "x": 0, "y": 0, "width": 1280,)"
                 R"( "height": 1024, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
      file.close();
      qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screens).toUtf8());
    }
  }
  app_ = std::make_unique<QApplication>(argc_, argv_);
}

void QtEnvironment::TearDown() {
  app_.reset();
  settings_.reset();
}

void ForgetHabits() {
  QSettings(qtui::kSettingsOrganisation, qtui::kSettingsApplication).clear();
}

void RememberPlace(const QRect& place) {
  QWidget left;
  left.setGeometry(place);
  qtui::RememberPlace(&left);
}

bool WaitUntil(const std::function<bool()>& condition, int ms) {
  QDeadlineTimer deadline(ms);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

pluginhost::ViewerReference Selection(std::vector<std::string> names) {
  auto handle = std::make_shared<pluginhost::ContentHandle>();
  handle->Token = std::string(64, 'a');
  handle->SchemaVersion = 1;
  handle->EntryCount = static_cast<std::int64_t>(names.size());
  handle->MaxChunkBytes = 65536;
  handle->MaxTotalBytes = 1 << 20;
  handle->MaxReadRequests = 64;
  handle->MaxSessionTotalBytes = 1 << 20;
  handle->MaxSessionReadRequests = 64;
  pluginhost::ViewerReference ref;
  ref.Names = std::move(names);
  ref.Content = std::move(handle);
  return ref;
}

viewer::Loader Returning(picture::PicturePtr picture) {
  return [picture](const base::CancelContext&, const pluginhost::ViewerReference&, std::int64_t,
                   const viewer::LoadNeed&) {
    return viewer::LoadResult{picture, {}};
  };
}

// A window opens where a session before left it; a first run's window, which waits for its
// first picture to take its shape, has tests of its own.
void WindowFixture::SetUp() {
  ForgetHabits();
  RememberPlace(QRect(0, 0, 960, 720));
  window = qtui::Window::New();
}

// Pending deferred deletes and posted events of this window go before the next test.
void WindowFixture::TearDown() {
  window.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QMainWindow* WindowFixture::main() {
  return window->Main();
}

QGraphicsView* WindowFixture::view() {
  return main()->findChild<QGraphicsView*>(qtui::kViewName);
}

QGraphicsScene* WindowFixture::scene() {
  return view()->scene();
}

QLabel* WindowFixture::status() {
  return main()->findChild<QLabel*>(qtui::kStatusName);
}

QAction* WindowFixture::action(const char* name) {
  return main()->findChild<QAction*>(name);
}

QGraphicsPixmapItem* WindowFixture::pixmapItem() {
  QList<QGraphicsItem*> items = scene()->items();
  return items.size() == 1 ? qgraphicsitem_cast<QGraphicsPixmapItem*>(items.front()) : nullptr;
}

void WindowFixture::openShown(std::vector<std::string> names, viewer::Loader loader) {
  ASSERT_FALSE(window->Open(Selection(std::move(names)), std::move(loader)));
  ASSERT_TRUE(WaitUntil([&] { return pixmapItem() != nullptr; }));
}

void WindowFixture::openShown(std::vector<std::string> names, picture::PicturePtr picture) {
  openShown(std::move(names), Returning(std::move(picture)));
}

}  // namespace qtuitest
