// Any bytes as a JPEG XL file, whatever they begin with: libjxl's probe and the decode of the
// first frame into a sink that checks every band lies within the picture it started; then, for
// bytes that carry the signature, the whole load as a bare decode and for display at full size
// and for a small view.
#include <cstdint>
#include <span>

#include "codec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t kSignature[] = {0xFF, 0x0A};
  static const picture::decoders::Codec& jxl = fuzzing::CodecOf(kSignature, "jxl");
  fuzzing::FuzzCodec(jxl, std::span<const std::uint8_t>(data, size));
  return 0;
}
