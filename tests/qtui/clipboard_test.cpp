// Ctrl+C puts the picture on show on the clipboard: its full resolution as a PNG, decoded again
// from the content a reduced picture keeps, and the entry's own bytes under their type; with no
// picture on show, nothing. The QApplication is the one window_test.cpp sets up for the program.

#include <QApplication>
#include <QClipboard>
#include <QGraphicsView>
#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMimeData>
#include <QTest>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <span>

#include "picture/decode.h"
#include "qtui/names.h"
#include "support/photo.h"
#include "support/window_fixture.h"

namespace {

class ClipboardTest : public qtuitest::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    QGuiApplication::clipboard()->clear();
  }
  const QMimeData* copied() { return QGuiApplication::clipboard()->mimeData(); }
  bool has(const char* type) { return copied() && copied()->hasFormat(type); }
};

std::span<const std::uint8_t> bytes(const QByteArray& a) {
  return {reinterpret_cast<const std::uint8_t*>(a.constData()), static_cast<std::size_t>(a.size())};
}

TEST_F(ClipboardTest, CopyGivesTheFullResolutionAsPngAndTheEntrysOwnBytes) {
  const auto jpeg = std::make_shared<const base::Bytes>(
      testsupport::EncodeJpeg(testsupport::PhotoPixels(600, 400, {}), 92));
  // Shown reduced, as a picture larger than the view is.
  const picture::Decoded shown = picture::DecodeForView({}, jpeg, {150, 100});
  ASSERT_TRUE(shown.Image && shown.Image->Reduced());
  openShown({"a.jpg"}, shown.Image);
  QApplication::setActiveWindow(main());
  QTest::keyClick(view(), Qt::Key_C, Qt::ControlModifier);
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return has("image/png"); }));

  const picture::Decoded png = picture::Decode({}, bytes(copied()->data("image/png")));
  ASSERT_TRUE(png.Image) << png.Err.text();
  const picture::Decoded full = picture::Decode({}, *jpeg);
  ASSERT_TRUE(full.Image);
  ASSERT_EQ(png.Image->Width, 600);
  ASSERT_EQ(png.Image->Height, 400);
  EXPECT_EQ(std::memcmp(png.Image->Row(0), full.Image->Row(0), 600 * 400 * 4), 0);
  const QByteArray original = copied()->data("image/jpeg");
  ASSERT_EQ(static_cast<std::size_t>(original.size()), jpeg->size());
  EXPECT_EQ(std::memcmp(original.constData(), jpeg->data(), jpeg->size()), 0);
}

// The copy is the picture as the view shows it: turned a quarter to the right, the picture's
// bottom-left corner comes first.
TEST_F(ClipboardTest, CopyIsTurnedAsTheViewShowsIt) {
  std::unique_ptr<picture::Picture> p = picture::Picture::Zeroed(30, 20);
  for (std::int64_t y = 0; y < 20; ++y) {
    for (std::int64_t x = 0; x < 30; ++x) {
      std::uint8_t* px = p->Row(y) + 4 * x;
      px[0] = static_cast<std::uint8_t>(x * 8);
      px[1] = static_cast<std::uint8_t>(y * 12);
      px[3] = 255;
    }
  }
  const picture::PicturePtr shown = std::move(p);
  openShown({"a.png"}, shown);
  QApplication::setActiveWindow(main());
  QTest::keyClick(view(), Qt::Key_R, Qt::ControlModifier);
  QTest::keyClick(view(), Qt::Key_C, Qt::ControlModifier);
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return has("image/png"); }));
  const picture::Decoded png = picture::Decode({}, bytes(copied()->data("image/png")));
  ASSERT_TRUE(png.Image) << png.Err.text();
  ASSERT_EQ(png.Image->Width, 20);
  ASSERT_EQ(png.Image->Height, 30);
  // Turned right: the first row is the picture's first column, read from the bottom up.
  for (std::int64_t x = 0; x < 20; ++x) {
    EXPECT_EQ(std::memcmp(png.Image->Row(0) + 4 * x, shown->Row(19 - x), 4), 0) << x;
  }
  EXPECT_EQ(std::memcmp(png.Image->Row(29), shown->Row(19) + 4 * 29, 4), 0);
}

TEST_F(ClipboardTest, NothingOnShowCopiesNothing) {
  ASSERT_FALSE(window->Open(qtuitest::Selection({"a.png"}),
                            [](const base::CancelContext&, const pluginhost::ViewerReference&,
                               std::int64_t, const viewer::LoadNeed&) {
                              return viewer::LoadResult{nullptr, picture::kUnsupportedPicture};
                            }));
  ASSERT_TRUE(qtuitest::WaitUntil([&] { return status()->text().contains("unsupported"); }));
  QApplication::setActiveWindow(main());
  QTest::keyClick(view(), Qt::Key_C, Qt::ControlModifier);
  QTest::qWait(100);
  EXPECT_FALSE(has("image/png"));
}

}  // namespace
