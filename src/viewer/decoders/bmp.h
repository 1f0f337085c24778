#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "viewer/decoders/decoder.h"
#include "viewer/picture.h"

namespace viewer::decoders {

// Reads width and height from a BMP header; false when the header cannot be read.
bool ProbeBmp(std::span<const std::uint8_t> bytes, Header& out);

// Decodes a whole BMP into straight-alpha RGBA of its own size; nullptr when it cannot.
// Every offset and size is checked against the data.
std::unique_ptr<Picture> DecodeBmp(std::span<const std::uint8_t> bytes);

}  // namespace viewer::decoders
