#include "picture/picture.h"

#include "base/memory.h"

#include <mutex>
#include <utility>

namespace picture {

namespace {

// Blocks smaller than this come cheaply from the allocator and are never kept.
constexpr std::size_t kKeptMinimum = std::size_t{1} << 20;
// The largest block kept: the pixels of the largest picture the limits allow.
constexpr std::size_t kKeptMaximum = std::size_t{128} << 20;

// One block of pixel memory kept from a picture that went. Pictures are freed by whichever
// thread drops the last reference (the load task or the UI thread), so mu guards the block;
// it is never held while memory is allocated or freed.
struct spareBlock {
  std::mutex mu;
  std::uint8_t* data = nullptr;
  std::size_t capacity = 0;

  // The kept block if it holds `size` bytes without wasting more than as much again.
  std::uint8_t* take(std::size_t size, std::size_t& capacityOut) {
    std::lock_guard lock(mu);
    if (!data || capacity < size || capacity / 2 > size) return nullptr;
    capacityOut = capacity;
    return std::exchange(data, nullptr);
  }

  // Keeps the block, handing back the one it replaces (or null) for the caller to free.
  std::uint8_t* keep(std::uint8_t* block, std::size_t blockCapacity) {
    std::lock_guard lock(mu);
    std::uint8_t* old = std::exchange(data, block);
    capacity = blockCapacity;
    return old;
  }
};

spareBlock& spare() {
  // Never destroyed: pictures may still go after static destruction began.
  static spareBlock* const block = new spareBlock;
  return *block;
}

}  // namespace

void PixelRelease::operator()(std::uint8_t* pixels) const {
  if (Owner) {
    Owner.reset();
    return;
  }
  if (Capacity >= kKeptMinimum && Capacity <= kKeptMaximum) pixels = spare().keep(pixels, Capacity);
  delete[] pixels;
}

void ReleaseSparePixels() {
  delete[] spare().keep(nullptr, 0);
}

std::unique_ptr<Picture> Picture::Uninitialised(std::int64_t width, std::int64_t height) {
  auto p = std::make_unique<Picture>();
  p->Width = width;
  p->Height = height;
  p->FullWidth = width;
  p->FullHeight = height;
  const std::size_t size = p->ByteSize();
  PixelRelease release;
  std::uint8_t* data = spare().take(size, release.Capacity);
  if (!data) {
    data = new std::uint8_t[size];
    release.Capacity = size;
    base::AdviseHugePages(data, size);
  }
  p->Pixels = PixelBuffer(data, release);
  return p;
}

std::unique_ptr<Picture> Picture::Zeroed(std::int64_t width, std::int64_t height) {
  auto p = std::make_unique<Picture>();
  p->Width = width;
  p->Height = height;
  p->FullWidth = width;
  p->FullHeight = height;
  // Value-initialised: for a large block the allocator hands out fresh zero pages.
  p->Pixels = std::make_unique<std::uint8_t[]>(p->ByteSize());
  return p;
}

}  // namespace picture
