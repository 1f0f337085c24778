#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "viewer/decoders/decoder.h"
#include "viewer/picture.h"

// The library-backed decoders behind the format table. Each probe reads the header only; each
// decode gives straight-alpha RGBA of the picture's own size in memory from `allocate`.
namespace viewer::decoders {

bool ProbeJpeg(std::span<const std::uint8_t> bytes, Header& out);
std::unique_ptr<Picture> DecodeJpeg(std::span<const std::uint8_t> bytes, Allocator allocate);

bool ProbePng(std::span<const std::uint8_t> bytes, Header& out);
std::unique_ptr<Picture> DecodePng(std::span<const std::uint8_t> bytes, Allocator allocate);

bool ProbeGif(std::span<const std::uint8_t> bytes, Header& out);
std::unique_ptr<Picture> DecodeGif(std::span<const std::uint8_t> bytes, Allocator allocate);

bool ProbeTiff(std::span<const std::uint8_t> bytes, Header& out);
std::unique_ptr<Picture> DecodeTiff(std::span<const std::uint8_t> bytes, Allocator allocate);

bool ProbeWebp(std::span<const std::uint8_t> bytes, Header& out);
std::unique_ptr<Picture> DecodeWebp(std::span<const std::uint8_t> bytes, Allocator allocate);

}  // namespace viewer::decoders
