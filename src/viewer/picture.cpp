#include "viewer/picture.h"

#include <cstring>

namespace viewer {

std::unique_ptr<Picture> Picture::Uninitialised(std::int64_t width, std::int64_t height) {
  auto p = std::make_unique<Picture>();
  p->Width = width;
  p->Height = height;
  p->Pixels = std::make_unique_for_overwrite<std::uint8_t[]>(p->ByteSize());
  return p;
}

std::unique_ptr<Picture> Picture::Zeroed(std::int64_t width, std::int64_t height) {
  auto p = std::make_unique<Picture>();
  p->Width = width;
  p->Height = height;
  // Value-initialised: for a large block the allocator hands out fresh zero pages.
  p->Pixels = std::make_unique<std::uint8_t[]>(p->ByteSize());
  return p;
}

}  // namespace viewer
