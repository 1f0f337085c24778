#pragma once

// Byte builders for synthetic pictures: exact headers and pixel data for the cases that no
// encoder writes on request (huge claimed sizes, frames at offsets, cut-off data).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace picture_bytes {

using Bytes = std::vector<std::uint8_t>;

inline void put32be(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8)
    b.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void put16le(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline std::uint32_t crc32(std::span<const std::uint8_t> data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t byte : data) {
    c ^= byte;
    for (int k = 0; k < 8; ++k)
      c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

inline void pngChunk(Bytes& out, const char* type, const Bytes& data) {
  put32be(out, static_cast<std::uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  put32be(out, crc32(body));
}

// A zlib stream of stored (uncompressed) deflate blocks.
inline Bytes zlibStored(const Bytes& raw) {
  Bytes z{0x78, 0x01};
  std::size_t pos = 0;
  do {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
    z.push_back(pos + n == raw.size() ? 1 : 0);
    put16le(z, static_cast<std::uint16_t>(n));
    put16le(z, static_cast<std::uint16_t>(~n));
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos),
             raw.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  } while (pos < raw.size());
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t v : raw) {
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  put32be(z, (b << 16) | a);
  return z;
}

inline Bytes pngSignature() {
  return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
}

inline Bytes pngIhdr(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t colour) {
  Bytes ihdr;
  put32be(ihdr, w);
  put32be(ihdr, h);
  ihdr.insert(ihdr.end(), {depth, colour, 0, 0, 0});
  return ihdr;
}

// A PNG of the given header; `rows` are the unfiltered scanlines, each then given filter 0.
// With `headerOnly` the stream ends after IHDR.
inline Bytes png(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t colour,
                 const std::vector<Bytes>& rows, bool headerOnly = false) {
  Bytes out = pngSignature();
  pngChunk(out, "IHDR", pngIhdr(w, h, depth, colour));
  if (headerOnly) return out;
  Bytes raw;
  for (const Bytes& row : rows) {
    raw.push_back(0);
    raw.insert(raw.end(), row.begin(), row.end());
  }
  pngChunk(out, "IDAT", zlibStored(raw));
  pngChunk(out, "IEND", {});
  return out;
}

struct GifFrame {
  std::uint16_t Left = 0, Top = 0, Width = 0, Height = 0;
  bool Interlaced = false;
  int Transparent = -1;
  std::vector<std::uint8_t> Indexes;  // Width × Height, rows top to bottom
};

// A GIF89a with a 256-entry global colour table (`palette` first, the rest black) and one
// frame. Its LZW data holds only literal codes, with a clear code often enough that the code
// width stays at 9 bits.
inline Bytes gif(std::uint16_t screenW, std::uint16_t screenH,
                 const std::vector<std::array<std::uint8_t, 3>>& palette, const GifFrame& f) {
  Bytes out{'G', 'I', 'F', '8', '9', 'a'};
  put16le(out, screenW);
  put16le(out, screenH);
  out.insert(out.end(), {0xF7, 0, 0});
  for (int i = 0; i < 256; ++i) {
    const auto c = i < static_cast<int>(palette.size()) ? palette[static_cast<std::size_t>(i)]
                                                        : std::array<std::uint8_t, 3>{0, 0, 0};
    out.insert(out.end(), c.begin(), c.end());
  }
  if (f.Transparent >= 0) {
    out.insert(out.end(), {0x21, 0xF9, 4, 0x01, 0, 0, static_cast<std::uint8_t>(f.Transparent), 0});
  }
  out.push_back(0x2C);
  put16le(out, f.Left);
  put16le(out, f.Top);
  put16le(out, f.Width);
  put16le(out, f.Height);
  out.push_back(f.Interlaced ? 0x40 : 0);

  // Rows in stream order.
  std::vector<int> order;
  if (f.Interlaced) {
    const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int p = 0; p < 4; ++p) {
      for (int y = start[p]; y < f.Height; y += step[p])
        order.push_back(y);
    }
  } else {
    for (int y = 0; y < f.Height; ++y)
      order.push_back(y);
  }
  std::vector<unsigned> codes{256};
  int sinceClear = 0;
  for (int y : order) {
    for (int x = 0; x < f.Width; ++x) {
      if (sinceClear == 250) {
        codes.push_back(256);
        sinceClear = 0;
      }
      codes.push_back(f.Indexes[static_cast<std::size_t>(y * f.Width + x)]);
      ++sinceClear;
    }
  }
  codes.push_back(257);
  Bytes lzw;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned c : codes) {
    acc |= c << bits;
    bits += 9;
    while (bits >= 8) {
      lzw.push_back(static_cast<std::uint8_t>(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits) lzw.push_back(static_cast<std::uint8_t>(acc));
  out.push_back(8);
  for (std::size_t pos = 0; pos < lzw.size(); pos += 255) {
    const std::size_t n = std::min<std::size_t>(255, lzw.size() - pos);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), lzw.begin() + static_cast<std::ptrdiff_t>(pos),
               lzw.begin() + static_cast<std::ptrdiff_t>(pos + n));
  }
  out.push_back(0);
  out.push_back(0x3B);
  return out;
}

// The JPEG with an APP1 Exif segment right after its start-of-image marker, whose IFD0 holds
// one Orientation entry.
inline Bytes withExifOrientation(const Bytes& jpeg, int orientation) {
  const Bytes tiff{'I',  'I',  42, 0, 8, 0, 0, 0,  // header, IFD0 at 8
                   1,    0,                        // one entry
                   0x12, 0x01, 3,  0, 1, 0, 0, 0, static_cast<std::uint8_t>(orientation),
                   0,    0,    0,  0, 0, 0, 0};  // no next IFD
  Bytes seg{0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  seg.insert(seg.end(), tiff.begin(), tiff.end());
  seg[2] = static_cast<std::uint8_t>((seg.size() - 2) >> 8);
  seg[3] = static_cast<std::uint8_t>(seg.size() - 2);
  // Copied whole and the segment inserted: GCC 12 at -O3 takes a copy built from the first
  // two bytes for an overrun (a false -Warray-bounds).
  Bytes out = jpeg;
  out.insert(out.begin() + 2, seg.begin(), seg.end());
  return out;
}

}  // namespace picture_bytes
