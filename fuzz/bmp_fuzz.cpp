// Any bytes as a BMP: the probe, and the full decode of whatever the probe accepts within
// 65536 pixels (a tiny RLE file may claim the whole 32-megapixel limit, which only costs the
// fuzzer time). A decoded picture must have the probed size and every byte readable.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "viewer/decoders/bmp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  viewer::decoders::Header header;
  const bool probed = viewer::decoders::ProbeBmp(bytes, header);
  // Both sides come from 32-bit fields, so the product cannot overflow.
  if (probed && header.Width > 0 && header.Height > 0 && header.Width * header.Height > (1 << 16))
    return 0;
  const std::unique_ptr<viewer::Picture> p = viewer::decoders::DecodeBmp(bytes);
  if (!p) return 0;
  if (!probed || p->Width != header.Width || p->Height != header.Height) std::abort();
  unsigned sum = 0;
  // Every alpha byte, the last byte included: a short buffer shows up.
  for (std::size_t i = 3; i < p->ByteSize(); i += 4)
    sum += p->Pixels[i];
  volatile unsigned sink = sum;
  (void)sink;
  return 0;
}
