// How cleanly and how sharply the window draws a picture fitted into its view, along every way a
// view comes to fit: opened fitted, zoomed in and back to fit, at 100 % and back to fit, after the
// window was resized (smaller and back), and after full screen and back. The picture
// (testsupport::ReductionPattern) holds, on its left, detail far finer than the view (a 1-pixel
// checkerboard, 1-pixel lines of period 2 and 3 both ways) and, on its right, sine gratings of 10
// and 4 drawn pixels a period and a black/white step; it is made for reductions by 2.5, 4.5, 4.52
// (where a JPEG's halved decode is just allowed: reduced by 1.8 after it) and 6.8 into a 640 ×
// 440 view, as a PNG and as a JPEG (quality 95, no chroma subsampling), and
// loaded as the plug-in loads it (view-sized, the full resolution when zoomed in) into the real
// window (offscreen platform). What the view paints (QWidget::grab of its viewport, in device
// pixels) is measured where the picture lies.
//
// Counters, each with the figure of a plain box filter (the area average of the full picture at
// the drawn size, benchsupport::AreaAverage) beside it as box_*: moire, the largest standard
// deviation of the grey over a fine-detail band (goal ≤ 1.5 levels); c10 and c4, the gratings'
// contrast drawn (goals ≥ 0.95 and ≥ 0.85); overshoot, the most a pixel beside the step strays
// from its side's black or white (goal ≤ 8 levels); off_reduce, the largest difference in levels
// between what is drawn and the reduction (picture::Reduce) of the full picture at the drawn size
// (0 or 1 when the fitted picture is that reduction; a JPEG opened fitted is its reduced DCT decode
// reduced further, which differs a little). The time is one grab: painting the view. The pictures
// are made on the first run and kept beside this executable; the grabs are saved beside it too
// (quality-<case>.png) for a person to look at.

#include <QAction>
#include <QApplication>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QImage>
#include <QMainWindow>
#include <QPixmap>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "area_average.h"
#include "base/cancel.h"
#include "bench_support.h"
#include "picture/decode.h"
#include "picture/reduce.h"
#include "qtui/names.h"
#include "qtui/picture_item.h"
#include "qtui/window.h"
#include "support/content_stream.h"
#include "support/reduction_pattern.h"
#include "viewer/load.h"

namespace {

constexpr int kViewWidth = 640;
constexpr int kViewHeight = 440;

enum class Path { Opened, ZoomInThenFit, OriginalThenFit, Resized, FullScreenAndBack };

const char* pathName(Path p) {
  switch (p) {
    case Path::Opened:
      return "opened";
    case Path::ZoomInThenFit:
      return "zoom-in-fit";
    case Path::OriginalThenFit:
      return "100-fit";
    case Path::Resized:
      return "resized";
    case Path::FullScreenAndBack:
      return "full-screen-back";
  }
  return "";
}

// "2.5", "4.52": a ratio as its case is named.
std::string ratioName(double ratio) {
  std::string s = std::to_string(ratio);
  s.erase(s.find_last_not_of('0') + 1);
  return s;
}

// The picture's size for a reduction by `ratio` into the view less fitInView's margins.
QSize pictureSize(double ratio) {
  return {static_cast<int>(std::lround((kViewWidth - 4) * ratio)),
          static_cast<int>(std::lround((kViewHeight - 4) * ratio))};
}

base::SharedBytes pictureBytes(double ratio, bool jpeg) {
  const QSize size = pictureSize(ratio);
  const std::string name = "reduction-pattern-" + std::to_string(size.width()) + "x" +
                           std::to_string(size.height()) + (jpeg ? "-q95.jpg" : ".png");
  return std::make_shared<const base::Bytes>(
      testsupport::ReadFile(testsupport::CachedFile(name, [&] {
        const testsupport::RgbPixels pixels =
            testsupport::ReductionPattern(size.width(), size.height(), ratio);
        return jpeg ? testsupport::EncodeJpeg(pixels, 95) : testsupport::EncodePng(pixels);
      })));
}

pluginhost::ContentReader readerOf(base::SharedBytes bytes) {
  return [bytes](const base::CancelContext&, std::int64_t) {
    return base::Result<base::SharedBytes>(bytes);
  };
}

QGraphicsView* viewOf(qtui::Window& window) {
  return window.Main()->findChild<QGraphicsView*>("lumascope.image");
}

qtui::PictureItem* itemOf(QGraphicsView* view) {
  return dynamic_cast<qtui::PictureItem*>(view->scene()->items().value(0));
}

// Runs the event loop for `ms` milliseconds: loads and reductions under way come in.
void runFor(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  benchsupport::RunUntil([&] { return std::chrono::steady_clock::now() >= end; });
}

// Runs the event loop until `done`, for 60 s at most; whether it came.
bool waitFor(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  benchsupport::RunUntil([&] { return done() || std::chrono::steady_clock::now() >= end; });
  return done();
}

// Paints the view and waits until the picture drawn is the one the item wants (a minute at
// most), twice over with a pause between: a load for the view may still replace the picture.
void settle(QGraphicsView* view) {
  for (int i = 0; i < 2; ++i) {
    runFor(300);
    view->viewport()->grab();
    waitFor([&] { return itemOf(view) && itemOf(view)->Settled(); });
  }
}

void trigger(qtui::Window& window, const char* action) {
  window.Main()->findChild<QAction*>(action)->trigger();
  QCoreApplication::processEvents();
}

void setViewport(qtui::Window& window, QSize size) {
  QGraphicsView* view = viewOf(window);
  for (int i = 0; i < 3 && view->viewport()->size() != size; ++i) {
    window.Main()->resize(window.Main()->size() + size - view->viewport()->size());
    QCoreApplication::processEvents();
  }
}

std::string besideExecutable(const std::string& name) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

void setQuality(benchmark::State& state, const std::string& prefix,
                const testsupport::ReductionQuality& q) {
  state.counters[prefix + "moire"] = q.Moire;
  state.counters[prefix + "c10"] = q.Contrast10;
  state.counters[prefix + "c4"] = q.Contrast4;
  state.counters[prefix + "overshoot"] = q.Overshoot;
}

void fitted(benchmark::State& state, double ratio, bool jpeg, Path path) {
  const base::SharedBytes bytes = pictureBytes(ratio, jpeg);
  const pluginhost::ViewerReference selection =
      testsupport::Selection({jpeg ? "p.jpg" : "p.png"}, testsupport::Handle(1, 65536));
  const picture::PicturePtr full =
      viewer::Load(base::CancelContext(), 0, readerOf(bytes), selection).Image;
  std::unique_ptr<qtui::Window> window = qtui::Window::New();
  const viewer::Loader loader =
      viewer::StreamingLoader(testsupport::StreamingFrom(readerOf(bytes)));
  if (!full || window->Open(selection, loader)) {
    state.SkipWithError("the picture does not open");
    return;
  }
  QGraphicsView* view = viewOf(*window);
  benchsupport::RunUntil([&] { return view->scene()->items().size() == 1; });
  setViewport(*window, {kViewWidth, kViewHeight});
  settle(view);
  auto loadedFull = [&] { return itemOf(view) && itemOf(view)->pixmap().width() == full->Width; };
  switch (path) {
    case Path::Opened:
      break;
    case Path::ZoomInThenFit:
      // The picture loaded for a view larger than this one may hold the zoom already.
      trigger(*window, qtui::kZoomInAction);
      settle(view);
      trigger(*window, qtui::kFitAction);
      break;
    case Path::OriginalThenFit:
      trigger(*window, qtui::kOriginalAction);
      if (!waitFor(loadedFull)) state.SkipWithError("the full resolution never came");
      settle(view);
      trigger(*window, qtui::kFitAction);
      break;
    case Path::Resized:
      setViewport(*window, {kViewWidth - 150, kViewHeight - 90});
      settle(view);
      setViewport(*window, {kViewWidth, kViewHeight});
      break;
    case Path::FullScreenAndBack:
      trigger(*window, qtui::kFullscreenAction);
      settle(view);
      trigger(*window, qtui::kFullscreenAction);
      settle(view);
      setViewport(*window, {kViewWidth, kViewHeight});
      break;
  }
  settle(view);

  QImage shown;
  for (auto _ : state) {
    shown = view->viewport()->grab().toImage();
  }
  shown = shown.convertToFormat(QImage::Format_RGBA8888);
  // Where the picture lies, in device pixels, as the item places an exact reduction.
  const qreal dpr = view->devicePixelRatioF();
  const QTransform toView = view->viewportTransform();
  const QPointF origin = toView.map(QPointF(0, 0)) * dpr;
  const int x0 = static_cast<int>(std::lround(origin.x()));
  const int y0 = static_cast<int>(std::lround(origin.y()));
  const int width =
      static_cast<int>(std::lround(static_cast<double>(full->Width) * toView.m11() * dpr));
  const int height =
      static_cast<int>(std::lround(static_cast<double>(full->Height) * toView.m22() * dpr));
  const auto measure = [&](const std::uint8_t* rgba, int stride, int w, int h, int x, int y) {
    return testsupport::MeasureReduction(rgba, stride, w, h, x, y, width, height,
                                         static_cast<int>(full->Width),
                                         static_cast<int>(full->Height), ratio);
  };
  setQuality(state, "",
             measure(shown.constBits(), static_cast<int>(shown.bytesPerLine()), shown.width(),
                     shown.height(), x0, y0));
  const std::unique_ptr<picture::Picture> box = benchsupport::AreaAverage(*full, width, height);
  const std::unique_ptr<picture::Picture> reduced = picture::Reduce(*full, width, height);
  if (!box || !reduced) {
    state.SkipWithError("no reference");
    return;
  }
  setQuality(state, "box_", measure(box->Pixels.get(), width * 4, width, height, 0, 0));
  int off = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (x + x0 < 0 || y + y0 < 0 || x + x0 >= shown.width() || y + y0 >= shown.height()) continue;
      const std::uint8_t* got = shown.constScanLine(y + y0) + (x + x0) * 4;
      const std::uint8_t* want = reduced->Row(y) + x * 4;
      for (int c = 0; c < 3; ++c)
        off = std::max(off, std::abs(got[c] - want[c]));
    }
  }
  state.counters["off_reduce"] = off;
  state.counters["drawn_width"] = width;
  state.counters["loaded_width"] = itemOf(view) ? itemOf(view)->pixmap().width() : 0;
  shown.save(
      QString::fromStdString(besideExecutable(std::string("quality-") + (jpeg ? "jpeg-" : "png-") +
                                              ratioName(ratio) + "-" + pathName(path) + ".png")));
}

}  // namespace

int main(int argc, char** argv) {
  benchsupport::OffscreenApp app(argv);
  for (bool jpeg : {false, true}) {
    for (double ratio : {2.5, 4.5, 4.52, 6.8}) {
      for (Path path : {Path::Opened, Path::ZoomInThenFit, Path::OriginalThenFit, Path::Resized,
                        Path::FullScreenAndBack}) {
        const std::string name = std::string("quality/") + (jpeg ? "jpeg" : "png") +
                                 "/ratio:" + ratioName(ratio) + "/" + pathName(path);
        benchmark::RegisterBenchmark(name.c_str(), fitted, ratio, jpeg, path)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
