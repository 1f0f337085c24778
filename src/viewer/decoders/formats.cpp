/*
 * Finds the decoder for a file by matching its leading bytes against one constant table, whose
 * rows tie a signature test to the probe and decode functions of that format. FindFormat returns a
 * pointer into that table, which lasts as long as the program and is not to be freed. NewPicture
 * stands apart from the lookup and fits the Allocator type that decoders take.
 */
#include <array>
#include <cstring>
#include <new>

#include "viewer/decoders/bmp.h"
#include "viewer/decoders/codecs.h"
#include "viewer/decoders/decoder.h"

namespace viewer::decoders {
namespace {

bool startsWith(std::span<const std::uint8_t> bytes, std::size_t at, const char* text) {
  const std::size_t n = std::strlen(text);
  // The length test comes first so that memcmp stays inside short or empty input.
  return bytes.size() >= at + n && std::memcmp(bytes.data() + at, text, n) == 0;
}

bool sniffGif(std::span<const std::uint8_t> b) {
  // Byte 4 is not tested, so GIF87a and GIF89a both pass.
  return startsWith(b, 0, "GIF8") && b.size() >= 6 && b[5] == 'a';
}

bool sniffJpeg(std::span<const std::uint8_t> b) {
  return b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8;
}

bool sniffPng(std::span<const std::uint8_t> b) {
  return startsWith(b, 0, "\x89PNG\r\n\x1A\n");
}

bool sniffBmp(std::span<const std::uint8_t> b) {
  return startsWith(b, 0, "BM") && b.size() >= 10 && b[6] == 0 && b[7] == 0 && b[8] == 0 &&
         b[9] == 0;
}

bool sniffTiff(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return false;
  return (b[0] == 'I' && b[1] == 'I' && b[2] == '*' && b[3] == 0) ||
         (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == '*');
}

bool sniffWebp(std::span<const std::uint8_t> b) {
  // Bytes 4 to 7 hold the RIFF size and are skipped; ending at VP8 accepts lossy, lossless and
  // extended files alike.
  return startsWith(b, 0, "RIFF") && startsWith(b, 8, "WEBPVP8");
}

// BMP decodes into memory of its own; a fresh picture is what every caller gets anyway.
std::unique_ptr<Picture> decodeBmp(std::span<const std::uint8_t> bytes, Allocator) {
  return DecodeBmp(bytes);
}

// No two formats share a first byte, so row order cannot change the match.
constexpr std::array kFormats{
    Format{"gif", sniffGif, ProbeGif, DecodeGif},
    Format{"jpeg", sniffJpeg, ProbeJpeg, DecodeJpeg},
    Format{"png", sniffPng, ProbePng, DecodePng},
    Format{"bmp", sniffBmp, ProbeBmp, decodeBmp},
    Format{"tiff", sniffTiff, ProbeTiff, DecodeTiff},
    Format{"webp", sniffWebp, ProbeWebp, DecodeWebp},
};

}  // namespace

std::unique_ptr<Picture> NewPicture(std::int64_t width, std::int64_t height) {
  if (width < 1 || height < 1) return nullptr;
  try {
    return Picture::Uninitialised(width, height);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

const Format* FindFormat(std::span<const std::uint8_t> bytes) {
  for (const Format& f : kFormats) {
    if (f.Sniff(bytes)) return &f;
  }
  return nullptr;
}

}  // namespace viewer::decoders
