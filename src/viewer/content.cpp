#include "viewer/content.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "viewer/decoders/decoder.h"
#include "viewer/orientation.h"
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

// Where a JPEG that must be turned upright is decoded before orientJPEG writes the picture that
// is handed out. Each load task keeps its own from one load to the next: the fresh pages of a
// new 100 MB buffer cost more than decoding into it. Only its own thread touches it; the
// capacity belongs to the buffer, also while a decode has it on loan.
struct Scratch {
  std::unique_ptr<Picture> picture;
  std::size_t capacity = 0;
};
thread_local Scratch scratch;

std::unique_ptr<Picture> borrowScratch(std::int64_t width, std::int64_t height) {
  std::unique_ptr<Picture> p = std::move(scratch.picture);
  const auto need = static_cast<std::size_t>(width * height * 4);
  if (p && scratch.capacity >= need) {
    p->Width = width;
    p->Height = height;
    return p;
  }
  p.reset();
  p = decoders::NewPicture(width, height);
  scratch.capacity = p ? need : 0;
  return p;
}

void returnScratch(std::unique_ptr<Picture> p) {
  scratch.picture = std::move(p);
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

  // The orientation only reads marker headers, so it is known before the decode chooses where
  // the pixels go: straight into the picture handed out, or into the load task's scratch.
  const bool jpeg = std::string_view(format->Name) == "jpeg";
  const int orientation = jpeg ? jpegOrientation(bytes) : 1;
  const bool turn = orientation > 1;
  std::unique_ptr<Picture> decoded =
      format->Decode(bytes, turn ? borrowScratch : decoders::NewPicture);
  if (!decoded) return failed(kCouldNotDecode);
  if (base::Error err = ctx.Err()) {
    if (turn) returnScratch(std::move(decoded));
    return failed(err);
  }
  if (!turn) return LoadResult{toProbedSize(std::move(decoded), header.Width, header.Height), {}};

  base::Result<std::unique_ptr<Picture>> upright = orientJPEG(ctx, *decoded, orientation);
  returnScratch(std::move(decoded));
  if (!upright.ok()) return failed(upright.error());
  return LoadResult{std::move(upright).value(), {}};
}

}  // namespace

LoadResult Load(const base::CancelContext& ctx, std::int64_t index, const ContentReader& reader,
                const pluginhost::ViewerReference& ref) {
  if (base::Error err = ValidateReference(ref)) return failed(err);
  if (index < 0 || index >= static_cast<std::int64_t>(ref.Names.size()) || !reader) {
    return failed(kInvalidPictureIndex);
  }
  base::Result<std::vector<std::uint8_t>> bytes = reader(ctx, index);
  if (!bytes.ok()) return failed(kCouldNotReadPicture);
  if (static_cast<std::int64_t>(bytes->size()) > kMaxInputBytes) return failed(kInputTooLarge);
  return Decode(ctx, bytes.value());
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
