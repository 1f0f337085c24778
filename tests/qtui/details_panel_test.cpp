// The side panel of the picture's details: I shows and hides it, it lists what the picture's
// metadata and header tell (and leaves out what they do not), its histogram is counted from the
// picture as the view has it, and whether it is open is remembered across windows; full screen
// and a slideshow hide it while they last, unless the user asks for it then. The pictures come
// through the real loading road, their metadata written by Exiv2.

#include <QAction>
#include <QApplication>
#include <QDockWidget>
#include <QGraphicsPixmapItem>
#include <QGraphicsView>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QTest>

#include <gtest/gtest.h>
#include <exiv2/exiv2.hpp>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "qtui/details_panel.h"
#include "qtui/habits.h"
#include "qtui/names.h"
#include "support/content_stream.h"
#include "support/photo.h"
#include "support/window_fixture.h"
#include "viewer/load.h"

namespace {

using qtuitest::WindowFixture;

// A 320 × 240 JPEG with a camera's EXIF, written by Exiv2.
base::SharedBytes photo() {
  const testsupport::Bytes jpeg =
      testsupport::EncodeJpeg(testsupport::PhotoPixels(320, 240, {}), 90);
  Exiv2::Image::AutoPtr image =
      Exiv2::ImageFactory::open(jpeg.data(), static_cast<long>(jpeg.size()));
  image->readMetadata();
  Exiv2::ExifData& exif = image->exifData();
  exif["Exif.Image.Make"] = "Lumacam";
  exif["Exif.Image.Model"] = "LX-100";
  exif["Exif.Photo.FNumber"] = Exiv2::URational(4, 1);
  exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 60);
  exif["Exif.Photo.ISOSpeedRatings"] = std::uint16_t(800);
  image->writeMetadata();
  Exiv2::BasicIo& io = image->io();
  io.seek(0, Exiv2::BasicIo::beg);
  const Exiv2::DataBuf buf = io.read(static_cast<long>(io.size()));
  return std::make_shared<const base::Bytes>(buf.pData_, buf.pData_ + buf.size_);
}

class DetailsPanelTest : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    qtui::SetDetailsShown(false);
    anotherWindow();
  }
  // The window of a later session (or plug-in process): the one before is gone first.
  void anotherWindow() {
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    window = qtui::Window::New();
  }
  void openPhoto() {
    const base::SharedBytes bytes = photo();
    const pluginhost::ContentReader reader =
        [bytes](const base::CancelContext&, std::int64_t) -> base::Result<base::SharedBytes> {
      return bytes;
    };
    openShown({"holiday.jpg", "other.jpg"},
              viewer::StreamingLoader(testsupport::StreamingFrom(reader)));
  }
  void press(Qt::Key key) {
    QApplication::setActiveWindow(main());
    QTest::keyClick(view(), key);
  }
  qtui::DetailsPanel* panel() { return main()->findChild<qtui::DetailsPanel*>(qtui::kDetailsName); }
  QLabel* field(const char* name) { return panel()->findChild<QLabel*>(name); }
  // The field's text, or "(hidden)" for a line the panel leaves out.
  QString shown(const char* name) {
    QLabel* label = field(name);
    if (!label) return "(missing)";
    return label->isVisibleTo(panel()) ? label->text() : QString("(hidden)");
  }
};

TEST_F(DetailsPanelTest, IShowsThePicturesDetailsAndItsHistogram) {
  openPhoto();
  ASSERT_NE(panel(), nullptr);
  EXPECT_FALSE(panel()->isVisible());
  press(Qt::Key_I);
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return panel()->isVisible(); }));
  EXPECT_TRUE(action(qtui::kDetailsAction)->isChecked());

  EXPECT_EQ(shown(qtui::kDetailsFileName), "holiday.jpg");
  EXPECT_EQ(shown(qtui::kDetailsPixels), "320 \u00d7 240 (0.1 MP)");
  EXPECT_TRUE(shown(qtui::kDetailsBytes).endsWith(" bytes)"))
      << shown(qtui::kDetailsBytes).toStdString();
  EXPECT_EQ(shown(qtui::kDetailsFormat), "JPEG");
  EXPECT_EQ(shown(qtui::kDetailsDepth), "8 bits per channel");
  EXPECT_EQ(shown(qtui::kDetailsMake), "Lumacam");
  EXPECT_EQ(shown(qtui::kDetailsModel), "LX-100");
  EXPECT_EQ(shown(qtui::kDetailsAperture), "f/4");
  EXPECT_EQ(shown(qtui::kDetailsExposure), "1/60 s");
  EXPECT_EQ(shown(qtui::kDetailsIso), "ISO 800");
  // What the picture does not tell is left out.
  EXPECT_EQ(shown(qtui::kDetailsLens), "(hidden)");
  EXPECT_EQ(shown(qtui::kDetailsPosition), "(hidden)");
  EXPECT_EQ(shown(qtui::kDetailsAlpha), "(hidden)");

  // Counted from the picture the view has, every pixel of it.
  qtui::HistogramView* histogram = panel()->Histogram();
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return histogram->Counts().has_value(); }));
  const auto& item = *pixmapItem();
  EXPECT_GT(histogram->Counts()->Pixels, 0u);
  EXPECT_LE(histogram->Counts()->Pixels, static_cast<std::uint64_t>(320 * 240));
  EXPECT_TRUE(histogram->isVisibleTo(main()));
  EXPECT_FALSE(item.pixmap().isNull());

  press(Qt::Key_I);
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return !panel()->isVisible(); }));
  EXPECT_FALSE(action(qtui::kDetailsAction)->isChecked());
}

TEST_F(DetailsPanelTest, TheContextMenuHasTheSwitch) {
  auto* menu = main()->findChild<QMenu*>(qtui::kMenuName);
  ASSERT_NE(menu, nullptr);
  QAction* toggle = action(qtui::kDetailsAction);
  ASSERT_NE(toggle, nullptr);
  EXPECT_TRUE(menu->actions().contains(toggle));
  EXPECT_TRUE(toggle->isCheckable());
  openPhoto();
  toggle->trigger();
  EXPECT_TRUE(panel()->isVisible());
}

TEST_F(DetailsPanelTest, WhetherItIsOpenIsRemembered) {
  openPhoto();
  press(Qt::Key_I);
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return panel()->isVisible(); }));
  EXPECT_TRUE(qtui::DetailsShown());

  anotherWindow();
  EXPECT_TRUE(action(qtui::kDetailsAction)->isChecked());
  openPhoto();
  EXPECT_TRUE(panel()->isVisible());
  EXPECT_EQ(shown(qtui::kDetailsMake), "Lumacam");

  press(Qt::Key_I);
  EXPECT_FALSE(qtui::DetailsShown());
  anotherWindow();
  openPhoto();
  EXPECT_FALSE(panel()->isVisible());
}

TEST_F(DetailsPanelTest, TheNextPictureBringsItsOwnDetails) {
  qtui::SetDetailsShown(true);
  anotherWindow();
  openPhoto();
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return panel()->Histogram()->Counts().has_value(); }));
  press(Qt::Key_Right);
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return shown(qtui::kDetailsFileName) == "other.jpg"; }));
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return panel()->Histogram()->Counts().has_value(); }));
  EXPECT_EQ(shown(qtui::kDetailsMake), "Lumacam");
}

// What the user does while the picture may be shown alone.
enum class Act {
  F11,
  Esc,
  S,
  Right,
  I,
  // The context menu's "Details".
  Menu,
  // Full screen granted or ended by the window manager's own means.
  ManagerFullScreen,
  ManagerLeaves,
};

const char* actName(Act act) {
  switch (act) {
    case Act::F11:
      return "F11";
    case Act::Esc:
      return "Esc";
    case Act::S:
      return "S";
    case Act::Right:
      return "Right";
    case Act::I:
      return "I";
    case Act::Menu:
      return "menu's Details";
    case Act::ManagerFullScreen:
      return "window manager's full screen";
    case Act::ManagerLeaves:
      return "window manager ends full screen";
  }
  return "?";
}

// An act and whether the panel is on screen after it.
struct step {
  Act act;
  bool shown;
};

// Full screen and the slideshow show the picture alone: entering either hides the panel, leaving
// the last of them brings it back if the user wants it. I and the menu still show or hide it
// meanwhile, as the user's choice, which holds after and is the only thing remembered.
TEST_F(DetailsPanelTest, FullScreenAndSlideshowHideItUntilTheUserAsks) {
  struct row {
    const char* name;
    bool open;  // as the user left it before
    bool slideshowInFullScreen;
    std::vector<step> steps;
    bool remembered;
  };
  const row rows[] = {
      {"F11 hides it, Esc brings it back", true, true, {{Act::F11, false}, {Act::Esc, true}}, true},
      {"F11 in and out", true, true, {{Act::F11, false}, {Act::F11, true}}, true},
      {"the window manager's full screen",
       true,
       true,
       {{Act::ManagerFullScreen, false}, {Act::ManagerLeaves, true}},
       true},
      {"a slideshow in full screen, ended by Esc",
       true,
       true,
       {{Act::S, false}, {Act::Esc, true}},
       true},
      {"a slideshow in the window, ended by S",
       true,
       false,
       {{Act::S, false}, {Act::S, true}},
       true},
      {"the slideshow's end while full screen lasts",
       true,
       true,
       {{Act::S, false}, {Act::Right, false}, {Act::Esc, true}},
       true},
      {"full screen left while the slideshow runs",
       true,
       false,
       {{Act::S, false}, {Act::F11, false}, {Act::F11, false}, {Act::S, true}},
       true},
      {"closed stays closed",
       false,
       true,
       {{Act::F11, false}, {Act::Esc, false}, {Act::S, false}, {Act::Esc, false}},
       false},
      {"I in full screen shows it, and it stays after",
       true,
       true,
       {{Act::F11, false}, {Act::I, true}, {Act::Esc, true}},
       true},
      {"I in full screen opens a closed one for good",
       false,
       true,
       {{Act::F11, false}, {Act::I, true}, {Act::Esc, true}},
       true},
      {"I twice in full screen closes it for good",
       true,
       true,
       {{Act::F11, false}, {Act::I, true}, {Act::I, false}, {Act::Esc, false}},
       false},
      {"the menu in a slideshow shows it, which keeps running",
       true,
       false,
       {{Act::S, false}, {Act::Menu, true}, {Act::S, true}},
       true},
      {"shown in full screen, a slideshow started then leaves it",
       true,
       true,
       {{Act::F11, false}, {Act::I, true}, {Act::S, true}, {Act::Esc, true}},
       true},
  };
  // The slideshow stays on its picture for the length of a row.
  qtui::SetSlideshowSeconds(60);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    qtui::SetDetailsShown(r.open);
    qtui::SetSlideshowInFullScreen(r.slideshowInFullScreen);
    anotherWindow();
    openPhoto();
    ASSERT_EQ(panel()->isVisible(), r.open);
    for (const step& m : r.steps) {
      SCOPED_TRACE(actName(m.act));
      switch (m.act) {
        case Act::F11:
          press(Qt::Key_F11);
          break;
        case Act::Esc:
          press(Qt::Key_Escape);
          break;
        case Act::S:
          press(Qt::Key_S);
          break;
        case Act::Right:
          press(Qt::Key_Right);
          break;
        case Act::I:
          press(Qt::Key_I);
          break;
        case Act::Menu:
          action(qtui::kDetailsAction)->trigger();
          break;
        case Act::ManagerFullScreen:
          main()->setWindowState(main()->windowState() | Qt::WindowFullScreen);
          break;
        case Act::ManagerLeaves:
          main()->setWindowState(main()->windowState() & ~Qt::WindowFullScreen);
          break;
      }
      EXPECT_EQ(panel()->isVisible(), m.shown);
      // The check mark tells what is on screen, so that the menu's Details shows what it hides.
      EXPECT_EQ(action(qtui::kDetailsAction)->isChecked(), m.shown);
    }
    EXPECT_FALSE(main()->isFullScreen());
    EXPECT_EQ(qtui::DetailsShown(), r.remembered);
    // What the next window opens with.
    anotherWindow();
    EXPECT_EQ(action(qtui::kDetailsAction)->isChecked(), r.remembered);
  }
}

// A picture that came while full screen hid the panel has its details and its histogram once I
// shows the panel there.
TEST_F(DetailsPanelTest, IInFullScreenShowsThePictureThatCameMeanwhile) {
  qtui::SetDetailsShown(true);
  anotherWindow();
  openPhoto();
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return panel()->Histogram()->Counts().has_value(); }));
  press(Qt::Key_F11);
  ASSERT_FALSE(panel()->isVisible());
  press(Qt::Key_Right);
  ASSERT_TRUE(qtuitest::WaitUntil([&] {
    return shown(qtui::kDetailsFileName) == "other.jpg" && shown(qtui::kDetailsMake) == "Lumacam";
  }));
  EXPECT_FALSE(panel()->Histogram()->Counts().has_value());
  press(Qt::Key_I);
  EXPECT_TRUE(panel()->isVisible());
  EXPECT_TRUE(main()->isFullScreen());
  EXPECT_TRUE(qtuitest::WaitUntil([&] { return panel()->Histogram()->Counts().has_value(); }));
}

}  // namespace
