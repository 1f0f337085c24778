// Any bytes as the complete content of an entry: through the probe, the size limits, the full
// decode of whichever format the bytes claim to be, and the upright turn of JPEG pictures; then
// the same bytes loaded for display, at full size and for a small view (the reduced decode, and
// the rows above any damage). A picture that comes back must be whole: its size within the
// limits and every byte readable. A bare decode gives a picture or an error; a picture for
// display may come with its error, when it shows the rows above damage. An animation's frames
// after the first are composed too (one pass, a bounded number of them), on a canvas of the
// picture's size.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "base/cancel.h"
#include "codec_fuzz.h"
#include "picture/animation.h"
#include "picture/decode.h"
#include "viewer/load.h"

namespace {

constexpr int kMostFrames = 64;

void composeFrames(std::span<const std::uint8_t> bytes, const picture::Picture& first) {
  std::unique_ptr<picture::FrameComposer> frames = picture::FrameComposer::Open(bytes);
  if (!frames) return;
  const picture::PixelSize size = frames->Size();
  if (size.Width != first.Width || size.Height != first.Height) std::abort();
  std::unique_ptr<picture::Picture> canvas = picture::Picture::Zeroed(size.Width, size.Height);
  int delay = 0;
  for (int i = 0; i < kMostFrames && frames->Next(*canvas, delay); ++i) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::CancelContext ctx;
  const std::span<const std::uint8_t> bytes(data, size);
  const viewer::LoadResult decoded = picture::Decode(ctx, bytes);
  fuzzing::CheckLoad(decoded, false);
  if (decoded.Image) composeFrames(bytes, *decoded.Image);
  const auto content = std::make_shared<const base::Bytes>(data, data + size);
  fuzzing::CheckLoad(picture::DecodeForView(ctx, content, {}), true);
  fuzzing::CheckLoad(picture::DecodeForView(ctx, content, {64, 48}), true);
  return 0;
}
