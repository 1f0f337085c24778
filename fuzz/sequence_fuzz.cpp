// Any bytes as an ISO-BMFF file with a moov box: the sample tables of its picture and alpha
// tracks read into a sequence, and each of its first frames set out as a still file, read back
// for its primary image. Every sample must lie within the bytes, every frame's samples within
// the track's, and no frame may take more samples than one decode of libheif's allows. No
// pixels are decoded: the heif and decode targets do that, far more slowly.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "picture/decoders/isobmff.h"

namespace iso = picture::decoders::isobmff;

namespace {

constexpr std::size_t kMostFrames = 64;

bool within(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  return part.data() >= whole.data() && part.size() <= whole.size() &&
         part.data() - whole.data() <= static_cast<std::ptrdiff_t>(whole.size() - part.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::optional<iso::Sequence> sequence = iso::ReadSequence(bytes);
  if (!sequence) return 0;
  if (sequence->ColourSamples.empty() || sequence->Frames.empty() ||
      sequence->ColourSamples.size() > iso::kMaxSequenceSamples)
    std::abort();
  for (const auto& samples : {sequence->ColourSamples, sequence->AlphaSamples})
    for (std::span<const std::uint8_t> s : samples)
      if (s.empty() || !within(s, bytes)) std::abort();
  for (std::size_t i = 0; i < sequence->Frames.size() && i < kMostFrames; ++i) {
    const iso::SequenceFrame& f = sequence->Frames[i];
    if (f.Count < 1 || f.Count > iso::kMaxChainedSamples ||
        f.First + f.Count > sequence->ColourSamples.size() || f.DurationMs < 0)
      std::abort();
    const std::vector<std::uint8_t> still = iso::FrameAsStill(*sequence, i);
    if (still.empty()) continue;
    // A still set out of a frame describes its image by its sample entry's size.
    const std::optional<iso::Primary> primary = iso::ReadPrimary(still);
    if (primary && (primary->CodedWidth < 1 || primary->CodedHeight < 1)) std::abort();
  }
  return 0;
}
