// The cost of putting a newly loaded 6000 × 4000 picture on display: the one-block copy into
// a display image, its in-place conversion to a pixmap, and the scene's new item.

#include <QApplication>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPixmap>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "bench_support.h"
#include "qtui/window.h"
#include "viewer/picture.h"

namespace {

constexpr std::int64_t kWidth = 6000;
constexpr std::int64_t kHeight = 4000;

// Photo-like bytes; alpha is 255 everywhere, or 128 in one pixel in 64 when translucent.
viewer::PicturePtr photo(bool translucent) {
  std::unique_ptr<viewer::Picture> p = viewer::Picture::Uninitialised(kWidth, kHeight);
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
  const viewer::PicturePtr picture = photo(state.range(0) != 0);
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

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::runOffscreen(argc, argv);
}
