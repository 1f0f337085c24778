#include "qtui/picture_item.h"

#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "picture/decode.h"
#include "picture/picture.h"
#include "picture/reduce.h"
#include "support/photo.h"

namespace {

std::unique_ptr<picture::Picture> solid(std::int64_t width, std::int64_t height, QColor colour) {
  std::unique_ptr<picture::Picture> p = picture::Picture::Zeroed(width, height);
  for (std::size_t i = 0; i < p->ByteSize(); i += 4) {
    p->Pixels[i] = static_cast<std::uint8_t>(colour.red());
    p->Pixels[i + 1] = static_cast<std::uint8_t>(colour.green());
    p->Pixels[i + 2] = static_cast<std::uint8_t>(colour.blue());
    p->Pixels[i + 3] = 255;
  }
  return p;
}

// A picture and its levels, each in a colour of its own, so that what is painted tells which
// one was drawn.
picture::PicturePtr coloured(std::vector<std::pair<std::int64_t, QColor>> widths) {
  std::unique_ptr<picture::Picture> p =
      solid(widths[0].first, widths[0].first / 2, widths[0].second);
  for (std::size_t i = 1; i < widths.size(); ++i)
    p->Levels.push_back(solid(widths[i].first, widths[i].first / 2, widths[i].second));
  return p;
}

// The item painted from (0, 0) at `scale` on a device of pixel ratio `ratio`.
QImage painted(qtui::PictureItem& item, double scale, double ratio) {
  const QSizeF logical = item.boundingRect().size() * scale;
  QImage image(static_cast<int>(logical.width() * ratio) + 2,
               static_cast<int>(logical.height() * ratio) + 2, QImage::Format_RGBA8888);
  image.fill(Qt::transparent);
  image.setDevicePixelRatio(ratio);
  QPainter painter(&image);
  painter.setWorldTransform(QTransform::fromScale(scale, scale));
  item.paint(&painter, nullptr, nullptr);
  return image;
}

// The smallest of the picture and its levels that still covers every device pixel drawn, so
// that the last step down is by less than a half; a stand-in for a larger picture is enlarged.
TEST(PictureItem, DrawsTheSmallestLevelThatCoversTheDevicePixels) {
  const picture::PicturePtr full = coloured({{256, Qt::red}, {128, Qt::green}, {64, Qt::blue}});
  const picture::PicturePtr standIn = coloured({{128, Qt::yellow}, {64, Qt::cyan}});
  struct row {
    const char* name;
    picture::PicturePtr picture;
    double fullWidth;
    double scale;
    double ratio;
    QColor drawn;
  };
  const row rows[] = {
      {"100 %", full, 256, 1.0, 1, Qt::red},
      {"75 %", full, 256, 0.75, 1, Qt::red},
      {"50 %: the first level exactly", full, 256, 0.5, 1, Qt::green},
      {"a hair above 50 %", full, 256, 0.5 + 1e-9, 1, Qt::green},
      {"51 %", full, 256, 0.51, 1, Qt::red},
      {"40 %", full, 256, 0.4, 1, Qt::green},
      {"25 %", full, 256, 0.25, 1, Qt::blue},
      {"10 %: the smallest level", full, 256, 0.1, 1, Qt::blue},
      {"25 % of logical pixels at ratio 2", full, 256, 0.25, 2, Qt::green},
      {"50 % of logical pixels at ratio 2", full, 256, 0.5, 2, Qt::red},
      {"13 % of logical pixels at ratio 2", full, 256, 0.13, 2, Qt::green},
      {"stand-in, 25 % of the full picture", standIn, 512, 0.25, 1, Qt::yellow},
      {"stand-in, 12.5 % of the full picture", standIn, 512, 0.125, 1, Qt::cyan},
      {"stand-in, 100 % of the full picture", standIn, 512, 1.0, 1, Qt::yellow},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<qtui::PictureItem> item =
        qtui::PictureItem::New(r.picture, QSizeF(r.fullWidth, r.fullWidth / 2));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->boundingRect(), QRectF(0, 0, r.fullWidth, r.fullWidth / 2));
    const QImage image = painted(*item, r.scale, r.ratio);
    EXPECT_EQ(image.pixelColor(1, 1), r.drawn) << image.pixelColor(1, 1).name().toStdString();
  }
}

// Enlarged, the picture is smooth up to two device pixels a pixel and squares beyond, so that
// zooming in shows its pixels; a stand-in is always smooth, its pixels not being the picture's.
TEST(PictureItem, SmoothUpToTwiceThenSquares) {
  std::unique_ptr<picture::Picture> blackWhite = picture::Picture::Zeroed(2, 1);
  const std::uint8_t pixels[8] = {0, 0, 0, 255, 255, 255, 255, 255};
  std::copy(pixels, pixels + 8, blackWhite->Pixels.get());
  const picture::PicturePtr picture = std::move(blackWhite);
  struct row {
    const char* name;
    double fullWidth;
    double scale;
    double ratio;
    bool squares;
  };
  const row rows[] = {
      {"150 %", 2, 1.5, 1, false},
      {"200 %", 2, 2.0, 1, false},
      {"250 %", 2, 2.5, 1, true},
      {"800 %", 2, 8.0, 1, true},
      {"100 % of logical pixels at ratio 2", 2, 1.0, 2, false},
      {"150 % of logical pixels at ratio 2", 2, 1.5, 2, true},
      {"stand-in at 400 % of the full picture", 4, 4.0, 1, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<qtui::PictureItem> item =
        qtui::PictureItem::New(picture, QSizeF(r.fullWidth, r.fullWidth / 2));
    ASSERT_NE(item, nullptr);
    const QImage image = painted(*item, r.scale, r.ratio);
    std::set<int> levels;
    const int across = static_cast<int>(r.fullWidth * r.scale * r.ratio);
    for (int x = 0; x < across; ++x)
      levels.insert(image.pixelColor(x, 0).red());
    EXPECT_EQ(levels == std::set<int>({0, 255}), r.squares) << levels.size() << " levels";
  }
}

bool settles(qtui::PictureItem& item) {
  QElapsedTimer timer;
  timer.start();
  while (!item.Settled() && timer.elapsed() < 10000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return item.Settled();
}

// Painted device pixels [0, width) × [0, height) against a picture, channel by channel: the
// largest difference.
int largestDifference(const QImage& painted, const picture::Picture& want) {
  int worst = 0;
  for (int y = 0; y < want.Height; ++y) {
    const std::uint8_t* row = want.Row(y);
    for (int x = 0; x < want.Width; ++x) {
      const QColor got = painted.pixelColor(x, y);
      worst =
          std::max({worst, std::abs(got.red() - row[4 * x]), std::abs(got.green() - row[4 * x + 1]),
                    std::abs(got.blue() - row[4 * x + 2])});
    }
  }
  return worst;
}

// Between its levels the picture's last step down would be a smooth one, which aliases fine
// detail; once the exact reduction made off the UI thread arrives, it is what is drawn, one
// pixel per device pixel. A picture loaded for a view and drawn smaller still is reduced from
// itself: it is never decoded again for a size it holds.
TEST(PictureItem, BetweenLevelsDrawsTheExactReductionOnceItArrives) {
  const testsupport::RgbPixels fine = testsupport::FineDetailPixels(600, 400);
  const auto png = std::make_shared<const base::Bytes>(testsupport::EncodePng(fine));
  const picture::PicturePtr full = picture::DecodeForView(base::CancelContext(), png, {}).Image;
  const picture::PicturePtr standIn =
      picture::DecodeForView(base::CancelContext(), png, {300, 300}).Image;
  ASSERT_TRUE(full && standIn);
  ASSERT_TRUE(standIn->Reduced());
  struct row {
    const char* name;
    picture::PicturePtr picture;
    double scale;
    double ratio;
    // What the exact reduction is made from.
    picture::PicturePtr from;
  };
  const row rows[] = {
      {"the full picture at 30 %", full, 0.3, 1, full},
      {"the full picture at 15 % of logical pixels at ratio 2", full, 0.15, 2, full},
      {"the picture loaded for a view at 40 % of the full picture", standIn, 0.4, 1, standIn},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<qtui::PictureItem> item = qtui::PictureItem::New(r.picture, QSizeF(600, 400));
    ASSERT_NE(item, nullptr);
    const std::int64_t width = std::lround(600 * r.scale * r.ratio);
    const std::int64_t height = std::lround(400 * r.scale * r.ratio);
    const std::unique_ptr<picture::Picture> want = picture::Reduce(*r.from, width, height);
    const int before = largestDifference(painted(*item, r.scale, r.ratio), *want);
    ASSERT_TRUE(settles(*item));
    EXPECT_GT(before, 2);
    EXPECT_LE(largestDifference(painted(*item, r.scale, r.ratio), *want), 1);
  }
}

}  // namespace

namespace {

// A picture loaded for the largest view comes with its fit in the view shown: the item draws the
// fit, one pixel per device pixel, without making a pixmap of the larger picture, which is made
// only once another size is drawn.
TEST(PictureItem, FittedPictureMakesItsOwnPixmapOnlyWhenAnotherSizeIsDrawn) {
  std::unique_ptr<picture::Picture> loaded = solid(400, 200, Qt::red);
  loaded->FullWidth = 1200;
  loaded->FullHeight = 600;
  std::unique_ptr<picture::Picture> fit = solid(300, 150, Qt::blue);
  fit->FullWidth = 1200;
  fit->FullHeight = 600;
  loaded->SetFitted(std::move(fit));
  const picture::PicturePtr picture = std::move(loaded);
  std::unique_ptr<qtui::PictureItem> item = qtui::PictureItem::New(picture, QSizeF(1200, 600));
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->pixmap().isNull());

  // Fitted: 1200 × 600 drawn at a quarter is the fit's 300 × 150.
  const QImage fitted = painted(*item, 0.25, 1);
  EXPECT_EQ(fitted.pixelColor(150, 75), QColor(Qt::blue));
  EXPECT_TRUE(item->pixmap().isNull());

  // Zoomed to a third: drawn from the loaded picture, whose pixmap is made now.
  const QImage zoomed = painted(*item, 1.0 / 3, 1);
  EXPECT_EQ(zoomed.pixelColor(200, 100), QColor(Qt::red));
  EXPECT_EQ(item->pixmap().width(), 400);
}

}  // namespace
