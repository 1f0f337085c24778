#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>

#include "viewer/decoders/codecs.h"

namespace viewer::decoders {
namespace {

struct AnimDeleter {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

bool features(std::span<const std::uint8_t> bytes, WebPBitstreamFeatures& f) {
  return WebPGetFeatures(bytes.data(), bytes.size(), &f) == VP8_STATUS_OK && f.width > 0 &&
         f.height > 0;
}

// The first frame of an animation, composed on the canvas as the animation shows it.
std::unique_ptr<Picture> decodeFirstFrame(std::span<const std::uint8_t> bytes, Allocator allocate) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return nullptr;
  options.color_mode = MODE_RGBA;  // straight alpha
  options.use_threads = 0;
  const WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPAnimDecoder, AnimDeleter> dec(WebPAnimDecoderNew(&data, &options));
  WebPAnimInfo info{};
  if (!dec || !WebPAnimDecoderGetInfo(dec.get(), &info)) return nullptr;
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp)) return nullptr;
  std::unique_ptr<Picture> pic = allocate(info.canvas_width, info.canvas_height);
  if (!pic) return nullptr;
  std::memcpy(pic->Pixels.get(), frame, pic->ByteSize());
  return pic;
}

}  // namespace

bool ProbeWebp(std::span<const std::uint8_t> bytes, Header& out) {
  WebPBitstreamFeatures f{};
  if (!features(bytes, f)) return false;
  out = Header{"webp", f.width, f.height};
  return true;
}

std::unique_ptr<Picture> DecodeWebp(std::span<const std::uint8_t> bytes, Allocator allocate) {
  WebPBitstreamFeatures f{};
  if (!features(bytes, f)) return nullptr;
  if (f.has_animation) return decodeFirstFrame(bytes, allocate);
  std::unique_ptr<Picture> pic = allocate(f.width, f.height);
  if (!pic) return nullptr;
  // Straight alpha; pictures without alpha come out opaque.
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), pic->Pixels.get(), pic->ByteSize(),
                          static_cast<int>(pic->Width * 4))) {
    return nullptr;
  }
  return pic;
}

}  // namespace viewer::decoders
