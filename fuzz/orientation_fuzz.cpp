// Any bytes as a JPEG stream and as a TIFF structure: both walks must stay inside the bytes
// and give an orientation from 1 to 8.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "picture/orientation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const int jpeg = picture::jpegOrientation(bytes);
  const int tiff = picture::tiffOrientation(bytes);
  if (jpeg < 1 || jpeg > 8 || tiff < 1 || tiff > 8) std::abort();
  return 0;
}
