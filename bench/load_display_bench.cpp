// The whole road of a 6000 × 4000 JPEG of about 10 MB from the host to the screen, in one
// process: a host thread serves the picture through a real pipe in 65536-byte content.read
// replies, the content broker gathers it, Load decodes it and turns it upright, and the
// display step (the one-block copy into a display image, its conversion to a pixmap and the
// scene's new item) runs under the offscreen platform. The reference, in the same run, is a
// bare tjDecompress2 of the same bytes into a freshly allocated buffer. Each road runs twice:
// with the pixel block kept from the picture before (the user going from picture to picture),
// and with fresh memory (the first picture after the window was closed). The picture is made
// in code on the first run and kept beside this executable.

#include <QApplication>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPixmap>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "bench_support.h"
#include "pluginhost/records.h"
#include "pluginhost/stream.h"
#include "protocol/broker.h"
#include "qtui/window.h"
#include "viewer/content.h"

namespace {

using benchsupport::Bytes;

constexpr std::int64_t kChunk = 65536;

struct Inputs {
  const Bytes& jpeg = benchsupport::photo().jpeg;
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
    const viewer::ContentReader reader = [&broker](const base::CancelContext& ctx,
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

#define LOAD_BENCH(b) BENCHMARK(b)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(5)

LOAD_BENCH(BM_TurboJpegReference)->UseRealTime();
LOAD_BENCH(BM_LoadAndDisplay)
    ->ArgNames({"orientation", "fresh"})
    ->ArgsProduct({{1, 6}, {0, 1}})
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchsupport::OffscreenApp app(argv);
  inputs();
  benchsupport::RatioReporter reporter(
      {{"BM_LoadAndDisplay/orientation:1/fresh:0", "BM_TurboJpegReference", 1.25},
       {"BM_LoadAndDisplay/orientation:6/fresh:0", "BM_TurboJpegReference", 1.35},
       {"BM_LoadAndDisplay/orientation:1/fresh:1", "BM_TurboJpegReference", 1.25},
       {"BM_LoadAndDisplay/orientation:6/fresh:1", "BM_TurboJpegReference", 1.35}});
  return benchsupport::runInterleaved(argc, argv, reporter);
}
