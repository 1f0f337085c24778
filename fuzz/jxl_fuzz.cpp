// Any bytes as a JPEG XL file, whatever they begin with: libjxl's probe and the decode of the
// first frame into a sink that checks every band lies within the picture it started and reads
// each row; then, for bytes that carry the signature, the whole load as a bare decode and for
// display at full size and for a small view.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "base/cancel.h"
#include "viewer/content.h"
#include "viewer/decoders/decoder.h"

namespace {

class CheckingSink : public viewer::decoders::RowSink {
 public:
  using Status = viewer::decoders::Status;
  Status Start(std::int64_t width, std::int64_t height) override {
    if (width < 1 || height < 1 || width * height > viewer::kMaxPixels) std::abort();
    width_ = width;
    height_ = height;
    return Status::Ok;
  }
  Status Band(const viewer::PixelRows& rows, std::int64_t y) override {
    if (rows.Width != width_ || y != next_ || rows.Height < 1 || y + rows.Height > height_)
      std::abort();
    next_ += rows.Height;
    // Reads the last byte of each row: a short buffer shows up.
    unsigned sum = 0;
    for (std::int64_t r = 0; r < rows.Height; ++r)
      sum += rows.Pixels[static_cast<std::size_t>((r + 1) * rows.Width * 4 - 1)];
    volatile unsigned sink = sum;
    (void)sink;
    return Status::Ok;
  }

 private:
  std::int64_t width_ = 0, height_ = 0, next_ = 0;
};

void check(const viewer::LoadResult& r, bool partAllowed) {
  if (r.Image) {
    const viewer::Picture& p = *r.Image;
    if ((r.Err && !partAllowed) || p.Width < 1 || p.Height < 1 ||
        p.Width * p.Height > viewer::kMaxPixels) {
      std::abort();
    }
  } else if (!r.Err) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t kSignature[] = {0xFF, 0x0A};
  static const viewer::decoders::Codec* const jxl = viewer::decoders::FindCodec(kSignature);
  const std::span<const std::uint8_t> bytes(data, size);
  viewer::decoders::Info info;
  if (jxl->Probe(bytes, info) == viewer::decoders::Status::Ok &&
      info.Width * info.Height <= viewer::kMaxPixels && info.Width <= viewer::kMaxPixels &&
      info.Height <= viewer::kMaxPixels) {
    CheckingSink sink;
    viewer::decoders::DecodeRows(*jxl, bytes, 1, sink);
  }
  if (viewer::decoders::FindCodec(bytes) != jxl) return 0;
  const base::CancelContext ctx;
  check(viewer::Decode(ctx, bytes), false);
  const auto content = std::make_shared<const pluginhost::Bytes>(data, data + size);
  check(viewer::DecodeForView(ctx, content, {}), true);
  check(viewer::DecodeForView(ctx, content, {64, 48}), true);
  return 0;
}
