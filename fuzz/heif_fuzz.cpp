// Any bytes as a HEIC, HEIF or AVIF file, whatever their ftyp box says: the heif codec's probe
// and its decode into a sink that checks every band lies within the picture it started, then
// the same bytes through Decode and loaded for display at full size and for a small view. A
// picture that comes back must be whole, its size within the limits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "base/cancel.h"
#include "viewer/content.h"
#include "viewer/decoders/decoder.h"

namespace {

using viewer::decoders::Status;

// Reads every pixel of every band, so a short buffer or a band outside the picture shows up.
class CheckingSink : public viewer::decoders::RowSink {
 public:
  Status Start(std::int64_t width, std::int64_t height) override {
    if (started_ || width < 1 || height < 1 || width * height > viewer::kMaxPixels) std::abort();
    started_ = true;
    width_ = width;
    height_ = height;
    return Status::Ok;
  }
  Status Band(const viewer::PixelRows& rows, std::int64_t y) override {
    if (!started_ || rows.Width != width_ || y != next_ || rows.Height < 1 ||
        y + rows.Height > height_)
      std::abort();
    next_ += rows.Height;
    unsigned sum = 0;
    for (std::size_t i = 0; i < rows.ByteSize(); i += 4)
      sum += rows.Pixels[i + 3];
    volatile unsigned sink = sum;
    (void)sink;
    return Status::Ok;
  }

 private:
  bool started_ = false;
  std::int64_t width_ = 0, height_ = 0, next_ = 0;
};

const viewer::decoders::Codec& heifCodec() {
  // The smallest bytes the heif codec's sniff takes.
  static const std::uint8_t ftyp[] = {0,   0,   0,   16,  'f', 't', 'y', 'p',
                                      'h', 'e', 'i', 'c', 0,   0,   0,   0};
  static const viewer::decoders::Codec* codec = viewer::decoders::FindCodec(ftyp);
  if (!codec || std::strcmp(codec->Name, "heif") != 0) std::abort();
  return *codec;
}

void check(const viewer::LoadResult& r, bool partAllowed) {
  if (r.Image) {
    const viewer::Picture& p = *r.Image;
    if ((r.Err && !partAllowed) || p.Width < 1 || p.Height < 1 ||
        p.Width * p.Height > viewer::kMaxPixels)
      std::abort();
  } else if (!r.Err) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const viewer::decoders::Codec& codec = heifCodec();
  viewer::decoders::Info info;
  if (codec.Probe(bytes, info) == Status::Ok && info.Width * info.Height <= viewer::kMaxPixels) {
    CheckingSink sink;
    viewer::decoders::DecodeRows(codec, bytes, 1, sink);
  }
  const base::CancelContext ctx;
  check(viewer::Decode(ctx, bytes), false);
  const auto content = std::make_shared<const pluginhost::Bytes>(data, data + size);
  check(viewer::DecodeForView(ctx, content, {}), true);
  check(viewer::DecodeForView(ctx, content, {64, 48}), true);
  return 0;
}
