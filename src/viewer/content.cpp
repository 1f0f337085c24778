#include "viewer/content.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "viewer/decoders/codecs.h"
#include "viewer/decoders/decoder.h"
#include "viewer/orientation.h"
#include "viewer/orientation_kernel.h"
#include "viewer/reference.h"

namespace viewer {
namespace {

LoadResult failed(base::Error err) {
  return LoadResult{nullptr, err};
}

// The single-side tests come first so that the product cannot overflow.
bool withinPixelLimit(const decoders::Header& h) {
  if (h.Width < 1 || h.Height < 1 || h.Width > kMaxPixels || h.Height > kMaxPixels) return false;
  return h.Width * h.Height <= kMaxPixels;
}

// Turns a JPEG upright while it is decoded: each band of decoded rows goes straight to its
// place in the upright picture, so the picture as stored never exists whole. Polls the load's
// context before each band. Used by one decode on the load task.
class UprightSink : public decoders::BandSink {
 public:
  UprightSink(const base::CancelContext& ctx, int orientation)
      : ctx_(ctx), orientation_(orientation) {}

  bool Start(std::int64_t width, std::int64_t height) override {
    const bool exchanged = orientation_ >= 5;
    upright_ = decoders::NewPicture(exchanged ? height : width, exchanged ? width : height);
    return upright_ != nullptr;
  }

  bool Band(const Picture& rows, std::int64_t y) override {
    err_ = ctx_.Err();
    if (err_) return false;
    orientBandInto(rows, y, orientation_, *upright_);
    return true;
  }

  // The error that stopped the decode, if the sink stopped it.
  base::Error Err() const { return err_; }
  std::unique_ptr<Picture> Take() { return std::move(upright_); }

 private:
  const base::CancelContext& ctx_;
  const int orientation_;
  std::unique_ptr<Picture> upright_;
  base::Error err_;
};

LoadResult decodeUpright(const base::CancelContext& ctx, std::span<const std::uint8_t> bytes,
                         int orientation) {
  UprightSink sink(ctx, orientation);
  if (!decoders::DecodeJpegBands(bytes, sink))
    return failed(sink.Err() ? sink.Err() : kCouldNotDecode);
  if (base::Error err = ctx.Err()) return failed(err);
  return LoadResult{sink.Take(), {}};
}

// The decoded picture placed at (0, 0) of a picture of the probed size; what it does not cover
// stays transparent black. Decoders give their picture at the probed size, so this is nearly
// always the decoded picture itself.
std::unique_ptr<Picture> toProbedSize(std::unique_ptr<Picture> decoded, std::int64_t width,
                                      std::int64_t height) {
  if (decoded->Width == width && decoded->Height == height) return decoded;
  std::unique_ptr<Picture> out = Picture::Zeroed(width, height);
  const std::int64_t w = std::min(width, decoded->Width);
  const std::int64_t h = std::min(height, decoded->Height);
  for (std::int64_t y = 0; y < h; ++y) {
    std::memcpy(out->Row(y), decoded->Row(y), static_cast<std::size_t>(w * 4));
  }
  return out;
}

LoadResult decode(const base::CancelContext& ctx, std::span<const std::uint8_t> bytes) {
  const decoders::Format* format = decoders::FindFormat(bytes);
  decoders::Header header;
  if (!format || !format->Probe(bytes, header)) return failed(kUnsupportedPicture);
  if (!withinPixelLimit(header)) return failed(kTooManyPixels);
  if (base::Error err = ctx.Err()) return failed(err);

  // The orientation only reads marker headers, so it is known before the decode: a JPEG that
  // must be turned is turned band by band as it is decoded, with the pixels orientJPEG would
  // give the whole decoded picture.
  const bool jpeg = std::string_view(format->Name) == "jpeg";
  const int orientation = jpeg ? jpegOrientation(bytes) : 1;
  if (orientation > 1) return decodeUpright(ctx, bytes, orientation);
  std::unique_ptr<Picture> decoded = format->Decode(bytes, decoders::NewPicture);
  if (!decoded) return failed(kCouldNotDecode);
  if (base::Error err = ctx.Err()) return failed(err);
  return LoadResult{toProbedSize(std::move(decoded), header.Width, header.Height), {}};
}

}  // namespace

LoadResult Load(const base::CancelContext& ctx, std::int64_t index, const ContentReader& reader,
                const pluginhost::ViewerReference& ref) {
  if (base::Error err = ValidateReference(ref)) return failed(err);
  if (index < 0 || index >= static_cast<std::int64_t>(ref.Names.size()) || !reader) {
    return failed(kInvalidPictureIndex);
  }
  base::Result<pluginhost::SharedBytes> bytes = reader(ctx, index);
  if (!bytes.ok() || !bytes.value()) return failed(kCouldNotReadPicture);
  const pluginhost::Bytes& content = *bytes.value();
  if (static_cast<std::int64_t>(content.size()) > kMaxEntryBytes) return failed(kInputTooLarge);
  return Decode(ctx, content);
}

LoadResult Decode(const base::CancelContext& ctx, std::span<const std::uint8_t> bytes) {
  try {
    return decode(ctx, bytes);
  } catch (const std::bad_alloc&) {
    // A picture within the limits that still does not fit into memory.
    return failed(kCouldNotDecode);
  }
}

}  // namespace viewer
