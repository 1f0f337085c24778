// Any bytes as a HEIC, HEIF or AVIF file, whatever their ftyp box says: the heif codec's probe
// and its decode into a sink that checks every band lies within the picture it started; then,
// for bytes it sniffs as its own, the whole load as a bare decode and for display at full size
// and for a small view.
#include <cstdint>
#include <span>

#include "codec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The smallest bytes the heif codec's sniff takes.
  static const std::uint8_t kFtyp[] = {0,   0,   0,   16,  'f', 't', 'y', 'p',
                                       'h', 'e', 'i', 'c', 0,   0,   0,   0};
  static const picture::decoders::Codec& heif = fuzzing::CodecOf(kFtyp, "heif");
  fuzzing::FuzzCodec(heif, std::span<const std::uint8_t>(data, size));
  return 0;
}
