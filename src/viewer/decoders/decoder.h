#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "viewer/picture.h"

// The picture decoders of the six formats. They run on the load task, keep no state between
// calls and report failure by value (false or nullptr); no decoder prints, exits or throws
// across this interface.
namespace viewer::decoders {

// What a probe reads from a header without decoding pixels.
struct Header {
  const char* Format = nullptr;  // "gif", "jpeg", "png", "bmp", "tiff" or "webp"
  std::int64_t Width = 0;
  std::int64_t Height = 0;
};

// Gives the picture a decoder writes into, once the decoder knows the decoded size; the
// decoder then writes every byte. nullptr when the memory cannot be had.
using Allocator = std::unique_ptr<Picture> (*)(std::int64_t width, std::int64_t height);

// A new picture with uninitialised pixels; the allocator every decode uses unless its caller
// lends memory of its own.
std::unique_ptr<Picture> NewPicture(std::int64_t width, std::int64_t height);

struct Format {
  const char* Name;
  // Whether the leading bytes are this format's signature.
  bool (*Sniff)(std::span<const std::uint8_t> bytes);
  // Format name and size from the header; false when the header cannot be read.
  bool (*Probe)(std::span<const std::uint8_t> bytes, Header& out);
  // The whole picture as straight-alpha 8-bit RGBA of the picture's own size (for GIF the
  // first frame on the logical screen); nullptr when it cannot be decoded.
  std::unique_ptr<Picture> (*Decode)(std::span<const std::uint8_t> bytes, Allocator allocate);
};

// The format whose signature the bytes begin with, or nullptr.
const Format* FindFormat(std::span<const std::uint8_t> bytes);

}  // namespace viewer::decoders
