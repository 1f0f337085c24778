#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "picture/decoders/codecs.h"

namespace picture::decoders {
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
  if (Status st = out.Start(info.canvas_width, info.canvas_height, true); st != Status::Ok)
    return st;
  return out.Pass(frame);
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// The first ICCP chunk's profile and the number of animation frames (ANMF chunks), from a walk
// over the chunks of the RIFF container: a header each, the payload stepped over. The walk ends
// where the container or the bytes end, or where a chunk is cut short.
void readChunks(std::span<const std::uint8_t> bytes, Info& out) {
  constexpr std::size_t kRiffHeader = 12;
  constexpr std::size_t kChunkHeader = 8;
  const std::size_t end = std::min<std::size_t>(bytes.size(), std::size_t{le32(&bytes[4])} + 8);
  std::int64_t frames = 0;
  bool profileSeen = false;
  for (std::size_t p = kRiffHeader; end > p && end - p >= kChunkHeader;) {
    const std::uint8_t* fourcc = bytes.data() + p;
    const std::size_t size = le32(fourcc + 4);
    if (size > end - p - kChunkHeader) break;
    if (std::memcmp(fourcc, "ANMF", 4) == 0) ++frames;
    if (std::memcmp(fourcc, "ICCP", 4) == 0 && !profileSeen) {
      profileSeen = true;
      if (size > 0 && size <= kMaxColourProfileBytes) {
        const std::uint8_t* data = fourcc + kChunkHeader;
        out.ColourProfile.assign(data, data + size);
      }
    }
    // Payloads of odd size are padded to an even one.
    p += kChunkHeader + size + (size & 1);
  }
  if (out.Animated) out.Frames = frames;
}

}  // namespace

Status ProbeWebp(std::span<const std::uint8_t> bytes, Info& out) {
  WebPBitstreamFeatures f{};
  if (!features(bytes, f)) return Status::Unsupported;
  out = Info{};
  out.Format = "webp";
  out.Width = f.width;
  out.Height = f.height;
  out.Animated = f.has_animation != 0;
  readChunks(bytes, out);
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
  if (Status st = out.Start(f.width, f.height, true); st != Status::Ok) return st;
  const std::size_t stride = static_cast<std::size_t>(f.width) * 4;
  // Straight alpha; pictures without alpha come out opaque.
  std::unique_ptr<WebPIDecoder, IncrementalDeleter> dec(
      WebPINewRGB(MODE_RGBA, out.Open(), stride * f.height, static_cast<int>(stride)));
  if (!dec) return Status::OutOfMemory;
  if (WebPIUpdate(dec.get(), bytes.data(), bytes.size()) == VP8_STATUS_OK) return out.Close();
  int rows = 0;
  if (!WebPIDecGetRGB(dec.get(), &rows, nullptr, nullptr, nullptr)) rows = 0;
  out.Cut(rows);
  return Status::Damaged;
}

}  // namespace picture::decoders
