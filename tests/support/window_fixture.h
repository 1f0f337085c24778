#pragma once

// What the window tests share: the QApplication, running the event loop until something shows,
// a selection whose budgets pass validation, and one window per test with its parts found as
// the user meets them.

#include <QApplication>
#include <QRect>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "picture/picture.h"
#include "pluginhost/records.h"
#include "qtui/window.h"
#include "viewer/controller.h"

class QAction;
class QGraphicsPixmapItem;
class QGraphicsScene;
class QGraphicsView;
class QLabel;
class QMainWindow;

namespace qtuitest {

// The QApplication a window test program needs, on the main thread for the whole program, at
// the device-pixel ratio `scaleFactor` (QT_SCALE_FACTOR) if one is given. Register it with
// ::testing::AddGlobalTestEnvironment.
class QtEnvironment : public ::testing::Environment {
 public:
  explicit QtEnvironment(const char* program, const char* scaleFactor = nullptr);
  void SetUp() override;
  void TearDown() override;

 private:
  std::string program_;
  const char* scaleFactor_;
  int argc_ = 1;
  char* argv_[2] = {nullptr, nullptr};
  std::unique_ptr<QApplication> app_;
  // The program's settings folder (XDG_CONFIG_HOME), for as long as the program runs.
  std::unique_ptr<QTemporaryDir> settings_;
};

// Forgets what windows remembered of the user's habits (qtui/habits.h), in the tests' own
// settings: each test starts as a first run does.
void ForgetHabits();
// Remembers a window's place as a user who left it there would have it remembered.
void RememberPlace(const QRect& place);

// Runs the event loop until the condition holds; false after `ms` milliseconds.
bool WaitUntil(const std::function<bool()>& condition, int ms = 5000);

// A selection of these names with a content handle that passes validation.
pluginhost::ViewerReference Selection(std::vector<std::string> names);

// A loader that gives `picture` for every entry.
viewer::Loader Returning(picture::PicturePtr picture);

// A new hidden window for each test, made where a window was left before (960 × 720; a first
// window with nothing remembered has tests of its own), destroyed after it with whatever
// it left to delete later, and its parts as the tests find them: by their object names.
class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  QMainWindow* main();
  QGraphicsView* view();
  QGraphicsScene* scene();
  QLabel* status();
  QAction* action(const char* name);
  // The picture on show; null while there is none.
  QGraphicsPixmapItem* pixmapItem();
  // Opens the selection and runs the event loop until the first picture is on display.
  void openShown(std::vector<std::string> names, viewer::Loader loader);
  void openShown(std::vector<std::string> names, picture::PicturePtr picture);

  std::unique_ptr<qtui::Window> window;
};

}  // namespace qtuitest
