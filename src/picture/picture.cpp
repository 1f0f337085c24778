#include "picture/picture.h"

#include <malloc.h>

#include <optional>

#include "base/memory.h"
#include "base/spare.h"

namespace picture {

namespace {

// The largest block kept: the pixels of the largest picture the limits allow.
constexpr std::size_t kKeptMaximum = std::size_t{128} << 20;

// A picture's pixel memory as allocated, while no picture holds it.
struct pixelBlock {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t bytes = 0;

  std::size_t capacity() const { return bytes; }
};

// The block of pixel memory kept from a picture that went. Pictures are freed by whichever
// thread drops the last reference (the load task or the UI thread).
base::Spare<pixelBlock>& spare() {
  // Never destroyed: pictures may still go after static destruction began.
  static auto* const block = new base::Spare<pixelBlock>(kKeptMaximum);
  return *block;
}

// A picture of the given size that is its own full picture, its pixels still to come.
std::unique_ptr<Picture> ofSize(std::int64_t width, std::int64_t height) {
  auto p = std::make_unique<Picture>();
  p->Width = p->FullWidth = width;
  p->Height = p->FullHeight = height;
  return p;
}

}  // namespace

void PixelRelease::operator()(std::uint8_t* pixels) const {
  if (Owner) {
    Owner.reset();
    return;
  }
  spare().Keep(pixelBlock{std::unique_ptr<std::uint8_t[]>(pixels), Capacity});
}

void ReleaseSparePixels() {
  spare().Release();
  // What the decoders freed stays with the allocator: blocks below its mmap threshold, which
  // grows with each large block freed, in the arena of each thread that decoded (libheif's,
  // libjxl's and dav1d's workers among them). Over hours of sessions that came to hundreds of
  // megabytes resident; between sessions it goes back.
  malloc_trim(0);
}

std::unique_ptr<Picture> Picture::Uninitialised(std::int64_t width, std::int64_t height) {
  std::unique_ptr<Picture> p = ofSize(width, height);
  const std::size_t size = p->ByteSize();
  PixelRelease release;
  std::uint8_t* data = nullptr;
  if (std::optional<pixelBlock> kept = spare().Take(size)) {
    data = kept->data.release();
    release.Capacity = kept->bytes;
  } else {
    data = new std::uint8_t[size];
    release.Capacity = size;
    base::AdviseHugePages(data, size);
  }
  p->Pixels = PixelBuffer(data, release);
  return p;
}

std::unique_ptr<Picture> Picture::Zeroed(std::int64_t width, std::int64_t height) {
  std::unique_ptr<Picture> p = ofSize(width, height);
  // Value-initialised: for a large block the allocator hands out fresh zero pages.
  p->Pixels = std::make_unique<std::uint8_t[]>(p->ByteSize());
  return p;
}

}  // namespace picture
