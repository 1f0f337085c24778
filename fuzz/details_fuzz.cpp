// Any bytes through the metadata reader: as a whole file, and, so that the fuzzer reaches
// Exiv2's parsers at once, as the EXIF block or the XMP packet of each container the reader
// opens (the first byte chooses which). The reader must return, whatever the bytes: no crash,
// no exception, no hang.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "picture/details.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void be32(Bytes& b, std::size_t v) {
  for (int s = 24; s >= 0; s -= 8)
    b.push_back(static_cast<std::uint8_t>(v >> s));
}
void le32(Bytes& b, std::size_t v) {
  for (int s = 0; s <= 24; s += 8)
    b.push_back(static_cast<std::uint8_t>(v >> s));
}
void put(Bytes& b, const char* s, std::size_t n) {
  b.insert(b.end(), s, s + n);
}
void put(Bytes& b, std::span<const std::uint8_t> s) {
  b.insert(b.end(), s.begin(), s.end());
}

// A JPEG with one APP1 segment of `prefix` and the block (cut to fit a segment).
Bytes jpeg(std::span<const std::uint8_t> block, const char* prefix, std::size_t prefixBytes) {
  block = block.subspan(0, std::min<std::size_t>(block.size(), 65000));
  Bytes b{0xFF, 0xD8, 0xFF, 0xE1};
  const std::size_t length = 2 + prefixBytes + block.size();
  b.push_back(static_cast<std::uint8_t>(length >> 8));
  b.push_back(static_cast<std::uint8_t>(length));
  put(b, prefix, prefixBytes);
  put(b, block);
  b.insert(b.end(), {0xFF, 0xD9});
  return b;
}

// A PNG of an IHDR and one chunk of the block (its CRC unchecked by Exiv2's reader or not: a
// zero CRC is as hostile as any).
Bytes png(std::span<const std::uint8_t> block, const char* type) {
  Bytes b;
  put(b, "\x89PNG\r\n\x1A\n", 8);
  put(b, "\0\0\0\x0DIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90\x77\x53\xDE", 25);
  be32(b, block.size());
  put(b, type, 4);
  put(b, block);
  be32(b, 0);
  put(b, "\0\0\0\0IEND\xAE\x42\x60\x82", 12);
  return b;
}

Bytes webp(std::span<const std::uint8_t> block, const char* type) {
  Bytes chunks;
  put(chunks, "VP8X", 4);
  le32(chunks, 10);
  put(chunks, "\x08\0\0\0\0\0\0\0\0\0", 10);
  put(chunks, type, 4);
  le32(chunks, block.size());
  put(chunks, block);
  if (block.size() & 1) chunks.push_back(0);
  Bytes b;
  put(b, "RIFF", 4);
  le32(b, chunks.size() + 4);
  put(b, "WEBP", 4);
  put(b, chunks);
  return b;
}

Bytes jxl(std::span<const std::uint8_t> block, const char* type, bool offset) {
  Bytes b;
  put(b, "\0\0\0\x0CJXL \r\n\x87\n", 12);
  put(b,
      "\0\0\0\x14"
      "ftypjxl \0\0\0\0jxl ",
      20);
  be32(b, block.size() + 8 + (offset ? 4 : 0));
  put(b, type, 4);
  if (offset) be32(b, 0);
  put(b, block);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> all(data, size);
  picture::ReadMetadata(all);
  if (size < 1) return 0;
  const std::span<const std::uint8_t> block = all.subspan(1);
  switch (data[0] % 8) {
    case 0:
      picture::ReadMetadata(jpeg(block, "Exif\0\0", 6));
      break;
    case 1:
      picture::ReadMetadata(jpeg(block, "http://ns.adobe.com/xap/1.0/\0", 29));
      break;
    case 2:
      picture::ReadMetadata(png(block, "eXIf"));
      break;
    case 3:
      picture::ReadMetadata(png(block, "zTXt"));
      break;
    case 4:
      picture::ReadMetadata(webp(block, "EXIF"));
      break;
    case 5:
      picture::ReadMetadata(webp(block, "XMP "));
      break;
    case 6:
      picture::ReadMetadata(jxl(block, "Exif", true));
      break;
    case 7:
      picture::ReadMetadata(jxl(block, "xml ", false));
      break;
  }
  return 0;
}
