// Windows and OS/2 bitmaps, decoded here without a library.
//
// What the decoder accepts and how it reads the variants that files disagree on:
// - Headers: BITMAPCOREHEADER (12 bytes, OS/2 1.x), BITMAPINFOHEADER (40) and its V2 (52),
//   V3 (56), V4 (108) and V5 (124) extensions. A V5 header's embedded ICC profile is read by
//   the probe; other colour spaces and the gamma of V4/V5 are ignored: such pixels are shown as
//   sRGB.
// - Bit depths 1, 2, 4, 8 (palette), 16, 24 and 32; compressions BI_RGB, BI_RLE8, BI_RLE4,
//   BI_BITFIELDS and BI_ALPHABITFIELDS. Embedded JPEG or PNG (BI_JPEG, BI_PNG) and the OS/2
//   Huffman and RLE24 variants are refused.
// - Masks: after a 40-byte header (three, four for BI_ALPHABITFIELDS), inside V2 and later
//   headers (alpha from V3 on). A bitfields file whose colour masks are all zero is read with
//   the BI_RGB defaults. Mask values are scaled to 8 bits with rounding.
// - 16-bit BI_RGB is 5-5-5 with the top bit unused.
// - Alpha: the 4th byte of 32-bit BI_RGB pixels and the alpha mask of bitfields carry straight
//   alpha, except when every pixel's alpha is zero: many writers leave the unused byte zero,
//   and a picture that would show as nothing is then shown opaque. Everything else is opaque.
// - Palettes may be shorter than the bit depth allows (clrUsed, or the room before the pixel
//   data); an index beyond the palette gives opaque black.
// - Uncompressed pixel data must be complete (the last row may lack its padding); a file cut
//   short is refused. RLE data keeps what was decoded when the stream ends early or lacks its
//   end-of-bitmap marker, as many real files do. Pixels an RLE stream never writes (skipped by
//   a delta or an early end) stay transparent black, so the background shows through as it
//   does in web browsers. Runs past the right edge are clipped; a delta past the last row
//   ends the picture.
// - Bottom-up and top-down (negative height) rows, for RLE too.

#include "picture/decoders/bmp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <vector>

#include "picture/decoders/codecs.h"
#include "picture/limits.h"

namespace picture::decoders {

namespace {

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::uint32_t kCoreHeader = 12;
constexpr std::uint32_t kInfoHeader = 40;
constexpr std::uint32_t kV2Header = 52;
constexpr std::uint32_t kV3Header = 56;
constexpr std::uint32_t kV4Header = 108;
constexpr std::uint32_t kV5Header = 124;

enum Compression : std::uint32_t {
  kRgb = 0,
  kRle8 = 1,
  kRle4 = 2,
  kBitfields = 3,
  kAlphaBitfields = 6,
};

std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// What the headers say, checked for consistency but not yet against the pixel data.
struct Layout {
  std::int64_t width = 0;
  std::int64_t height = 0;  // rows, always positive or zero
  bool topDown = false;
  int bitCount = 0;
  std::uint32_t compression = kRgb;
  std::uint64_t pixelOffset = 0;
  std::uint64_t headersEnd = 0;  // end of the info header and any masks after it: the palette
  std::uint32_t paletteEntrySize = 4;
  std::uint32_t paletteCount = 0;        // as declared, at most 1 << bitCount
  std::array<std::uint32_t, 4> masks{};  // red, green, blue, alpha
};

bool validDepth(int bits) {
  return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

bool readLayout(std::span<const std::uint8_t> bytes, Layout& out) {
  const std::uint8_t* b = bytes.data();
  const std::size_t n = bytes.size();
  if (n < kFileHeaderSize + 4 || b[0] != 'B' || b[1] != 'M') return false;
  out.pixelOffset = le32(b + 10);
  const std::uint32_t headerSize = le32(b + 14);
  if (headerSize != kCoreHeader && headerSize != kInfoHeader && headerSize != kV2Header &&
      headerSize != kV3Header && headerSize != kV4Header && headerSize != kV5Header)
    return false;
  if (n - kFileHeaderSize < headerSize) return false;
  const std::uint8_t* h = b + kFileHeaderSize;
  out.headersEnd = kFileHeaderSize + headerSize;

  if (headerSize == kCoreHeader) {
    out.width = le16(h + 4);
    out.height = le16(h + 6);
    out.bitCount = le16(h + 10);
    out.paletteEntrySize = 3;
    if (out.bitCount != 1 && out.bitCount != 2 && out.bitCount != 4 && out.bitCount != 8 &&
        out.bitCount != 24)
      return false;
    out.paletteCount = out.bitCount <= 8 ? 1u << out.bitCount : 0;
    return true;
  }

  out.width = static_cast<std::int32_t>(le32(h + 4));
  const std::int64_t height = static_cast<std::int32_t>(le32(h + 8));
  out.topDown = height < 0;
  out.height = height < 0 ? -height : height;
  out.bitCount = le16(h + 14);
  out.compression = le32(h + 16);
  const std::uint32_t colorsUsed = le32(h + 32);
  if (!validDepth(out.bitCount)) return false;
  switch (out.compression) {
    case kRgb:
      break;
    case kRle8:
      if (out.bitCount != 8) return false;
      break;
    case kRle4:
      if (out.bitCount != 4) return false;
      break;
    case kBitfields:
    case kAlphaBitfields:
      if (out.bitCount != 16 && out.bitCount != 32) return false;
      break;
    default:
      return false;
  }
  if (out.bitCount <= 8) {
    const std::uint32_t full = 1u << out.bitCount;
    out.paletteCount = colorsUsed == 0 || colorsUsed > full ? full : colorsUsed;
  }

  if (out.compression == kBitfields || out.compression == kAlphaBitfields) {
    if (headerSize == kInfoHeader) {
      // The masks follow the header, in front of any palette.
      const std::size_t count = out.compression == kAlphaBitfields ? 4 : 3;
      if (n - out.headersEnd < 4 * count) return false;
      for (std::size_t i = 0; i < count; ++i)
        out.masks[i] = le32(b + out.headersEnd + 4 * i);
      out.headersEnd += 4 * count;
    } else {
      for (std::size_t i = 0; i < 3; ++i)
        out.masks[i] = le32(h + 40 + 4 * i);
      if (headerSize >= kV3Header) out.masks[3] = le32(h + 52);
    }
    if (out.masks[0] == 0 && out.masks[1] == 0 && out.masks[2] == 0) {
      out.compression = kRgb;
      out.masks = {};
    }
  }
  return true;
}

// One colour channel of a bitfields pixel, scaled to 8 bits.
class Channel {
 public:
  explicit Channel(std::uint32_t mask) : mask_(mask) {
    if (mask == 0) return;
    shift_ = static_cast<unsigned>(std::countr_zero(mask));
    max_ = mask >> shift_;
  }
  bool present() const { return mask_ != 0; }
  std::uint8_t operator()(std::uint32_t pixel) const {
    if (max_ == 0) return 0;
    const std::uint32_t v = (pixel & mask_) >> shift_;
    if (max_ == 255) return static_cast<std::uint8_t>(v);
    return static_cast<std::uint8_t>((std::uint64_t{v} * 255 + max_ / 2) / max_);
  }

 private:
  std::uint32_t mask_ = 0;
  unsigned shift_ = 0;
  std::uint32_t max_ = 0;
};

using Rgba = std::array<std::uint8_t, 4>;
using Palette = std::array<Rgba, 256>;

inline void put(std::uint8_t* row, std::int64_t x, const Rgba& c) {
  std::memcpy(row + x * 4, c.data(), 4);
}

// One decode of one file into a sink, on the caller's thread. Borrows the bytes and the layout,
// which outlive it.
class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> bytes, const Layout& layout) : bytes_(bytes), l_(layout) {}

  Status run(RowSink& sink) {
    const std::size_t n = bytes_.size();
    if (l_.pixelOffset > n || l_.pixelOffset < l_.headersEnd) return Status::Damaged;
    readPalette();
    if (l_.compression == kRle8 || l_.compression == kRle4) return decodeRle(sink);
    return decodePlain(sink);
  }

 private:
  // Picture row of the r-th row in the file, and the other way round.
  std::int64_t rowOf(std::int64_t r) const { return l_.topDown ? r : l_.height - 1 - r; }

  void readPalette() {
    palette_.fill(Rgba{0, 0, 0, 255});
    // The palette sits between the headers and the pixel data; a file may give fewer
    // entries than it declares.
    const std::uint64_t room = (l_.pixelOffset - l_.headersEnd) / l_.paletteEntrySize;
    const std::uint64_t count = std::min<std::uint64_t>(l_.paletteCount, room);
    const std::uint8_t* p = bytes_.data() + l_.headersEnd;
    for (std::uint64_t i = 0; i < count; ++i, p += l_.paletteEntrySize)
      palette_[i] = Rgba{p[2], p[1], p[0], 255};
  }

  // Uncompressed rows, every one readable in place, so they go out top down in bands whatever
  // order the file keeps them in.
  Status decodePlain(RowSink& sink) {
    const std::uint64_t bitsPerRow = static_cast<std::uint64_t>(l_.width) * l_.bitCount;
    const std::uint64_t stride = (bitsPerRow + 31) / 32 * 4;
    const std::uint64_t rowBytes = (bitsPerRow + 7) / 8;
    // The last row may come without its padding.
    const std::uint64_t needed = stride * static_cast<std::uint64_t>(l_.height - 1) + rowBytes;
    if (bytes_.size() - l_.pixelOffset < needed) return Status::Damaged;

    const std::uint8_t* data = bytes_.data() + l_.pixelOffset;
    const bool masked = l_.compression == kBitfields || l_.compression == kAlphaBitfields;
    const Channel red(masked ? l_.masks[0] : l_.bitCount == 16 ? 0x7C00 : 0x00FF0000);
    const Channel green(masked ? l_.masks[1] : l_.bitCount == 16 ? 0x03E0 : 0x0000FF00);
    const Channel blue(masked ? l_.masks[2] : l_.bitCount == 16 ? 0x001F : 0x000000FF);
    const Channel alpha(masked ? l_.masks[3] : l_.bitCount == 32 ? 0xFF000000 : 0);
    // Known before the first band goes out: a picture whose alpha is zero everywhere is opaque.
    const bool keepAlpha = alpha.present() && anyAlpha(data, stride, alpha);

    BandWriter out(sink);
    if (Status st = out.Start(l_.width, l_.height); st != Status::Ok) return st;
    const std::int64_t w = l_.width;
    while (out.NextCount() > 0) {
      const std::int64_t top = out.Next();
      const std::int64_t count = out.NextCount();
      std::uint8_t* band = out.Open();
      for (std::int64_t y = top; y < top + count; ++y) {
        const std::uint8_t* s = data + stride * static_cast<std::uint64_t>(rowOf(y));
        std::uint8_t* d = band + (y - top) * w * 4;
        switch (l_.bitCount) {
          case 1:
          case 2:
          case 4: {
            const int bits = l_.bitCount;
            const unsigned mask = (1u << bits) - 1;
            for (std::int64_t x = 0; x < w; ++x) {
              const std::uint64_t bit = static_cast<std::uint64_t>(x) * bits;
              const unsigned shift = 8 - bits - static_cast<unsigned>(bit % 8);
              put(d, x, palette_[s[bit / 8] >> shift & mask]);
            }
            break;
          }
          case 8:
            for (std::int64_t x = 0; x < w; ++x)
              put(d, x, palette_[s[x]]);
            break;
          case 24:
            for (std::int64_t x = 0; x < w; ++x, s += 3)
              put(d, x, Rgba{s[2], s[1], s[0], 255});
            break;
          case 16:
          case 32: {
            const bool wide = l_.bitCount == 32;
            for (std::int64_t x = 0; x < w; ++x) {
              const std::uint32_t v = wide ? le32(s + 4 * x) : le16(s + 2 * x);
              put(d, x, Rgba{red(v), green(v), blue(v), keepAlpha ? alpha(v) : std::uint8_t{255}});
            }
            break;
          }
        }
      }
      if (Status st = out.Close(); st != Status::Ok) return st;
    }
    return Status::Ok;
  }

  // Whether any pixel of 16- or 32-bit rows has an alpha above zero.
  bool anyAlpha(const std::uint8_t* data, std::uint64_t stride, const Channel& alpha) const {
    const bool wide = l_.bitCount == 32;
    for (std::int64_t r = 0; r < l_.height; ++r) {
      const std::uint8_t* s = data + stride * static_cast<std::uint64_t>(r);
      for (std::int64_t x = 0; x < l_.width; ++x) {
        if (alpha(wide ? le32(s + 4 * x) : le16(s + 2 * x)) != 0) return true;
      }
    }
    return false;
  }

  // RLE data may write its rows in any order and skip pixels, so the picture goes out whole.
  Status decodeRle(RowSink& sink) {
    BandWriter out(sink);
    if (Status st = out.Start(l_.width, l_.height, true); st != Status::Ok) return st;
    std::uint8_t* pixels = out.Open();
    std::memset(pixels, 0, static_cast<std::size_t>(l_.width * l_.height * 4));
    const bool four = l_.compression == kRle4;
    const std::uint8_t* p = bytes_.data() + l_.pixelOffset;
    const std::uint8_t* const end = bytes_.data() + bytes_.size();
    const std::int64_t w = l_.width;
    std::int64_t x = 0;
    std::int64_t r = 0;
    // Writes count pixels from x on, index(i) giving the i-th; what falls past the right
    // edge is dropped.
    auto run = [&](std::int64_t count, auto index) {
      std::uint8_t* d = pixels + rowOf(r) * w * 4;
      const std::int64_t visible = std::min(count, std::max<std::int64_t>(0, w - x));
      for (std::int64_t i = 0; i < visible; ++i)
        put(d, x + i, palette_[index(i)]);
      x += count;
    };
    while (r < l_.height && end - p >= 2) {
      const std::uint8_t first = p[0];
      const std::uint8_t second = p[1];
      p += 2;
      if (first > 0) {  // encoded run
        if (four)
          run(first, [second](std::int64_t i) { return i % 2 ? second & 0x0F : second >> 4; });
        else
          run(first, [second](std::int64_t) { return second; });
        continue;
      }
      if (second == 0) {  // end of line
        x = 0;
        ++r;
      } else if (second == 1) {  // end of bitmap
        break;
      } else if (second == 2) {  // delta
        if (end - p < 2) break;
        x += p[0];
        r += p[1];
        p += 2;
      } else {  // absolute run of `second` pixels, padded to 16 bits
        const std::int64_t count = second;
        const std::int64_t bytes = four ? (count + 1) / 2 : count;
        const std::int64_t present = std::min<std::int64_t>(bytes, end - p);
        const std::int64_t pixels = four ? std::min(count, present * 2) : present;
        const std::uint8_t* s = p;
        if (four)
          run(pixels, [s](std::int64_t i) { return i % 2 ? s[i / 2] & 0x0F : s[i / 2] >> 4; });
        else
          run(pixels, [s](std::int64_t i) { return s[i]; });
        if (present < bytes) break;  // the stream ends inside the run
        p += std::min<std::int64_t>(bytes + (bytes & 1), end - p);
      }
    }
    return out.Close();
  }

  std::span<const std::uint8_t> bytes_;
  const Layout& l_;
  Palette palette_{};
};

// A V5 header's colour space type that says its ICC profile is embedded ('MBED'), and where the
// header keeps the profile's place (from the header's start) and size.
constexpr std::uint32_t kProfileEmbedded = 0x4D424544;
constexpr std::size_t kColourSpaceAt = 56;
constexpr std::size_t kProfileDataAt = 112;
constexpr std::size_t kProfileSizeAt = 116;

// The embedded profile of a V5 header, when its place and size lie within the file.
std::vector<std::uint8_t> colourProfile(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kFileHeaderSize + kV5Header || le32(&bytes[14]) != kV5Header) return {};
  const std::uint8_t* h = bytes.data() + kFileHeaderSize;
  if (le32(h + kColourSpaceAt) != kProfileEmbedded) return {};
  const std::uint64_t at = std::uint64_t{kFileHeaderSize} + le32(h + kProfileDataAt);
  const std::uint64_t size = le32(h + kProfileSizeAt);
  if (size == 0 || size > kMaxColourProfileBytes || at > bytes.size() || size > bytes.size() - at)
    return {};
  return {bytes.begin() + static_cast<std::ptrdiff_t>(at),
          bytes.begin() + static_cast<std::ptrdiff_t>(at + size)};
}

}  // namespace

Status ProbeBmp(std::span<const std::uint8_t> bytes, Info& out) {
  Layout layout;
  if (!readLayout(bytes, layout)) return Status::Unsupported;
  out = Info{};
  out.Format = "bmp";
  out.Width = layout.width;
  out.Height = layout.height;
  out.ColourProfile = colourProfile(bytes);
  return Status::Ok;
}

Status DecodeBmp(std::span<const std::uint8_t> bytes, RowSink& sink) {
  Layout layout;
  if (!readLayout(bytes, layout)) return Status::Damaged;
  // The caller checks the size before decoding; checked again so that nothing is allocated
  // for a header that claims a huge picture.
  if (!WithinPixelLimit(layout.width, layout.height)) return Status::TooManyPixels;
  try {
    return Decoder(bytes, layout).run(sink);
  } catch (const std::bad_alloc&) {
    return Status::OutOfMemory;
  }
}

}  // namespace picture::decoders
