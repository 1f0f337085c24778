#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "picture/decoders/decoder.h"
#include "picture/picture.h"

// What a photographer looks for in a picture beside its pixels: its format and colour as the
// decoder's probe tells them, and what its EXIF, XMP and IPTC metadata say of how it was taken,
// read with Exiv2 from the content the load already holds. Stateless functions, run on the load
// task (any thread but the UI thread's: Exiv2 takes milliseconds on some pictures); they never
// fail and never throw. Whatever is missing, damaged or beyond the bounds below is an empty
// field.
namespace picture {

// Each field is text as the panel shows it, empty where the picture does not tell.
struct Details {
  // Format and colour, from the probe: "JPEG", "8 bits per channel", "yes" for stored alpha,
  // the ICC profile's description (or the primaries that code points name), "PQ (HDR)" or
  // "HLG (HDR)".
  std::string Format;
  std::string Depth;
  std::string Alpha;
  std::string Profile;
  std::string Transfer;
  // From the metadata.
  std::string Taken;        // 2024-05-01 14:03:22
  std::string Make;         // the camera's maker
  std::string Model;        // the camera
  std::string Lens;         // the lens's model, or its focal range
  std::string FocalLength;  // 35 mm (52 mm on 35 mm film)
  std::string Aperture;     // f/2.8
  std::string Exposure;     // 1/250 s
  std::string Iso;          // ISO 400
  std::string Flash;        // fired / did not fire (and what the flash tag says beyond)
  std::string Position;     // 48.858370, 2.294481, 35 m
  std::string Orientation;  // the EXIF orientation in words, where it turned the picture (JPEG)
  std::string Software;     // what wrote the file

  friend bool operator==(const Details&, const Details&) = default;
};

using DetailsPtr = std::shared_ptr<const Details>;

// The largest metadata block handed to Exiv2 (an EXIF block, an XMP packet, the headers of a
// JPEG or the chunks of a PNG put together): real ones stay far below it, and a larger one is
// read as absent, so that no block costs Exiv2 more than a few milliseconds.
inline constexpr std::size_t kMaxMetadataBytes = 1024 * 1024;
// The largest XMP packet handed to Exiv2: parsing XML costs more a byte than any binary block.
// A packet that declares a document type (whose entities may expand without end) is read as
// absent whatever its size, and so is an EXIF block that holds one.
inline constexpr std::size_t kMaxXmpBytes = 256 * 1024;

// The metadata's fields of a picture's bytes (JPEG, PNG, TIFF, WebP, HEIF, AVIF, JPEG XL; the
// others have none that Exiv2 reads): Taken to Software; the format's fields are left empty.
// Only the bytes' metadata blocks reach Exiv2, each within kMaxMetadataBytes (a TIFF, whose
// metadata is its structure of directories, whole); PNG's, HEIF's, AVIF's and JPEG XL's blocks
// are found in their chunks and boxes here, not by Exiv2.
Details ReadMetadata(std::span<const std::uint8_t> bytes);

// ReadMetadata's fields with the format's from the probe's `info` of the same bytes.
Details ReadDetails(std::span<const std::uint8_t> bytes, const decoders::Info& info);

// The description an ICC profile gives itself (its 'desc' tag, in English where it has a
// choice), or empty when the profile cannot be read.
std::string ProfileDescription(std::span<const std::uint8_t> profile);

// How many of a picture's pixels have each level (0 to 255) of luminance (BT.709 weights, on
// the stored sRGB values) and of red, green and blue. Pixels with no alpha at all are left out.
struct Histogram {
  std::array<std::array<std::uint32_t, 256>, 4> Counts{};  // luminance, red, green, blue
  std::uint64_t Pixels = 0;
};

// The histogram of a picture (the view-sized one the window shows: every pixel is counted).
Histogram CountLevels(const Picture& picture);

}  // namespace picture
