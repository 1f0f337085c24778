#pragma once

#include <cstdint>

namespace viewer::decoders {

// What a probe reads from a header without decoding pixels.
struct Header {
  const char* Format = nullptr;  // "gif", "jpeg", "png", "bmp", "tiff" or "webp"
  std::int64_t Width = 0;
  std::int64_t Height = 0;
};

}  // namespace viewer::decoders
