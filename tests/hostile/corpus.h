#pragma once

// Hostile pictures, built byte by byte when the tests run: headers that claim huge sizes,
// decompression bombs just inside the 32-megapixel limit, files cut short at several offsets,
// absurd offsets and counts, JPEGs with thousands of progressive scans or with fewer and
// dearer ones, malformed EXIF, and colour profiles that are huge, garbage or lie.
// Every file is small; the bombs decode to at most 33554432 pixels.

#include <cstdint>
#include <string>
#include <vector>

namespace hostile {

using Bytes = std::vector<std::uint8_t>;

// What decoding a file may give. Each allowed outcome is an error text, or a picture written
// as "picture WxH uniform RRGGBBAA" (every pixel the same), "picture WxH mixed", or
// "picture WxH *" (either).
struct File {
  std::string name;
  Bytes bytes;
  std::vector<std::string> outcomes;
};

// The formats of the corpus: "png", "gif", "bmp", "tiff", "jpeg", "webp", "heif" (HEIC and
// AVIF), "jxl", and "colour" for pictures with hostile colour profiles, which are decoded for
// display (in true colours).
const std::vector<std::string>& Formats();

// The files of one format, built at the first call; at least five per format.
const std::vector<File>& Corpus(const std::string& format);

// The outcome of a decode in the form the expectations use.
std::string PictureOutcome(std::int64_t width, std::int64_t height, const std::uint8_t* rgba);

// Whether an allowed outcome is a picture (of whatever size and colours).
bool IsPicture(const std::string& outcome);

// Whether `outcome` is one of those the file allows.
bool Allowed(const File& file, const std::string& outcome);

}  // namespace hostile
