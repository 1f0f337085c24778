#pragma once

#include <cstddef>
#include <cstdint>

// The reversal of PNG's row filters, the one step of a PNG decode that touches every byte after
// the inflate. Pure functions over memory the caller owns; any thread.
namespace picture::decoders {

// PNG's filter types, the byte in front of every stored row.
inline constexpr std::uint8_t kPngFilterNone = 0;
inline constexpr std::uint8_t kPngFilterPaeth = 4;

// Reverses filter `type` (0 to 4) on the `size` bytes of `row`, in place, against `prior`, the
// row above already reversed (zeros for the first row). `pixelBytes` (1 to 8) is the distance
// to the byte of the same sample in the pixel on the left. Sub, average and Paeth over pixels of
// 3 and 4 bytes, and up over any, run on SIMD, AVX2 or SSSE3 where the processor has them; the
// rest byte by byte. The result is the same on every path. Over pixels of 3 bytes it reads (never
// writes) one byte past the end of `row` and of `prior`: the caller's memory must have it.
void Unfilter(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prior, std::size_t size,
              int pixelBytes);

// The plain byte-by-byte reversal, the reference the SIMD paths are tested against.
void UnfilterPlain(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prior,
                   std::size_t size, int pixelBytes);

// `width` pixels of 8-bit RGB as opaque RGBA, with SSSE3's byte shuffles where the processor
// has them.
void RgbToRgba(const std::uint8_t* rgb, std::uint8_t* rgba, std::size_t width);

}  // namespace picture::decoders
