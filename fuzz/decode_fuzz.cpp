// Any bytes as the complete content of an entry: through the probe, the size limits, the full
// decode of whichever format the bytes claim to be, and the upright turn of JPEG pictures.
// A picture that comes back must be whole: its size within the limits and every byte readable.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "viewer/content.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const viewer::LoadResult r = viewer::Decode({}, std::span<const std::uint8_t>(data, size));
  if (r.Image) {
    const viewer::Picture& p = *r.Image;
    if (r.Err || p.Width < 1 || p.Height < 1 || p.Width * p.Height > viewer::kMaxPixels) {
      std::abort();
    }
    // Reads the alpha of every pixel, the last byte included: a short buffer shows up.
    unsigned sum = 0;
    for (std::size_t i = 0; i < p.ByteSize(); i += 4)
      sum += p.Pixels[i + 3];
    volatile unsigned sink = sum;
    (void)sink;
  } else if (!r.Err) {
    std::abort();
  }
  return 0;
}
