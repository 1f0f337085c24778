// The cost of putting a newly loaded 6000 × 4000 picture on display: the one-block copy into
// a display image, its in-place conversion to a pixmap, and the scene's new item. Then the cost
// of painting it fitted into a view of 1280 × 880, the window's picture item (which draws from
// the picture's levels) beside a plain smooth pixmap item (how the window drew before, sampling
// the full picture): the first paint after the picture arrived, which also makes the pixmap of
// the level drawn, and a repaint.

#include <QApplication>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QPixmap>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bench_support.h"
#include "picture/levels.h"
#include "picture/picture.h"
#include "qtui/display_pixmap.h"
#include "qtui/picture_item.h"

namespace {

constexpr std::int64_t kWidth = 6000;
constexpr std::int64_t kHeight = 4000;

// Photo-like bytes; alpha is 255 everywhere, or 128 in one pixel in 64 when translucent.
picture::PicturePtr photo(bool translucent) {
  std::unique_ptr<picture::Picture> p = picture::Picture::Uninitialised(kWidth, kHeight);
  for (std::int64_t y = 0; y < kHeight; ++y) {
    std::uint8_t* row = p->Row(y);
    for (std::int64_t x = 0; x < kWidth; ++x) {
      row[4 * x + 0] = static_cast<std::uint8_t>(x);
      row[4 * x + 1] = static_cast<std::uint8_t>(y);
      row[4 * x + 2] = static_cast<std::uint8_t>(x ^ y);
      row[4 * x + 3] = translucent && (x % 64 == 0) ? 128 : 255;
    }
  }
  return p;
}

void displayStep(benchmark::State& state) {
  const picture::PicturePtr picture = photo(state.range(0) != 0);
  QGraphicsScene scene;
  for (auto _ : state) {
    scene.clear();
    QPixmap pixmap = qtui::DisplayPixmap(*picture);
    if (pixmap.isNull()) {
      state.SkipWithError("no display pixmap");
      break;
    }
    QGraphicsPixmapItem* item = scene.addPixmap(pixmap);
    item->setTransformationMode(Qt::SmoothTransformation);
    scene.setSceneRect(0, 0, kWidth, kHeight);
    benchmark::DoNotOptimize(item);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(picture->ByteSize()));
}
BENCHMARK(displayStep)->ArgName("translucent")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The photo with its levels, as Load gives it.
picture::PicturePtr photoWithLevels() {
  static const picture::PicturePtr picture = [] {
    std::unique_ptr<picture::Picture> p = picture::Picture::Uninitialised(kWidth, kHeight);
    std::memcpy(p->Pixels.get(), photo(false)->Pixels.get(), p->ByteSize());
    p->Levels = picture::BuildLevels(*p);
    return p;
  }();
  return picture;
}

// The picture in a new item of the scene: the window's, or a plain smooth pixmap item.
void showIn(QGraphicsScene& scene, const picture::PicturePtr& picture, bool levels) {
  scene.clear();
  if (levels) {
    scene.addItem(qtui::PictureItem::New(picture, QSizeF(kWidth, kHeight)).release());
  } else {
    scene.addPixmap(qtui::DisplayPixmap(*picture))->setTransformationMode(Qt::SmoothTransformation);
  }
  scene.setSceneRect(0, 0, kWidth, kHeight);
}

// A view whose viewport is 1280 × 880.
class fittedView {
 public:
  fittedView() : view_(&scene_) {
    view_.setFrameShape(QFrame::NoFrame);
    view_.resize(1280, 880);
  }
  QGraphicsScene& scene() { return scene_; }
  // Fits the picture and paints the viewport (into a pixmap: the offscreen platform exposes
  // no window to paint into).
  void paint() {
    view_.fitInView(scene_.sceneRect(), Qt::KeepAspectRatio);
    benchmark::DoNotOptimize(view_.viewport()->grab());
  }

 private:
  QGraphicsScene scene_;
  QGraphicsView view_;
};

void firstPaint(benchmark::State& state) {
  const picture::PicturePtr picture = photoWithLevels();
  fittedView view;
  for (auto _ : state) {
    state.PauseTiming();
    showIn(view.scene(), picture, state.range(0) != 0);
    state.ResumeTiming();
    view.paint();
  }
}
BENCHMARK(firstPaint)->ArgName("levels")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void repaint(benchmark::State& state) {
  const picture::PicturePtr picture = photoWithLevels();
  fittedView view;
  showIn(view.scene(), picture, state.range(0) != 0);
  view.paint();
  for (auto _ : state) {
    view.paint();
  }
}
BENCHMARK(repaint)->ArgName("levels")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::runOffscreen(argc, argv);
}
