#pragma once

// Byte builders for synthetic pictures: exact headers and pixel data for the cases that no
// encoder writes on request (huge claimed sizes, frames at offsets, cut-off data), and the
// EXIF segment that turns a stored JPEG.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

void put32be(Bytes& b, std::uint32_t v);
void put16le(Bytes& b, std::uint16_t v);
std::uint32_t crc32(std::span<const std::uint8_t> data);

// A PNG chunk: length, type, data and CRC.
void pngChunk(Bytes& out, const char* type, const Bytes& data);
// A zlib stream of stored (uncompressed) deflate blocks.
Bytes zlibStored(const Bytes& raw);
Bytes pngSignature();
Bytes pngIhdr(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t colour);

// A PNG of the given header; `rows` are the unfiltered scanlines, each then given filter 0.
// With `headerOnly` the stream ends after IHDR.
Bytes png(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t colour,
          const std::vector<Bytes>& rows, bool headerOnly = false);

struct GifFrame {
  std::uint16_t Left = 0, Top = 0, Width = 0, Height = 0;
  bool Interlaced = false;
  int Transparent = -1;
  std::vector<std::uint8_t> Indexes;  // Width × Height, rows top to bottom
};

// A GIF89a with a 256-entry global colour table (`palette` first, the rest black) and one
// frame. Its LZW data holds only literal codes, with a clear code often enough that the code
// width stays at 9 bits.
Bytes gif(std::uint16_t screenW, std::uint16_t screenH,
          const std::vector<std::array<std::uint8_t, 3>>& palette, const GifFrame& f);

// An APP1 Exif segment, marker included, whose IFD0 holds one Orientation entry.
Bytes ExifOrientationSegment(int orientation);
// The JPEG with that segment right after its start-of-image marker.
Bytes WithExifOrientation(std::span<const std::uint8_t> jpeg, int orientation);

}  // namespace testsupport
