// The whole road of a 6000 × 4000 JPEG of about 10 MB from the host to the screen, in one
// process: a host thread serves the picture through a real pipe in 65536-byte content.read
// replies, the content broker gathers it, Load decodes it and turns it upright, and the
// display step (the one-block copy into a display image, its conversion to a pixmap and the
// scene's new item) runs under the offscreen platform. The reference, in the same run, is a
// bare tjDecompress2 of the same bytes into a freshly allocated buffer. Each road runs twice:
// with the pixel block kept from the picture before (the user going from picture to picture),
// and with fresh memory (the first picture after the window was closed).
//
// BM_OpenToPainted is the road as the user meets it: the real window, its view 1280 × 880
// pixels, opened with the loader the session loop gives it over the real broker and pipes, from
// Open until the fitted picture is painted; for the JPEG and for the same photo as a PNG of
// about 49 MB. Its references are the bare library decodes of the whole picture into a buffer
// whose pages are already touched: tjDecompress2 and spng_decode_image.
//
// The pictures are made in code on the first run and kept beside this executable.

#include <QApplication>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QMainWindow>
#include <QPixmap>

#include <benchmark/benchmark.h>
#include <spng.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "bench_support.h"
#include "picture/decode.h"
#include "pluginhost/records.h"
#include "pluginhost/stream.h"
#include "protocol/broker.h"
#include "qtui/display_pixmap.h"
#include "qtui/window.h"
#include "viewer/load.h"

namespace {

using benchsupport::Bytes;

constexpr std::int64_t kChunk = 65536;

struct Inputs {
  const Bytes& jpeg = benchsupport::photo().jpeg;
  Bytes png = testsupport::ReadFile(testsupport::CachedFile("photo-6000x4000-7.png", [] {
    return testsupport::EncodePng(testsupport::PhotoPixels(6000, 4000, {}));
  }));
  std::vector<std::string> replies = benchsupport::replyLines(jpeg, kChunk);
  std::vector<std::string> replies6 = benchsupport::replyLines(benchsupport::photo().jpeg6, kChunk);
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

void BM_TurboJpegReference(benchmark::State& state) {
  benchsupport::turboJpegReference(state, inputs().jpeg);
}

// One open action per iteration: a new broker, the read of the entry, Load, and the display
// step the window takes when the picture arrives.
void BM_LoadAndDisplay(benchmark::State& state) {
  const std::vector<std::string>& replies =
      state.range(0) == 6 ? inputs().replies6 : inputs().replies;
  benchsupport::wire w(replies);
  pluginhost::LineReader scanner(w.pluginInput());
  pluginhost::MessageWriter encoder(w.pluginOutput());
  const pluginhost::Message parent = testsupport::OpenEnvelope("act-1");
  const pluginhost::ViewerReference ref =
      testsupport::Selection({"photo.jpg"}, testsupport::Handle(1, kChunk));
  const bool fresh = state.range(1) != 0;
  QGraphicsScene scene;
  for (auto _ : state) {
    if (fresh) benchsupport::freshPixelMemory(state);
    protocol::contentBroker broker(scanner, encoder, parent, *ref.Content);
    const pluginhost::ContentReader reader = [&broker](const base::CancelContext& ctx,
                                                       std::int64_t index) {
      return broker.read(ctx, index);
    };
    viewer::LoadResult loaded = viewer::Load(base::CancelContext(), 0, reader, ref);
    broker.waitIdle();
    if (!loaded.Image) {
      state.SkipWithError("Load failed");
      break;
    }
    scene.clear();
    const QPixmap pixmap = qtui::DisplayPixmap(*loaded.Image);
    if (pixmap.isNull()) {
      state.SkipWithError("no display pixmap");
      break;
    }
    QGraphicsPixmapItem* item = scene.addPixmap(pixmap);
    item->setTransformationMode(Qt::SmoothTransformation);
    scene.setSceneRect(0, 0, static_cast<qreal>(loaded.Image->Width),
                       static_cast<qreal>(loaded.Image->Height));
    benchmark::DoNotOptimize(item);
  }
  scene.clear();
}

void BM_TurboJpegWarmReference(benchmark::State& state) {
  benchsupport::turboJpegWarmReference(state, inputs().jpeg);
}

void BM_SpngWarmReference(benchmark::State& state) {
  const Bytes& png = inputs().png;
  std::vector<unsigned char> out;
  for (auto _ : state) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    std::size_t size = 0;
    spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
    if (out.size() != size) {
      state.PauseTiming();
      out.assign(size, 1);
      state.ResumeTiming();
    }
    if (spng_decode_image(ctx, out.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0) {
      state.SkipWithError("spng_decode_image failed");
    }
    benchmark::DoNotOptimize(out.data());
    spng_ctx_free(ctx);
  }
}

// The window of BM_OpenToPainted, made once, its view's viewport 1280 × 880 pixels. It goes
// before the Qt application does (main).
std::unique_ptr<qtui::Window>& windowSlot() {
  static std::unique_ptr<qtui::Window> window;
  return window;
}

qtui::Window& viewWindow() {
  std::unique_ptr<qtui::Window>& window = windowSlot();
  if (!window) {
    std::unique_ptr<qtui::Window> w = qtui::Window::New();
    QMainWindow* main = w->Main();
    QGraphicsView* view = main->findChild<QGraphicsView*>("lumascope.image");
    main->show();
    QCoreApplication::processEvents();
    main->resize(main->size() - view->maximumViewportSize() + QSize(1280, 880));
    QCoreApplication::processEvents();
    if (view->maximumViewportSize() != QSize(1280, 880)) std::abort();
    main->close();
    window = std::move(w);
  }
  return *window;
}

// Open of the window with a fresh action serving the picture, until the fitted picture is
// painted. The user closes the window after each, as after every action.
void BM_OpenToPainted(benchmark::State& state) {
  const bool png = state.range(0) != 0;
  const std::vector<Bytes> entries = {png ? inputs().png : inputs().jpeg};
  const pluginhost::ViewerReference ref =
      testsupport::Selection({png ? "photo.png" : "photo.jpg"}, testsupport::Handle(1, kChunk));
  qtui::Window& window = viewWindow();
  QGraphicsView* view = window.Main()->findChild<QGraphicsView*>("lumascope.image");
  int number = 0;
  for (auto _ : state) {
    benchsupport::HostedAction act("act-" + std::to_string(++number), entries,
                                   testsupport::Handle(1, kChunk));
    const auto start = std::chrono::steady_clock::now();
    if (window.Open(ref, act.loader())) {
      state.SkipWithError("Open failed");
      break;
    }
    benchsupport::RunUntil([&] { return benchsupport::Shows(window, 1, 1); });
    view->viewport()->repaint();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    window.Main()->close();
  }
}

#define LOAD_BENCH(b) BENCHMARK(b)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(5)

LOAD_BENCH(BM_TurboJpegReference)->UseRealTime();
LOAD_BENCH(BM_LoadAndDisplay)
    ->ArgNames({"orientation", "fresh"})
    ->ArgsProduct({{1, 6}, {0, 1}})
    ->UseRealTime();
LOAD_BENCH(BM_TurboJpegWarmReference)->UseRealTime();
LOAD_BENCH(BM_SpngWarmReference)->UseRealTime();
LOAD_BENCH(BM_OpenToPainted)->ArgName("png")->Arg(0)->Arg(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchsupport::OffscreenApp app(argv);
  inputs();
  benchsupport::RatioReporter reporter(
      {{"BM_LoadAndDisplay/orientation:1/fresh:0", "BM_TurboJpegReference", 1.25},
       {"BM_LoadAndDisplay/orientation:6/fresh:0", "BM_TurboJpegReference", 1.35},
       {"BM_LoadAndDisplay/orientation:1/fresh:1", "BM_TurboJpegReference", 1.25},
       {"BM_LoadAndDisplay/orientation:6/fresh:1", "BM_TurboJpegReference", 1.35},
       {"BM_OpenToPainted/png:0", "BM_TurboJpegWarmReference", 0.35},
       {"BM_OpenToPainted/png:1", "BM_SpngWarmReference", 1.2}});
  const int status = benchsupport::runInterleaved(argc, argv, reporter);
  windowSlot().reset();
  return status;
}
