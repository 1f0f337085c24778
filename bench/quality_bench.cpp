// How faithfully the window draws a picture smaller than 1:1: a 5760 × 4320 picture of the finest
// detail (1-pixel checkerboard, 1-pixel lines, zone plates, small text, 1-pixel colour stripes;
// testsupport::FineDetailPixels) is loaded through Load as the plug-in loads it and shown in the
// real window (offscreen platform) with a view of 1280 × 880, fitted and at 50, 33, 20 and 12.5 %.
// What the view paints (QWidget::grab of its viewport, in device pixels) is compared with the
// picture reduced to the same size by area averaging (picture::AreaReduce), pixel for pixel where
// the picture lies in the view. The picture's size puts every one of these scales on whole
// device pixels, so the two line up exactly: at the fitted scale of 73/360 the picture covers
// 1168 × 876 device pixels from (56, 2). The same runs for a photograph-like picture of the
// same size (testsupport::PhotoPixels), the common case.
//
// Counters: psnr_db over the whole part of the picture in view; worst_field_db the lowest of
// the fine-detail picture's six fields on their own (the faults of a reduction show in one
// field first); level_exact_db what the level the window draws from would give if reduced to
// the drawn size exactly by area averaging: the most any drawing of that level can reach (the
// rest of the distance to the reference is the difference between averaging twice, over 2 × 2
// and then over the rest, and averaging once at the final ratio); alias_rms the aliasing left in
// the grey zone plate where its rings are too fine for the screen (aliasRms), area_alias_rms
// the same of the area-average reduction, for comparison. The time is one grab:
// painting the view. Run with QT_SCALE_FACTOR=2 for a device-pixel ratio of 2; the scales then
// count device pixels, as the window's zoom does. The shown and the reference pictures are
// saved beside this executable (quality-<case>-shown.png, -reference.png) for a person to look
// at. The pictures are made on the first run and kept beside this executable.

#include <QAction>
#include <QApplication>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QScrollBar>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "bench_support.h"
#include "picture/decode.h"
#include "picture/reduce.h"
#include "qtui/picture_item.h"
#include "qtui/window.h"
#include "support/content_stream.h"
#include "viewer/load.h"

namespace {

constexpr int kWidth = 5760;
constexpr int kHeight = 4320;
constexpr int kViewWidth = 1280;
constexpr int kViewHeight = 880;

enum class Kind { Fine, Photo };

// The picture's PNG, made once.
base::SharedBytes pictureBytes(Kind kind) {
  const std::string name = kind == Kind::Fine ? "fine-detail-5760x4320.png" : "photo-5760x4320.png";
  return std::make_shared<const base::Bytes>(
      testsupport::ReadFile(testsupport::CachedFile(name, [kind] {
        return testsupport::EncodePng(kind == Kind::Fine
                                          ? testsupport::FineDetailPixels(kWidth, kHeight)
                                          : testsupport::PhotoPixels(kWidth, kHeight, {}));
      })));
}

pluginhost::ContentReader readerOf(base::SharedBytes png) {
  return [png](const base::CancelContext&, std::int64_t) {
    return base::Result<base::SharedBytes>(png);
  };
}

const pluginhost::ViewerReference& selection() {
  static const pluginhost::ViewerReference ref =
      testsupport::Selection({"p.png"}, testsupport::Handle(1, 65536));
  return ref;
}

QGraphicsView* viewOf(qtui::Window& window) {
  return window.Main()->findChild<QGraphicsView*>("lumascope.image");
}

void runUntil(const std::function<bool()>& done) {
  while (!done())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
}

// A window showing the picture, fitted, its view's viewport 1280 × 880. One at a time: the
// previous one goes when the other picture is asked for.
struct Shown {
  Kind kind = Kind::Fine;
  // The full picture, which the references are reduced from.
  picture::PicturePtr picture;
  std::unique_ptr<qtui::Window> window;
};

// The window showing the picture; `fresh`: a new one, which holds only the picture loaded for
// its view.
Shown& shown(Kind kind, bool fresh) {
  static Shown s;
  if (s.window && s.kind == kind && !fresh) return s;
  s.window.reset();
  if (s.kind != kind) s.picture.reset();
  s.kind = kind;
  const base::SharedBytes png = pictureBytes(kind);
  if (!s.picture) {
    s.picture = viewer::Load(base::CancelContext(), 0, readerOf(png), selection()).Image;
  }
  s.window = qtui::Window::New();
  // The window loads as the plug-in does: for its view, and the full resolution when zoomed in.
  const viewer::Loader loader = viewer::StreamingLoader(testsupport::StreamingFrom(readerOf(png)));
  if (s.window->Open(selection(), loader)) {
    std::abort();
  }
  QGraphicsView* view = viewOf(*s.window);
  runUntil([&] { return view->scene()->items().size() == 1; });
  for (int i = 0; i < 3 && view->viewport()->size() != QSize(kViewWidth, kViewHeight); ++i) {
    const QSize off = QSize(kViewWidth, kViewHeight) - view->viewport()->size();
    s.window->Main()->resize(s.window->Main()->size() + off);
    QCoreApplication::processEvents();
  }
  // The view grew from the window's first size: the picture is loaded again for it.
  const qreal ratio = view->devicePixelRatioF();
  const picture::PixelSize fitted = picture::FittedSize(
      {kWidth, kHeight},
      {std::lround((kViewWidth - 4) * ratio), std::lround((kViewHeight - 4) * ratio)});
  runUntil([&] {
    const auto* item = dynamic_cast<QGraphicsPixmapItem*>(view->scene()->items().value(0));
    return item && item->pixmap().width() == fitted.Width;
  });
  return s;
}

struct Comparison {
  double psnr = 0;
  double worstField = 0;
};

double psnr(double squaredError, double samples) {
  if (squaredError == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * samples / squaredError);
}

// The PSNR of the shown picture (device pixels, picture origin at `at`) against the reference
// over the part of the picture in view, overall and per field of the fine-detail picture.
Comparison compare(const QImage& shown, QPoint at, const picture::Picture& reference) {
  // The fields' bounds in picture pixels, as FineDetailPixels lays them out, at the
  // reference's scale.
  const double scale = static_cast<double>(reference.Width) / kWidth;
  const int frame = std::min(64, std::min(kWidth, kHeight) / 8);
  const int innerW = kWidth - 2 * frame, innerH = kHeight - 2 * frame;
  double fieldError[6] = {}, fieldSamples[6] = {}, error = 0, samples = 0;
  for (int y = 0; y < reference.Height; ++y) {
    const int sy = y + at.y();
    if (sy < 0 || sy >= shown.height()) continue;
    const std::uint8_t* want = reference.Row(y);
    const auto* got = shown.constScanLine(sy);
    const double py = (y + 0.5) / scale - frame;
    for (int x = 0; x < reference.Width; ++x) {
      const int sx = x + at.x();
      if (sx < 0 || sx >= shown.width()) continue;
      double e = 0;
      for (int c = 0; c < 3; ++c) {
        const double d = static_cast<double>(got[4 * sx + c]) - want[4 * x + c];
        e += d * d;
      }
      error += e;
      samples += 3;
      const double px = (x + 0.5) / scale - frame;
      if (px >= 0 && px < innerW && py >= 0 && py < innerH) {
        const int field = static_cast<int>(py * 2 / innerH) * 3 + static_cast<int>(px * 3 / innerW);
        fieldError[field] += e;
        fieldSamples[field] += 3;
      }
    }
  }
  Comparison out{psnr(error, samples), 99};
  for (int f = 0; f < 6; ++f) {
    if (fieldSamples[f] > 0)
      out.worstField = std::min(out.worstField, psnr(fieldError[f], fieldSamples[f]));
  }
  return out;
}

// Aliasing in the grey zone plate of the fine-detail picture, drawn at `scale` device pixels a
// picture pixel with its origin at `at`: where the rings are finer than the screen can hold
// (their local frequency at least 1.5 times the screen's Nyquist frequency), a faithful
// reduction is plain mid-grey, and whatever rings or moiré remain there are aliases. The root
// mean square of their deviation from mid-grey, in levels; lower is better, 0 the ideal. A
// measure that, unlike the PSNR against one area average, does not count a filter that
// aliases less than the box filter as a fault.
double aliasRms(const QImage& image, QPoint at, double scale) {
  const int frame = std::min(64, std::min(kWidth, kHeight) / 8);
  const int innerW = kWidth - 2 * frame, innerH = kHeight - 2 * frame;
  const double x0 = frame + 2 * innerW / 3, x1 = frame + innerW;
  const double y0 = frame, y1 = frame + innerH / 2;
  const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  const double edge = std::hypot(x1 - x0, y1 - y0) / 2;
  double sum = 0, count = 0;
  for (int y = 0; y < image.height(); ++y) {
    const double py = (y - at.y() + 0.5) / scale;
    if (py < y0 + 1 / scale || py > y1 - 1 / scale) continue;
    const auto* row = image.constScanLine(y);
    for (int x = 0; x < image.width(); ++x) {
      const double px = (x - at.x() + 0.5) / scale;
      if (px < x0 + 1 / scale || px > x1 - 1 / scale) continue;
      // cos(pi r² / 2R) has r / 2R cycles a pixel at radius r.
      if (std::hypot(px - cx, py - cy) / (2 * edge) < 1.5 * scale / 2) continue;
      const double d = row[4 * x] - 127.5;
      sum += d * d;
      ++count;
    }
  }
  return count > 0 ? std::sqrt(sum / count) : 0;
}

std::string besideExecutable(const std::string& name) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

// The smallest of the picture and its levels with at least `width` × `height` pixels (within
// half a pixel), as the window's picture item chooses.
const picture::Picture& drawnFrom(const picture::Picture& picture, double width, double height) {
  const picture::Picture* from = &picture;
  for (const picture::PicturePtr& level : picture.Levels) {
    if (level->Width + 0.5 >= width && level->Height + 0.5 >= height) from = level.get();
  }
  return *from;
}

QImage placed(const picture::Picture& picture, QPoint at, QSize size) {
  return QImage(picture.Pixels.get(), static_cast<int>(picture.Width),
                static_cast<int>(picture.Height), static_cast<qsizetype>(picture.Width * 4),
                QImage::Format_RGBA8888)
      .copy(QRect(-at, size));
}

// How the window came to the scale: through 100 %, which loads the full resolution, or from the
// fitted picture, which keeps the picture loaded for the view.
enum class Path { ThroughFull, FromFit };

// `scale` in picture pixels per device pixel; 0 for fitted.
void viewQuality(benchmark::State& state, Kind kind, const std::string& name, double scale,
                 Path path) {
  Shown& s = shown(kind, path == Path::FromFit);
  qtui::Window& window = *s.window;
  const picture::Picture& picture = *s.picture;
  QGraphicsView* view = viewOf(window);
  const qreal ratio = view->devicePixelRatioF();
  auto item = [&] { return dynamic_cast<qtui::PictureItem*>(view->scene()->items().value(0)); };
  auto trigger = [&](const char* action) {
    window.Main()->findChild<QAction*>(action)->trigger();
    QCoreApplication::processEvents();
  };
  trigger("viewer.fit");
  if (scale != 0) {
    if (path == Path::ThroughFull) {
      // Off fitting first: the scroll bars that come with the larger picture would refit it.
      trigger("viewer.original");
      runUntil([&] { return item() && item()->pixmap().width() == kWidth; });
    }
    view->setTransform(QTransform::fromScale(scale / ratio, scale / ratio));
    view->horizontalScrollBar()->setValue(view->horizontalScrollBar()->minimum());
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->minimum());
  }
  QCoreApplication::processEvents();
  // A picture drawn between its levels is drawn exactly once its reduction arrived.
  view->viewport()->grab();
  runUntil([&] { return item() && item()->Settled(); });

  // Where the picture lies in device pixels; the sizes are chosen to put it on whole ones.
  const QTransform toView = view->viewportTransform();
  const QPointF origin = toView.map(QPointF(0, 0)) * ratio;
  const double drawn = toView.m11() * ratio;
  const double width = kWidth * drawn, height = kHeight * drawn;
  const QPoint at(static_cast<int>(std::lround(origin.x())),
                  static_cast<int>(std::lround(origin.y())));
  if (std::abs(origin.x() - at.x()) > 1e-6 || std::abs(origin.y() - at.y()) > 1e-6 ||
      std::abs(width - std::round(width)) > 1e-6 || std::abs(height - std::round(height)) > 1e-6) {
    state.SkipWithError("the picture does not lie on whole device pixels");
    return;
  }
  const std::unique_ptr<picture::Picture> reference =
      picture::AreaReduce(picture, std::lround(width), std::lround(height));

  QImage shown;
  for (auto _ : state) {
    shown = view->viewport()->grab().toImage();
  }
  shown = shown.convertToFormat(QImage::Format_RGBA8888);
  const Comparison c = compare(shown, at, *reference);
  state.counters["psnr_db"] = c.psnr;
  if (kind == Kind::Fine) {
    state.counters["worst_field_db"] = c.worstField;
    state.counters["alias_rms"] = aliasRms(shown, at, drawn);
    state.counters["area_alias_rms"] = aliasRms(placed(*reference, at, shown.size()), at, drawn);
  }
  const std::unique_ptr<picture::Picture> exact = picture::AreaReduce(
      drawnFrom(picture, width, height), std::lround(width), std::lround(height));
  state.counters["level_exact_db"] = compare(placed(*exact, at, shown.size()), at, *reference).psnr;
  state.counters["device_scale"] = drawn;
  // The width of the picture the window holds: loaded for the view, or the full resolution.
  state.counters["loaded_width"] = item()->pixmap().width();

  shown.save(QString::fromStdString(besideExecutable("quality-" + name + "-shown.png")));
  placed(*reference, at, shown.size())
      .save(QString::fromStdString(besideExecutable("quality-" + name + "-reference.png")));
}

}  // namespace

int main(int argc, char** argv) {
  benchsupport::OffscreenApp app(argv);
  struct row {
    const char* name;
    double scale;
  };
  for (Kind kind : {Kind::Fine, Kind::Photo}) {
    const std::string prefix = kind == Kind::Fine ? "fine-" : "photo-";
    for (const row& r :
         {row{"fit", 0}, row{"50", 0.5}, row{"33", 1.0 / 3}, row{"20", 0.2}, row{"12.5", 0.125}}) {
      benchmark::RegisterBenchmark(("quality/" + prefix + r.name).c_str(), viewQuality, kind,
                                   prefix + r.name, r.scale, Path::ThroughFull)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(40);
    }
    // Zoomed out from the fitted picture, the picture loaded for the view is reduced further.
    for (const row& r : {row{"20", 0.2}, row{"12.5", 0.125}}) {
      const std::string name = prefix + r.name + "-from-fit";
      benchmark::RegisterBenchmark(("quality/" + name).c_str(), viewQuality, kind, name, r.scale,
                                   Path::FromFit)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(40);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
