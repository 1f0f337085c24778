/*
 * Turns RGB frames into HEVC samples, one per frame. Each frame is converted to full-range 4:2:0
 * in a single set of plane buffers and handed to x265, and the NAL units that come back are
 * rewritten with lengths in place of start codes. The parameter sets are fetched before the first
 * picture and lead the first sample. A flush at the end drains what the encoder still holds, and
 * the result stands only if samples and frames match in number.
 */
#include "support/hevc_stream.h"

#include <x265.h>

#include <algorithm>
#include <memory>

namespace testsupport {
namespace {

struct ParamDeleter {
  void operator()(x265_param* p) const { x265_param_free(p); }
};
struct EncoderDeleter {
  void operator()(x265_encoder* e) const { x265_encoder_close(e); }
};
struct PictureDeleter {
  void operator()(x265_picture* p) const { x265_picture_free(p); }
};

// NAL units as x265 gives them (with start codes) appended with 4-byte lengths instead.
void appendLengthPrefixed(Bytes& out, const x265_nal* nals, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* p = nals[i].payload;
    // A start code is 00 00 01 or 00 00 00 01, so a third byte of 1 means three bytes to drop,
    // otherwise four.
    const std::uint32_t skip = p[2] == 1 ? 3 : 4;
    const std::uint32_t size = nals[i].sizeBytes - skip;
    // Big-endian: a size of 300 goes out as 00 00 01 2C.
    for (int b = 3; b >= 0; --b)
      out.push_back(static_cast<std::uint8_t>(size >> (8 * b)));
    out.insert(out.end(), p + skip, p + skip + size);
  }
}

// Adding 0.5 before the cast rounds to nearest: 76.245 gives 76, and 254.7 stops at 255.
std::uint8_t clamp8(double v) {
  return static_cast<std::uint8_t>(std::clamp(v + 0.5, 0.0, 255.0));
}

}  // namespace

std::vector<Bytes> EncodeHevcFrames(int width, int height, const std::vector<RgbFrame>& frames) {
  const std::unique_ptr<x265_param, ParamDeleter> param(x265_param_alloc());
  if (!param || x265_param_default_preset(param.get(), "ultrafast", "zerolatency") != 0) return {};
  x265_param* p = param.get();
  p->sourceWidth = width;
  p->sourceHeight = height;
  p->fpsNum = 10;
  p->fpsDenom = 1;
  p->internalCsp = X265_CSP_I420;
  p->bframes = 0;
  // One IDR picture, then P pictures only: no key frame x265 would choose itself.
  p->keyframeMax = p->keyframeMin = 100000;
  p->scenecutThreshold = 0;
  // Keeps the parameter sets out of the coded pictures, so they have to be asked for separately
  // and put in the first sample by hand.
  p->bRepeatHeaders = 0;
  p->bAnnexB = 1;
  p->logLevel = X265_LOG_NONE;
  p->vui.bEnableVideoFullRangeFlag = 1;
  const std::unique_ptr<x265_encoder, EncoderDeleter> encoder(x265_encoder_open(p));
  if (!encoder) return {};
  Bytes headers;
  x265_nal* nals = nullptr;
  std::uint32_t count = 0;
  if (x265_encoder_headers(encoder.get(), &nals, &count) < 0) return {};
  // The parameter sets, not the encoder's SEI of its settings.
  for (std::uint32_t i = 0; i < count; ++i)
    if (nals[i].type != NAL_UNIT_PREFIX_SEI) appendLengthPrefixed(headers, &nals[i], 1);

  const std::size_t pixels = static_cast<std::size_t>(width * height);
  std::vector<std::uint8_t> y(pixels), u(pixels / 4), v(pixels / 4);
  const std::unique_ptr<x265_picture, PictureDeleter> picture(x265_picture_alloc());
  x265_picture_init(p, picture.get());
  picture->planes[0] = y.data();
  picture->planes[1] = u.data();
  picture->planes[2] = v.data();
  picture->stride[0] = width;
  picture->stride[1] = picture->stride[2] = width / 2;
  std::vector<Bytes> out;
  // The NAL units belong to the encoder and last until its next call, so they are copied at once.
  // Zero means no picture came out; an error is passed over here and shows as a missing sample in
  // the final count.
  auto take = [&](int got) {
    if (got <= 0) return;
    Bytes sample = out.empty() ? headers : Bytes{};
    appendLengthPrefixed(sample, nals, count);
    out.push_back(std::move(sample));
  };
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const RgbFrame& rgb = frames[f];
    for (std::size_t i = 0; i < pixels; ++i) {
      const double r = rgb[i * 3], g = rgb[i * 3 + 1], b = rgb[i * 3 + 2];
      y[i] = clamp8(0.299 * r + 0.587 * g + 0.114 * b);
    }
    // Chroma of each 2 × 2 block's top-left pixel: the frames are flat over such blocks.
    for (int cy = 0; cy < height / 2; ++cy)
      for (int cx = 0; cx < width / 2; ++cx) {
        // In a picture 8 wide, cx 2 and cy 1 give pixel 20, whose red is at index 60.
        const std::size_t i = static_cast<std::size_t>(cy * 2 * width + cx * 2) * 3;
        const double r = rgb[i], g = rgb[i + 1], b = rgb[i + 2];
        const std::size_t c = static_cast<std::size_t>(cy * (width / 2) + cx);
        u[c] = clamp8(128 - 0.168736 * r - 0.331264 * g + 0.5 * b);
        v[c] = clamp8(128 + 0.5 * r - 0.418688 * g - 0.081312 * b);
      }
    picture->pts = static_cast<std::int64_t>(f);
    take(x265_encoder_encode(encoder.get(), &nals, &count, picture.get(), nullptr));
  }
  // A null picture asks for delayed output; zero or an error ends the loop.
  for (int got = 1; got > 0;) {
    got = x265_encoder_encode(encoder.get(), &nals, &count, nullptr, nullptr);
    take(got);
  }
  if (out.size() != frames.size()) return {};
  return out;
}

}  // namespace testsupport
