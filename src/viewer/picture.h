#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "pluginhost/records.h"

namespace viewer {

// A straight-alpha 8-bit RGBA raster, origin (0, 0), rows of 4 × Width bytes, each pixel
// R, G, B, A. Built by one thread; once handed out as std::shared_ptr<const Picture> it is
// never modified, and its holders (controller, snapshots, window) share it.
struct Picture {
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  // Width * Height * 4 bytes. Allocated without zero-filling: the decoder writes every byte.
  std::unique_ptr<std::uint8_t[]> Pixels;

  std::size_t ByteSize() const { return static_cast<std::size_t>(Width * Height * 4); }
  std::uint8_t* Row(std::int64_t y) { return Pixels.get() + y * Width * 4; }
  const std::uint8_t* Row(std::int64_t y) const { return Pixels.get() + y * Width * 4; }

  // A picture of the given size with uninitialised pixels (fresh pages are not touched).
  static std::unique_ptr<Picture> Uninitialised(std::int64_t width, std::int64_t height);
  // A picture of the given size, all bytes zero (transparent black).
  static std::unique_ptr<Picture> Zeroed(std::int64_t width, std::int64_t height);
};

using PicturePtr = std::shared_ptr<const Picture>;

// What a loader gives back: a picture, an error, or (rarely) neither.
struct LoadResult {
  PicturePtr Image;
  base::Error Err;
};

// Loads one picture of a selection. Called on the controller's load task, never with the
// controller's mutex held; gives up early with an error once its context is cancelled.
using Loader = std::function<LoadResult(const base::CancelContext&,
                                        const pluginhost::ViewerReference&, std::int64_t index)>;

// Gives an entry's complete bytes, or an error; never partial content.
using ContentReader = std::function<base::Result<std::vector<std::uint8_t>>(
    const base::CancelContext&, std::int64_t)>;

}  // namespace viewer
