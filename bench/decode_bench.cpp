// Decode of a 6000 × 4000 photo-like picture against a bare library decode of the same bytes
// in the same run: JPEG (upright, and with EXIF orientation 6) against tjDecompress2 to RGBA,
// PNG against spng_decode_image to RGBA8, each reference into a freshly allocated buffer. And
// the JPEG decoded at 1/2, 1/4 and 1/8 of its size, as a view that needs less than the whole
// picture asks for it, against tjDecompress2 at the same scale. HEIC and AVIF (heif codec)
// against libheif's heif_decode_image to interleaved RGBA of the same bytes. And JPEG XL, lossy
// (distance 1) and lossless, against libjxl's own decode of the first frame to RGBA on the same
// thread pool (as many threads as the machine has) into a freshly allocated buffer. The pictures
// are made in code on the first run and kept beside this executable. After the runs each Decode's
// best times (wall clock and CPU, the latter steadier on a busy machine) are printed as multiples
// of its reference's. And a 6000 × 4000 JPEG with restart markers, which the decode splits
// over two threads, at full size and at 1/2 (what a view of 1920 × 1080 asks for), against its
// decode on one thread and tjDecompress2 at the same scale.

#include <benchmark/benchmark.h>
#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>
#include <libheif/heif.h>
#include <spng.h>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>
#include <cstdio>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_support.h"
#include "picture/decode.h"
#include "picture/decoders/codecs.h"
#include "picture/decoders/decoder.h"
#include "support/heif_writer.h"
#include "support/jxl_bytes.h"
#include "viewer/load.h"

namespace {

using benchsupport::Bytes;

struct Inputs {
  const Bytes& jpeg = benchsupport::photo().jpeg;
  const Bytes& jpeg6 = benchsupport::photo().jpeg6;
  Bytes png = testsupport::ReadFile(testsupport::CachedFile("photo-6000x4000-7.png", [] {
    return testsupport::EncodePng(testsupport::PhotoPixels(6000, 4000, {}));
  }));
  Bytes heic = heif("photo-6000x4000-7-q80.heic", false);
  Bytes avif = heif("photo-6000x4000-7-q80.avif", true);

  // Encoding 24 megapixels takes a minute or more; the file is kept.
  static Bytes heif(const std::string& name, bool avif) {
    return testsupport::ReadFile(testsupport::CachedFile(name, [avif] {
      const testsupport::RgbPixels rgb = testsupport::PhotoPixels(6000, 4000, {});
      testsupport::HeifSettings s;
      s.Avif = avif;
      s.Quality = 80;
      return testsupport::EncodeHeif(6000, 4000,
                                     std::vector<std::uint16_t>(rgb.Rgb.begin(), rgb.Rgb.end()), s);
    }));
  }
};

// The photo as JPEG XL: libjxl's effort 3, whose files decode as fast as its slower efforts'.
Bytes photoJxl(const std::string& name, float distance) {
  return testsupport::ReadFile(testsupport::CachedFile(name, [distance] {
    const testsupport::RgbPixels rgb = testsupport::PhotoPixels(6000, 4000, {});
    testsupport::JxlPicture p;
    p.Width = 6000;
    p.Height = 4000;
    p.Distance = distance;
    Bytes rgba(rgb.Rgb.size() / 3 * 4, 255);
    for (std::size_t i = 0, o = 0; i < rgb.Rgb.size(); i += 3, o += 4)
      std::copy_n(&rgb.Rgb[i], 3, &rgba[o]);
    p.Frames = {std::move(rgba)};
    return testsupport::EncodeJxl(p);
  }));
}

struct JxlInputs {
  Bytes lossy = photoJxl("photo-6000x4000-7-d1.jxl", 1);
  Bytes lossless = photoJxl("photo-6000x4000-7-d0.jxl", 0);
};

const JxlInputs& jxlInputs() {
  static const JxlInputs in;
  return in;
}

const Bytes& jxlInput(const benchmark::State& state) {
  return state.range(0) == 0 ? jxlInputs().lossless : jxlInputs().lossy;
}

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

// The photo as a camera stores it: 4:2:0, quality 90, a restart marker after every MCU row.
Bytes restartJpeg() {
  return testsupport::ReadFile(testsupport::CachedFile("photo-6000x4000-7-q90-rst.jpg", [] {
    const testsupport::RgbPixels rgb = testsupport::PhotoPixels(6000, 4000, {});
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = 6000;
    c.image_height = 4000;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    c.restart_in_rows = 1;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
      auto* row = const_cast<JSAMPROW>(rgb.Rgb.data() + std::size_t{c.next_scanline} * 6000 * 3);
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    Bytes bytes(out, out + size);
    jpeg_destroy_compress(&c);
    std::free(out);
    return bytes;
  }));
}

const Bytes& restartInput() {
  static const Bytes jpeg = restartJpeg();
  return jpeg;
}

void BM_TurboJpegReference(benchmark::State& state) {
  benchsupport::turboJpegReference(state, inputs().jpeg);
}

// With fresh memory (second argument 1) the pixel block kept from the previous picture is
// freed first, as for the first picture after the window was closed; otherwise each decode
// gets the block of the one before, as when the user goes from picture to picture.
void BM_DecodeJpeg(benchmark::State& state) {
  const Bytes& jpeg = state.range(0) == 6 ? inputs().jpeg6 : inputs().jpeg;
  const bool fresh = state.range(1) != 0;
  for (auto _ : state) {
    if (fresh) benchsupport::freshPixelMemory(state);
    viewer::LoadResult r = picture::Decode({}, jpeg);
    if (!r.Image) state.SkipWithError("Decode failed");
    benchmark::DoNotOptimize(r.Image.get());
  }
}

void BM_SpngReference(benchmark::State& state) {
  const Bytes& png = inputs().png;
  for (auto _ : state) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    std::size_t size = 0;
    spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
    auto out = std::make_unique_for_overwrite<unsigned char[]>(size);
    if (spng_decode_image(ctx, out.get(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0) {
      state.SkipWithError("spng_decode_image failed");
    }
    benchmark::DoNotOptimize(out.get());
    spng_ctx_free(ctx);
  }
}

void BM_DecodePng(benchmark::State& state) {
  const Bytes& png = inputs().png;
  const bool fresh = state.range(0) != 0;
  for (auto _ : state) {
    if (fresh) benchsupport::freshPixelMemory(state);
    viewer::LoadResult r = picture::Decode({}, png);
    if (!r.Image) state.SkipWithError("Decode failed");
    benchmark::DoNotOptimize(r.Image.get());
  }
}

const Bytes& heifInput(benchmark::State& state) {
  return state.range(0) == 0 ? inputs().heic : inputs().avif;
}

// libheif's own decode of the primary image, transforms applied, into the RGBA image it
// allocates afresh each time.
void BM_LibheifReference(benchmark::State& state) {
  const Bytes& bytes = heifInput(state);
  for (auto _ : state) {
    heif_context* ctx = heif_context_alloc();
    heif_context_read_from_memory_without_copy(ctx, bytes.data(), bytes.size(), nullptr);
    heif_image_handle* handle = nullptr;
    heif_context_get_primary_image_handle(ctx, &handle);
    heif_image* image = nullptr;
    if (heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA,
                          nullptr)
            .code != heif_error_Ok)
      state.SkipWithError("heif_decode_image failed");
    int stride = 0;
    benchmark::DoNotOptimize(
        heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride));
    heif_image_release(image);
    heif_image_handle_release(handle);
    heif_context_free(ctx);
  }
}

void BM_DecodeHeif(benchmark::State& state) {
  const Bytes& bytes = heifInput(state);
  const bool fresh = state.range(1) != 0;
  for (auto _ : state) {
    if (fresh) benchsupport::freshPixelMemory(state);
    viewer::LoadResult r = picture::Decode({}, bytes);
    if (!r.Image) state.SkipWithError("Decode failed");
    benchmark::DoNotOptimize(r.Image.get());
  }
}

// Keeps a reduced decode in a picture of its size, the rows written there by the codec.
class ReducedSink : public picture::decoders::RowSink {
 public:
  picture::decoders::Status Start(std::int64_t width, std::int64_t height) override {
    picture_ = picture::Picture::Uninitialised(width, height);
    return picture::decoders::Status::Ok;
  }
  std::uint8_t* Place(std::int64_t y, std::int64_t) override { return picture_->Row(y); }
  picture::decoders::Status Band(const picture::PixelRows&, std::int64_t) override {
    return picture::decoders::Status::Ok;
  }
  const picture::Picture* picture() const { return picture_.get(); }

 private:
  std::unique_ptr<picture::Picture> picture_;
};

void BM_DecodeJpegReduced(benchmark::State& state) {
  const Bytes& jpeg = inputs().jpeg;
  const picture::decoders::Codec* codec = picture::decoders::FindCodec(jpeg);
  const auto reduction = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ReducedSink sink;
    if (picture::decoders::DecodeRows(*codec, jpeg, reduction, sink) !=
        picture::decoders::Status::Ok) {
      state.SkipWithError("DecodeRows failed");
    }
    benchmark::DoNotOptimize(sink.picture());
  }
}

// The restart-marked photo at 1/reduction: DecodeRows, which decodes it on two threads, against
// the same decode on one thread and against tjDecompress2 at the same scale. 2 is the reduction
// a view of 1920 × 1080 asks for. The wall clock is the figure; on a machine whose cores are
// busy with other work the two threads seldom run at once.
void BM_DecodeJpegRestart(benchmark::State& state) {
  const Bytes& jpeg = restartInput();
  const picture::decoders::Codec* codec = picture::decoders::FindCodec(jpeg);
  const auto reduction = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ReducedSink sink;
    if (picture::decoders::DecodeRows(*codec, jpeg, reduction, sink) !=
        picture::decoders::Status::Ok) {
      state.SkipWithError("DecodeRows failed");
    }
    benchmark::DoNotOptimize(sink.picture());
  }
}

void BM_DecodeJpegRestartOneThread(benchmark::State& state) {
  const Bytes& jpeg = restartInput();
  const auto reduction = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ReducedSink sink;
    if (picture::decoders::DecodeJpegOneThread(jpeg, reduction, sink) !=
        picture::decoders::Status::Ok) {
      state.SkipWithError("DecodeJpegOneThread failed");
    }
    benchmark::DoNotOptimize(sink.picture());
  }
}

void BM_TurboJpegRestartReference(benchmark::State& state) {
  benchsupport::turboJpegReference(state, restartInput(), static_cast<int>(state.range(0)));
}

// The whole road for a view of 1920 × 1080: probe, the decode at 1/2 on two threads, its
// reduction to the view's size and the levels.
void BM_DecodeJpegRestartForView(benchmark::State& state) {
  const auto content = std::make_shared<const base::Bytes>(restartInput());
  for (auto _ : state) {
    viewer::LoadResult r = picture::DecodeForView({}, content, {1920, 1080});
    if (!r.Image) state.SkipWithError("Decode failed");
    benchmark::DoNotOptimize(r.Image.get());
  }
}

void BM_TurboJpegReducedReference(benchmark::State& state) {
  benchsupport::turboJpegReference(state, inputs().jpeg, static_cast<int>(state.range(0)));
}

void BM_LibjxlReference(benchmark::State& state) {
  const Bytes& bytes = jxlInput(state);
  for (auto _ : state) {
    JxlDecoder* dec = JxlDecoderCreate(nullptr);
    void* runner =
        JxlThreadParallelRunnerCreate(nullptr, JxlThreadParallelRunnerDefaultNumWorkerThreads());
    JxlDecoderSetParallelRunner(dec, JxlThreadParallelRunner, runner);
    JxlDecoderSubscribeEvents(dec, JXL_DEC_FULL_IMAGE);
    JxlDecoderSetInput(dec, bytes.data(), bytes.size());
    JxlDecoderCloseInput(dec);
    const JxlPixelFormat format{4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    std::unique_ptr<unsigned char[]> out;
    for (bool done = false; !done;) {
      switch (JxlDecoderProcessInput(dec)) {
        case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
          std::size_t size = 0;
          JxlDecoderImageOutBufferSize(dec, &format, &size);
          out = std::make_unique_for_overwrite<unsigned char[]>(size);
          JxlDecoderSetImageOutBuffer(dec, &format, out.get(), size);
          break;
        }
        case JXL_DEC_FULL_IMAGE:
          done = true;
          break;
        default:
          state.SkipWithError("libjxl failed");
          done = true;
      }
    }
    benchmark::DoNotOptimize(out.get());
    JxlThreadParallelRunnerDestroy(runner);
    JxlDecoderDestroy(dec);
  }
}

void BM_DecodeJxl(benchmark::State& state) {
  const Bytes& bytes = jxlInput(state);
  for (auto _ : state) {
    benchsupport::freshPixelMemory(state);
    viewer::LoadResult r = picture::Decode({}, bytes);
    if (!r.Image) state.SkipWithError("Decode failed");
    benchmark::DoNotOptimize(r.Image.get());
  }
}

// Other work on the machine only ever slows a run down, so the best of several repetitions
// is the figure compared.
#define DECODE_BENCH(b) BENCHMARK(b)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5)

DECODE_BENCH(BM_TurboJpegReference);
DECODE_BENCH(BM_DecodeJpeg)->ArgNames({"orientation", "fresh"})->ArgsProduct({{1, 6}, {0, 1}});
DECODE_BENCH(BM_SpngReference);
DECODE_BENCH(BM_DecodePng)->ArgName("fresh")->Arg(0)->Arg(1);
DECODE_BENCH(BM_TurboJpegReducedReference)->ArgName("reduction")->Arg(2)->Arg(4)->Arg(8);
DECODE_BENCH(BM_DecodeJpegReduced)->ArgName("reduction")->Arg(2)->Arg(4)->Arg(8);
// Two threads: the figure is the wall clock; the CPU time is the whole process's.
DECODE_BENCH(BM_TurboJpegRestartReference)
    ->ArgName("reduction")
    ->Arg(1)
    ->Arg(2)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
DECODE_BENCH(BM_DecodeJpegRestartOneThread)
    ->ArgName("reduction")
    ->Arg(1)
    ->Arg(2)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
DECODE_BENCH(BM_DecodeJpegRestart)
    ->ArgName("reduction")
    ->Arg(1)
    ->Arg(2)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
DECODE_BENCH(BM_DecodeJpegRestartForView)->MeasureProcessCPUTime()->UseRealTime();
// avif 0: HEIC, 1: AVIF.
DECODE_BENCH(BM_LibheifReference)->ArgName("avif")->Arg(0)->Arg(1);
DECODE_BENCH(BM_DecodeHeif)->ArgNames({"avif", "fresh"})->ArgsProduct({{0, 1}, {0, 1}});
DECODE_BENCH(BM_LibjxlReference)
    ->ArgName("lossy")
    ->Arg(1)
    ->Arg(0)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
DECODE_BENCH(BM_DecodeJxl)
    ->ArgName("lossy")
    ->Arg(1)
    ->Arg(0)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  inputs();
  restartInput();
  jxlInputs();
  benchsupport::RatioReporter reporter(
      {{"BM_DecodeJpeg/orientation:1/fresh:1", "BM_TurboJpegReference", 1.05},
       {"BM_DecodeJpeg/orientation:6/fresh:1", "BM_TurboJpegReference", 1.3},
       {"BM_DecodePng/fresh:1", "BM_SpngReference", 0.6},
       {"BM_DecodeJpeg/orientation:1/fresh:0", "BM_TurboJpegReference", 1.05},
       {"BM_DecodeJpeg/orientation:6/fresh:0", "BM_TurboJpegReference", 1.3},
       {"BM_DecodePng/fresh:0", "BM_SpngReference", 0.6},
       {"BM_DecodeJpegReduced/reduction:2", "BM_TurboJpegReducedReference/reduction:2", 1.05},
       {"BM_DecodeJpegReduced/reduction:4", "BM_TurboJpegReducedReference/reduction:4", 1.05},
       {"BM_DecodeJpegReduced/reduction:8", "BM_TurboJpegReducedReference/reduction:8", 1.05},
       {"BM_DecodeJpegRestart/reduction:2", "BM_TurboJpegRestartReference/reduction:2", 0.6},
       {"BM_DecodeJpegRestart/reduction:2", "BM_DecodeJpegRestartOneThread/reduction:2", 0.6},
       {"BM_DecodeJpegRestart/reduction:1", "BM_TurboJpegRestartReference/reduction:1", 0.6},
       {"BM_DecodeJpegRestart/reduction:1", "BM_DecodeJpegRestartOneThread/reduction:1", 0.6},
       {"BM_DecodeJpegRestartForView", "BM_TurboJpegRestartReference/reduction:2", 0.6},
       {"BM_DecodeHeif/avif:0/fresh:1", "BM_LibheifReference/avif:0", 1.05},
       {"BM_DecodeHeif/avif:1/fresh:1", "BM_LibheifReference/avif:1", 1.05},
       {"BM_DecodeHeif/avif:0/fresh:0", "BM_LibheifReference/avif:0", 1.05},
       {"BM_DecodeHeif/avif:1/fresh:0", "BM_LibheifReference/avif:1", 1.05},
       {"BM_DecodeJxl/lossy:1", "BM_LibjxlReference/lossy:1", 1.05},
       {"BM_DecodeJxl/lossy:0", "BM_LibjxlReference/lossy:0", 1.05}});
  return benchsupport::runInterleaved(argc, argv, reporter);
}
