#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "picture/decoders/codecs.h"
#include "picture/frames.h"
#include "picture/limits.h"

namespace picture::decoders {
namespace {

struct animDeleter {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

using animDecoder = std::unique_ptr<WebPAnimDecoder, animDeleter>;

struct incrementalDeleter {
  void operator()(WebPIDecoder* d) const { WebPIDelete(d); }
};

struct demuxDeleter {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};

bool features(std::span<const std::uint8_t> bytes, WebPBitstreamFeatures& f) {
  return WebPGetFeatures(bytes.data(), bytes.size(), &f) == VP8_STATUS_OK && f.width > 0 &&
         f.height > 0;
}

// libwebp's decoder of an animation, which composes its frames on a canvas of its own
// (blending and disposal as WebP defines them) in straight-alpha RGBA on the calling thread,
// and what it tells of the animation; nullptr when the animation cannot be opened.
animDecoder openAnimation(std::span<const std::uint8_t> bytes, WebPAnimInfo& info) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return nullptr;
  options.color_mode = MODE_RGBA;  // straight alpha
  options.use_threads = 0;
  const WebPData data{bytes.data(), bytes.size()};
  animDecoder dec(WebPAnimDecoderNew(&data, &options));
  if (!dec || !WebPAnimDecoderGetInfo(dec.get(), &info)) return nullptr;
  return dec;
}

// The first frame of an animation, composed on the canvas as the animation shows it, handed on
// from the animation decoder's own canvas.
Status decodeFirstFrame(std::span<const std::uint8_t> bytes, RowSink& sink) {
  WebPAnimInfo info{};
  animDecoder dec = openAnimation(bytes, info);
  if (!dec) return Status::Damaged;
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp)) return Status::Damaged;
  BandWriter out(sink);
  if (Status st = out.Start(info.canvas_width, info.canvas_height, true); st != Status::Ok)
    return st;
  return out.Pass(frame);
}

// The frames after the first, composed by libwebp; its loop_count is the number of passes, 0 for
// ever.
class webpFrames : public FrameComposer {
 public:
  bool open(std::span<const std::uint8_t> bytes) {
    dec_ = openAnimation(bytes, info_);
    return dec_ && WithinPixelLimit(info_.canvas_width, info_.canvas_height);
  }

  PixelSize Size() const override { return {info_.canvas_width, info_.canvas_height}; }
  int Plays() const override {
    return static_cast<int>(std::min<std::uint32_t>(info_.loop_count, 1 << 30));
  }
  bool Rewind() override {
    WebPAnimDecoderReset(dec_.get());
    last_ = 0;
    return true;
  }

  bool Next(Picture& canvas, int& delayMs) override {
    if (!WebPAnimDecoderHasMoreFrames(dec_.get())) return false;
    std::uint8_t* pixels = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(dec_.get(), &pixels, &timestamp)) return false;
    std::memcpy(canvas.Pixels.get(), pixels, canvas.ByteSize());
    delayMs = std::max(timestamp - last_, 0);
    last_ = timestamp;
    return true;
  }

 private:
  animDecoder dec_;
  WebPAnimInfo info_{};
  int last_ = 0;
};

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
  out.BitDepth = 8;
  out.Alpha = f.has_alpha != 0;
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
  std::unique_ptr<WebPIDecoder, incrementalDeleter> dec(
      WebPINewRGB(MODE_RGBA, out.Open(), stride * f.height, static_cast<int>(stride)));
  if (!dec) return Status::OutOfMemory;
  if (WebPIUpdate(dec.get(), bytes.data(), bytes.size()) == VP8_STATUS_OK) return out.Close();
  int rows = 0;
  if (!WebPIDecGetRGB(dec.get(), &rows, nullptr, nullptr, nullptr)) rows = 0;
  out.Cut(rows);
  return Status::Damaged;
}

bool WebpAnimated(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures f{};
  if (WebPGetFeatures(bytes.data(), bytes.size(), &f) != VP8_STATUS_OK || !f.has_animation) {
    return false;
  }
  const WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPDemuxer, demuxDeleter> demux(WebPDemux(&data));
  return demux && WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT) > 1;
}

std::unique_ptr<FrameComposer> OpenWebpFrames(std::span<const std::uint8_t> bytes,
                                              const std::atomic<bool>* /*stop*/) {
  auto frames = std::make_unique<webpFrames>();
  if (!frames->open(bytes)) return nullptr;
  return frames;
}

}  // namespace picture::decoders
