// The time from pressing Right to the next 6000 × 4000 JPEG on screen, with and without reading
// ahead, in the same run: the real window (offscreen platform), its controller and loader, and
// the real content broker over pipes, with a host thread in the same process serving the two
// JPEG files piece by piece. Before each press the user looks at the first picture for a while,
// as a person does. The window's display step alone (putting the picture as loaded for the view
// on screen, painting included) is measured alongside: with reading ahead a press should cost
// that and at most one 20 ms refresh tick more. The final picture's time is measured too
// (with_final_ms): until the picture item draws what it wants, with no reduction awaited.
//
// BM_DecodesPerPicture counts the decodes a user's steps cost: a picture opened fitted, the window
// maximised, full screen and back, Right to the next picture (read ahead) and Left back. Each load
// the loader serves is a decode of the entry's content; the goal is one per picture. It also
// reports the share of the steps to a read-ahead picture that showed the final picture at once
// (final_at_once).
//
// The pictures are made in code on the first run and kept beside this executable.

#include <QAction>
#include <QApplication>
#include <QGraphicsItem>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "bench_support.h"
#include "picture/decode.h"
#include "pluginhost/records.h"
#include "qtui/display_pixmap.h"
#include "qtui/picture_item.h"
#include "qtui/window.h"
#include "viewer/controller.h"
#include "viewer/load.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kChunk = 65536;
// How long the user looks at the first picture before pressing Right.
constexpr auto kLookAt = std::chrono::milliseconds(500);

// Two different 6000 × 4000 JPEGs of about 6.6 MB, made once.
const std::vector<Bytes>& pictures() {
  static const std::vector<Bytes> files = [] {
    std::vector<Bytes> out;
    for (std::uint32_t seed : {7u, 8u}) {
      const std::string name = "navigate-6000x4000-" + std::to_string(seed) + ".jpg";
      out.push_back(testsupport::ReadFile(testsupport::CachedFile(name, [seed] {
        return testsupport::EncodeJpeg(
            testsupport::PhotoPixels(6000, 4000, {.Seed = seed, .Grain = 4.6}), 90);
      })));
    }
    return out;
  }();
  return files;
}

pluginhost::ContentHandle handle() {
  return testsupport::Handle(2, kChunk);
}

void runFor(Clock::duration d) {
  const Clock::time_point until = Clock::now() + d;
  benchsupport::RunUntil([&] { return Clock::now() >= until; });
}

bool shows(qtui::Window& window, int position) {
  return benchsupport::Shows(window, position, 2);
}

QGraphicsView* viewOf(qtui::Window& window) {
  return window.Main()->findChild<QGraphicsView*>("lumascope.image");
}

// The picture item, once it draws what it wants for its latest paint.
bool settledNow(qtui::Window& window) {
  const QList<QGraphicsItem*> items = viewOf(window)->scene()->items();
  const auto* item = items.size() == 1 ? dynamic_cast<qtui::PictureItem*>(items.front()) : nullptr;
  return item && item->Settled();
}

// Paints the view and waits until the picture item draws what it wants; twice, a while apart, as
// a larger picture may still come.
void settle(qtui::Window& window) {
  for (int i = 0; i < 2; ++i) {
    viewOf(window)->viewport()->repaint();
    benchsupport::RunUntil([&] { return settledNow(window); });
    runFor(std::chrono::milliseconds(150));
  }
}

// Seconds from pressing Right in a window showing the first picture until the second one is on
// screen (painted), in a fresh action; and until its final picture is (`final`).
double pressRight(qtui::Window& window, bool prefetch, int number, double* final = nullptr) {
  const pluginhost::ViewerReference ref =
      testsupport::Selection({"first.jpg", "second.jpg"}, handle());
  benchsupport::HostedAction act("act-" + std::to_string(number), pictures(), handle());
  if (window.Open(ref, act.loader())) std::abort();
  benchsupport::RunUntil([&] { return shows(window, 1); });
  if (prefetch) benchsupport::RunUntil([&] { return act.loaded(1); });
  runFor(kLookAt);

  const Clock::time_point pressed = Clock::now();
  window.Main()->findChild<QAction*>("viewer.next")->trigger();
  benchsupport::RunUntil([&] { return shows(window, 2); });
  viewOf(window)->viewport()->repaint();
  const double seconds = std::chrono::duration<double>(Clock::now() - pressed).count();
  if (final) {
    benchsupport::RunUntil([&] { return settledNow(window); });
    viewOf(window)->viewport()->repaint();
    *final = std::chrono::duration<double>(Clock::now() - pressed).count();
  }
  window.Main()->close();
  return seconds;
}

// Seconds for the window's display step alone, for a decoded picture: the display pixmap, the
// scene's item, the fit and one paint of a view of the window's view size.
double displayStep(QGraphicsView& view, const picture::Picture& picture) {
  const Clock::time_point start = Clock::now();
  QGraphicsScene& scene = *view.scene();
  scene.clear();
  QGraphicsPixmapItem* item = scene.addPixmap(qtui::DisplayPixmap(picture));
  item->setTransformationMode(Qt::SmoothTransformation);
  scene.setSceneRect(0, 0, static_cast<qreal>(picture.Width), static_cast<qreal>(picture.Height));
  view.fitInView(scene.sceneRect(), Qt::KeepAspectRatio);
  view.viewport()->repaint();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Each iteration measures the three one after the other, so that the machine's load of the
// moment weighs on all of them alike. The time reported is the press with reading ahead; the
// counters give the medians in milliseconds and their ratios.
void navigateRight(benchmark::State& state) {
  std::unique_ptr<qtui::Window> without = qtui::Window::New(viewer::Prefetch::Off);
  std::unique_ptr<qtui::Window> with = qtui::Window::New(viewer::Prefetch::On);
  // The picture as the window's loader gives it for the view it will be shown in.
  with->Main()->show();
  QCoreApplication::processEvents();
  const QSize viewSize = with->Main()->findChild<QGraphicsView*>("lumascope.image")->size();
  with->Main()->hide();
  const viewer::LoadResult decoded =
      picture::DecodeForView(base::CancelContext(), std::make_shared<const Bytes>(pictures()[1]),
                             {viewSize.width(), viewSize.height()});
  if (!decoded.Image) {
    state.SkipWithError("decode failed");
    return;
  }
  QGraphicsScene scene;
  QGraphicsView view(&scene);
  view.resize(viewSize);
  view.show();

  std::vector<double> withoutTimes, withTimes, finalTimes, displayTimes;
  int number = 0;
  for (auto _ : state) {
    withoutTimes.push_back(pressRight(*without, false, ++number));
    double final = 0;
    withTimes.push_back(pressRight(*with, true, ++number, &final));
    finalTimes.push_back(final);
    displayTimes.push_back(displayStep(view, *decoded.Image));
    state.SetIterationTime(withTimes.back());
  }
  const double withMs = 1000 * median(withTimes), withoutMs = 1000 * median(withoutTimes),
               displayMs = 1000 * median(displayTimes);
  state.counters["without_ms"] = withoutMs;
  state.counters["with_ms"] = withMs;
  state.counters["with_final_ms"] = 1000 * median(finalTimes);
  state.counters["display_ms"] = displayMs;
  state.counters["with/without"] = withMs / withoutMs;
  state.counters["with-display_ms"] = withMs - displayMs;
}
BENCHMARK(navigateRight)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

void decodesPerPicture(benchmark::State& state) {
  std::unique_ptr<qtui::Window> window = qtui::Window::New(viewer::Prefetch::On);
  const auto trigger = [&](const char* name) {
    window->Main()->findChild<QAction*>(name)->trigger();
  };
  double decodes[2] = {0, 0};
  int atOnce = 0, steps = 0, number = 0;
  for (auto _ : state) {
    const pluginhost::ViewerReference ref =
        testsupport::Selection({"first.jpg", "second.jpg"}, handle());
    benchsupport::HostedAction act("decodes-" + std::to_string(++number), pictures(), handle());
    auto counts = std::make_shared<std::array<std::atomic<int>, 2>>();
    const viewer::Loader counted = [inner = act.loader(), counts](
                                       const base::CancelContext& ctx,
                                       const pluginhost::ViewerReference& r, std::int64_t index,
                                       const viewer::LoadNeed& need) {
      ++(*counts)[static_cast<std::size_t>(index)];
      return inner(ctx, r, index, need);
    };
    window->Main()->showNormal();
    if (window->Open(ref, counted)) std::abort();
    benchsupport::RunUntil([&] { return shows(*window, 1); });
    settle(*window);
    window->Main()->showMaximized();
    settle(*window);
    trigger("viewer.fullscreen");
    settle(*window);
    trigger("viewer.fullscreen");
    settle(*window);
    benchsupport::RunUntil([&] { return act.loaded(1); });
    trigger("viewer.next");
    benchsupport::RunUntil([&] { return shows(*window, 2); });
    viewOf(*window)->viewport()->repaint();
    atOnce += settledNow(*window) ? 1 : 0;
    ++steps;
    settle(*window);
    trigger("viewer.previous");
    benchsupport::RunUntil([&] { return shows(*window, 1); });
    settle(*window);
    window->Main()->close();
    decodes[0] += (*counts)[0];
    decodes[1] += (*counts)[1];
  }
  state.counters["decodes_first"] = decodes[0] / static_cast<double>(state.iterations());
  state.counters["decodes_second"] = decodes[1] / static_cast<double>(state.iterations());
  state.counters["final_at_once"] = static_cast<double>(atOnce) / steps;
}
BENCHMARK(decodesPerPicture)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::runOffscreen(argc, argv);
}
