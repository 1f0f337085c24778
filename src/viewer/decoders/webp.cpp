#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

#include "viewer/decoders/codecs.h"

namespace viewer::decoders {
namespace {

struct AnimDeleter {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

struct IncrementalDeleter {
  void operator()(WebPIDecoder* d) const { WebPIDelete(d); }
};

bool features(std::span<const std::uint8_t> bytes, WebPBitstreamFeatures& f) {
  return WebPGetFeatures(bytes.data(), bytes.size(), &f) == VP8_STATUS_OK && f.width > 0 &&
         f.height > 0;
}

// The first frame of an animation, composed on the canvas as the animation shows it, handed on
// from the animation decoder's own canvas.
Status decodeFirstFrame(std::span<const std::uint8_t> bytes, RowSink& sink) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return Status::Damaged;
  options.color_mode = MODE_RGBA;  // straight alpha
  options.use_threads = 0;
  const WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPAnimDecoder, AnimDeleter> dec(WebPAnimDecoderNew(&data, &options));
  WebPAnimInfo info{};
  if (!dec || !WebPAnimDecoderGetInfo(dec.get(), &info)) return Status::Damaged;
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp)) return Status::Damaged;
  BandWriter out(sink);
  if (Status st = out.start(info.canvas_width, info.canvas_height, true); st != Status::Ok)
    return st;
  return out.pass(frame);
}

}  // namespace

Status ProbeWebp(std::span<const std::uint8_t> bytes, Info& out) {
  WebPBitstreamFeatures f{};
  if (!features(bytes, f)) return Status::Unsupported;
  out = Info{};
  out.Format = "webp";
  out.Width = f.width;
  out.Height = f.height;
  return Status::Ok;
}

// libwebp decodes a still picture into memory of the whole picture's size, so it goes out in
// one band. Its incremental decoder is given all the bytes at once: for bytes that break off or
// are damaged part way it still tells how many rows from the top it finished.
Status DecodeWebp(std::span<const std::uint8_t> bytes, RowSink& sink) {
  WebPBitstreamFeatures f{};
  if (!features(bytes, f)) return Status::Damaged;
  if (f.has_animation) return decodeFirstFrame(bytes, sink);
  BandWriter out(sink);
  if (Status st = out.start(f.width, f.height, true); st != Status::Ok) return st;
  const std::size_t stride = static_cast<std::size_t>(f.width) * 4;
  // Straight alpha; pictures without alpha come out opaque.
  std::unique_ptr<WebPIDecoder, IncrementalDeleter> dec(
      WebPINewRGB(MODE_RGBA, out.open(), stride * f.height, static_cast<int>(stride)));
  if (!dec) return Status::OutOfMemory;
  if (WebPIUpdate(dec.get(), bytes.data(), bytes.size()) == VP8_STATUS_OK) return out.close();
  int rows = 0;
  if (!WebPIDecGetRGB(dec.get(), &rows, nullptr, nullptr, nullptr)) rows = 0;
  out.cut(rows);
  return Status::Damaged;
}

}  // namespace viewer::decoders
