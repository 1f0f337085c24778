#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The few boxes of an ISO-BMFF file (HEIF, AVIF) that libheif 1.15 reads wrongly or not at all,
// read from the bytes in place: the transforms of the primary image, which libheif applies in a
// way its own reported size can disagree with, whether the image is monochrome, and the first
// sample of a picture track. Stateless functions of the bytes; every length is checked against
// them, and a malformed box reads as absent.
namespace picture::decoders::isobmff {

// A box: its four-character type and what follows its header, up to its end.
struct Box {
  std::uint32_t Type = 0;
  std::span<const std::uint8_t> Body;
};

constexpr std::uint32_t FourCc(const char (&s)[5]) {
  return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
         std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint32_t(std::uint8_t(s[3]));
}

// The boxes laid one after another in `bytes`, up to the first that does not fit.
std::vector<Box> Children(std::span<const std::uint8_t> bytes);

// The first child of `type`, if any.
std::optional<Box> Child(std::span<const std::uint8_t> bytes, std::uint32_t type);

// Where a shown pixel is found in the coded image: x = A·X + B·Y + C, y = D·X + E·Y + F for the
// pixel (X, Y) of a Width × Height picture shown. The identity for an image with no transform.
struct Geometry {
  std::int64_t A = 1, B = 0, C = 0, D = 0, E = 1, F = 0;
  std::int64_t Width = 0, Height = 0;
  bool Upright() const { return A == 1 && B == 0 && D == 0 && E == 1; }
};

// What the primary image of a still file carries beside its coded data.
struct Primary {
  // The size the image is coded at: its ispe, or an AV1 image's sequence header.
  std::int64_t CodedWidth = 0, CodedHeight = 0;
  // The coded image's size (ispe) turned, mirrored and cropped by its clap, irot and imir
  // properties in the order the file lists them.
  Geometry Shown;
  // The coded image is monochrome (the av1C or hvcC configuration says so).
  bool Monochrome = false;
};

// The primary image's properties, or nothing when the file has no meta box with a primary item
// and its size, or a transform that leaves no pixel (a crop outside the image), and when the
// size coded cannot be told from the size shown (an ispe listed after a quarter turn or a crop,
// as libheif 1.15 writes it, of an image not AV1).
std::optional<Primary> ReadPrimary(std::span<const std::uint8_t> file);

// The metadata items of a still file: the data of its first Exif item (its 4-byte offset to
// the TIFF header, then the block) and of its first XMP item (a mime item of
// application/rdf+xml), each its first extent; empty where there is none.
struct MetadataItems {
  std::span<const std::uint8_t> Exif;
  std::span<const std::uint8_t> Xmp;
};
MetadataItems ReadMetadataItems(std::span<const std::uint8_t> file);

// A file that holds its picture in a track alone (an AVIF or HEIF image sequence with no still
// image, which libheif 1.15 does not read): its first frame set out as a still HEIF file of its
// own, the frame (with its alpha, from the auxiliary track that refers to it) as the primary
// item, with the configuration and colours of its sample entry. Empty when the file has no
// track of av01, hvc1 or hev1 samples.
std::vector<std::uint8_t> FirstFrameAsStill(std::span<const std::uint8_t> file);

}  // namespace picture::decoders::isobmff
