#pragma once

#include <cstdint>

// The limits every picture is held to, whatever the file claims. The decoders, the frame
// composers and the decode plan all refer to them here.
namespace picture {

// Pixels of one picture (and so of either side), checked on the probed size before any pixel
// is decoded.
inline constexpr std::int64_t kMaxPixels = 33554432;  // 32 × 1024 × 1024

// Whether a picture of this size may be decoded. The single-side tests come first so that the
// product cannot overflow, whatever a header claims.
constexpr bool WithinPixelLimit(std::int64_t width, std::int64_t height) {
  return width >= 1 && height >= 1 && width <= kMaxPixels && height <= kMaxPixels &&
         width * height <= kMaxPixels;
}

}  // namespace picture
