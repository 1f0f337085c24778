#include "picture/frames.h"

#include "picture/decoders/decoder.h"

namespace picture {
namespace {

// How the bytes' format opens their frames, when they are an animation; nullptr otherwise.
const decoders::FrameOpener* animationOf(std::span<const std::uint8_t> bytes) {
  const decoders::Codec* codec = decoders::FindCodec(bytes);
  if (!codec || !codec->Frames || !codec->Frames->Animated(bytes)) return nullptr;
  return codec->Frames;
}

}  // namespace

bool IsAnimation(std::span<const std::uint8_t> bytes) {
  return animationOf(bytes) != nullptr;
}

std::unique_ptr<FrameComposer> FrameComposer::Open(std::span<const std::uint8_t> bytes,
                                                   const std::atomic<bool>* stop) {
  const decoders::FrameOpener* frames = animationOf(bytes);
  return frames ? frames->Open(bytes, stop) : nullptr;
}

}  // namespace picture
