// Any bytes as the complete content of an entry: through the probe, the size limits, the full
// decode of whichever format the bytes claim to be, and the upright turn of JPEG pictures.
// A picture that comes back must be whole: its size within the limits and every byte readable.
// An animation's frames after the first are composed too (one pass, a bounded number of them),
// on a canvas of the picture's size.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "viewer/animation.h"
#include "viewer/content.h"

namespace {

constexpr int kMostFrames = 64;

void composeFrames(std::span<const std::uint8_t> bytes, const viewer::Picture& first) {
  std::unique_ptr<viewer::FrameComposer> frames = viewer::FrameComposer::Open(bytes);
  if (!frames) return;
  const viewer::PixelSize size = frames->Size();
  if (size.Width != first.Width || size.Height != first.Height) std::abort();
  std::unique_ptr<viewer::Picture> canvas = viewer::Picture::Zeroed(size.Width, size.Height);
  int delay = 0;
  for (int i = 0; i < kMostFrames && frames->Next(*canvas, delay); ++i) {
  }
}

}  // namespace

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
    composeFrames(std::span<const std::uint8_t>(data, size), p);
  } else if (!r.Err) {
    std::abort();
  }
  return 0;
}
