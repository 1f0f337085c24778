#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/cancel.h"
#include "base/error.h"
#include "picture/picture.h"

namespace picture {

// The EXIF orientation (1 to 8) of a JPEG stream; 1 for anything missing or malformed.
int jpegOrientation(std::span<const std::uint8_t> bytes);

// The orientation in IFD0 of a TIFF structure (an EXIF block without its 6-byte header);
// 1 for anything missing or malformed.
int tiffOrientation(std::span<const std::uint8_t> bytes);

// A new upright picture (alpha 255) from a decoded JPEG picture and an orientation 2..8,
// or the context's cancellation error, polled before each band of 32 destination rows and
// once after the last.
base::Result<std::unique_ptr<Picture>> orientJPEG(const base::CancelContext& ctx,
                                                  const Picture& source, int orientation);

}  // namespace picture
