#pragma once

#include <cstdint>
#include <span>

#include "picture/decoders/decoder.h"

namespace picture::decoders {

// The size from a BMP header: Ok, or Unsupported when the header cannot be read.
Status ProbeBmp(std::span<const std::uint8_t> bytes, Info& out);

// Decodes a BMP into the sink as straight-alpha RGBA of its own size, in bands where the rows
// are stored uncompressed, whole where they are run-length encoded. Every offset and size is
// checked against the data.
Status DecodeBmp(std::span<const std::uint8_t> bytes, RowSink& sink);

}  // namespace picture::decoders
