#include "picture/orientation.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "picture/orientation_kernel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace picture {

namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kTypeShort = 3;

// Reads 16- and 32-bit numbers of a TIFF structure in its own byte order.
struct ByteOrder {
  bool little = true;

  std::uint16_t u16(const std::uint8_t* p) const {
    return little ? static_cast<std::uint16_t>(p[0] | p[1] << 8)
                  : static_cast<std::uint16_t>(p[0] << 8 | p[1]);
  }
  std::uint32_t u32(const std::uint8_t* p) const {
    return little ? (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                     std::uint32_t{p[3]} << 24)
                  : (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                     std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]});
  }
};

// Destination rows per band: the unit of work between two cancellation polls.
constexpr std::int64_t kBandRows = 32;
// Destination columns per tile of a transposing orientation: a tile of 32 × 32 pixels reads
// 32 source row pieces of 128 bytes and writes 32 destination row pieces, all within L1.
constexpr std::int64_t kTileColumns = 32;

// The alpha byte of an RGBA pixel loaded as one 32-bit word.
constexpr std::uint32_t kAlphaMask =
    std::endian::native == std::endian::little ? 0xFF000000u : 0x000000FFu;

// Where destination pixel (x, y) comes from: source pixel index base + x·stepX + y·stepY.
// This is the table's last column written as index arithmetic; one of the steps is ±1 and
// the other ±W.
struct Walk {
  std::int64_t base;
  std::int64_t stepX;
  std::int64_t stepY;
};

Walk walkFor(int orientation, std::int64_t w, std::int64_t h) {
  switch (orientation) {
    case 2:  // (W − 1 − x, y)
      return {w - 1, -1, w};
    case 3:  // (W − 1 − x, H − 1 − y)
      return {(h - 1) * w + w - 1, -1, -w};
    case 4:  // (x, H − 1 − y)
      return {(h - 1) * w, 1, -w};
    case 5:  // (y, x)
      return {0, w, 1};
    case 6:  // (y, H − 1 − x)
      return {(h - 1) * w, -w, 1};
    case 7:  // (W − 1 − y, H − 1 − x)
      return {(h - 1) * w + w - 1, -w, -1};
    case 8:  // (W − 1 − y, x)
      return {w - 1, w, -1};
    default:
      return {0, 1, w};
  }
}

// Pixels are moved as 32-bit words; the buffers hold bytes, so single words go through memcpy
// (one plain load or store once compiled) and blocks through SSE2 loads and stores.
inline std::uint32_t loadPixel(const std::uint32_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void storePixel(std::uint32_t* p, std::uint32_t v) {
  std::memcpy(p, &v, 4);
}

// One destination row from source pixels that run forwards (Step = 1) or backwards
// (Step = −1) from src. Descending walks the row from its right end, for when that keeps the
// source reads going the same way from one row into the next: the hardware prefetchers follow
// one long run far better than runs that restart at every row.
template <int Step, bool Descending>
void fillRow(std::uint32_t* dst, const std::uint32_t* src, std::int64_t n) {
  const std::int64_t blocks = n / 8 * 8;
  for (std::int64_t x = blocks; x < n; ++x)
    storePixel(dst + x, loadPixel(src + Step * x) | kAlphaMask);
#if defined(__SSE2__)
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(kAlphaMask));
  // Destination pixels x .. x+7.
  auto block = [&](std::int64_t x) {
    __m128i a;
    __m128i b;
    if constexpr (Step == 1) {
      a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x));
      b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x + 4));
    } else {
      // src[−x−3 .. −x] reversed gives destination pixels x .. x+3.
      a = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src - x - 3)),
                            _MM_SHUFFLE(0, 1, 2, 3));
      b = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src - x - 7)),
                            _MM_SHUFFLE(0, 1, 2, 3));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_or_si128(a, alpha));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x + 4), _mm_or_si128(b, alpha));
  };
  if constexpr (Descending) {
    for (std::int64_t x = blocks - 8; x >= 0; x -= 8)
      block(x);
  } else {
    for (std::int64_t x = 0; x < blocks; x += 8)
      block(x);
  }
#else
  if constexpr (Descending) {
    for (std::int64_t x = blocks - 1; x >= 0; --x)
      storePixel(dst + x, loadPixel(src + Step * x) | kAlphaMask);
  } else {
    for (std::int64_t x = 0; x < blocks; ++x)
      storePixel(dst + x, loadPixel(src + Step * x) | kAlphaMask);
  }
#endif
}

template <int Step, bool Descending>
void fillRowsWith(const std::uint32_t* src, std::uint32_t* dst, std::int64_t dw, const Walk& walk,
                  std::int64_t y0, std::int64_t y1) {
  // The first lines of the next descending destination row are asked for ahead: the row is
  // written from its right end, where no hardware prefetcher expects it.
  const std::int64_t aheadLines = std::min<std::int64_t>(32, (dw * 4 + 63) / 64);
  for (std::int64_t y = y0; y < y1; ++y) {
#if defined(__GNUC__)
    if (Descending && y + 1 < y1) {
      const auto* end = reinterpret_cast<const char*>(dst + (y + 2) * dw);
      for (std::int64_t k = 1; k <= aheadLines; ++k)
        __builtin_prefetch(end - 64 * k, 1, 3);
    }
#endif
    fillRow<Step, Descending>(dst + y * dw, src + (walk.base + y * walk.stepY), dw);
  }
}

// The flips and the half turn (orientations 2 to 4, and the plain copy): each destination row
// is one source row, read forwards or backwards, and walked in the direction that reads the
// source as one continuous run.
void fillRows(const std::uint32_t* src, std::uint32_t* dst, std::int64_t dw, const Walk& walk,
              std::int64_t y0, std::int64_t y1) {
  const bool descending = (walk.stepX < 0) != (walk.stepY < 0);
  if (walk.stepX == 1) {
    if (descending)
      fillRowsWith<1, true>(src, dst, dw, walk, y0, y1);
    else
      fillRowsWith<1, false>(src, dst, dw, walk, y0, y1);
  } else {
    if (descending)
      fillRowsWith<-1, true>(src, dst, dw, walk, y0, y1);
    else
      fillRowsWith<-1, false>(src, dst, dw, walk, y0, y1);
  }
}

// Destination pixels [x0, x1) × [y0, y1), one at a time.
void fillPixels(const std::uint32_t* src, std::uint32_t* dst, std::int64_t dw, const Walk& walk,
                std::int64_t x0, std::int64_t x1, std::int64_t y0, std::int64_t y1) {
  for (std::int64_t y = y0; y < y1; ++y) {
    const std::int64_t s = walk.base + y * walk.stepY;
    std::uint32_t* d = dst + y * dw;
    for (std::int64_t x = x0; x < x1; ++x)
      storePixel(d + x, loadPixel(src + (s + x * walk.stepX)) | kAlphaMask);
  }
}

// Destination pixels [x, x+4) × [y, y+4) of a transposing orientation (stepY = ±1): destination
// column x+i is a run of four pixels of one source row, so four loads and a 4 × 4 transpose
// give the four destination rows.
inline void fillBlock4(const std::uint32_t* src, std::uint32_t* dst, std::int64_t dw,
                       const Walk& walk, std::int64_t x, std::int64_t y) {
#if defined(__SSE2__)
  // With stepY = −1 the run is read from its lowest address, so the rows come out bottom up.
  const bool forward = walk.stepY == 1;
  const std::uint32_t* s = src + (walk.base + x * walk.stepX + (forward ? y : -y - 3));
  __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + walk.stepX));
  __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * walk.stepX));
  __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * walk.stepX));
  const __m128i t0 = _mm_unpacklo_epi32(v0, v1);
  const __m128i t1 = _mm_unpacklo_epi32(v2, v3);
  const __m128i t2 = _mm_unpackhi_epi32(v0, v1);
  const __m128i t3 = _mm_unpackhi_epi32(v2, v3);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(kAlphaMask));
  const __m128i r0 = _mm_or_si128(_mm_unpacklo_epi64(t0, t1), alpha);
  const __m128i r1 = _mm_or_si128(_mm_unpackhi_epi64(t0, t1), alpha);
  const __m128i r2 = _mm_or_si128(_mm_unpacklo_epi64(t2, t3), alpha);
  const __m128i r3 = _mm_or_si128(_mm_unpackhi_epi64(t2, t3), alpha);
  std::uint32_t* d = dst + y * dw + x;
  if (forward) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), r0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + dw), r1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * dw), r2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * dw), r3);
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * dw), r0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * dw), r1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + dw), r2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), r3);
  }
#else
  fillPixels(src, dst, dw, walk, x, x + 4, y, y + 4);
#endif
}

// The transposing orientations (5 to 8) over one band, tile by tile: a destination row
// strides through the source by whole rows, so working on 32 × 32 tiles keeps both sides in
// cache. Each source row piece of a tile lies in a page of its own, beyond the reach of the
// hardware prefetchers, so the next tile's pieces (and its destination lines) are asked for
// while this one is worked on.
void fillTransposed(const std::uint32_t* src, std::uint32_t* dst, std::int64_t dw, const Walk& walk,
                    std::int64_t y0, std::int64_t y1) {
  const std::int64_t rows = y1 - y0;
  const std::int64_t yBlocks = y0 + rows / 4 * 4;
  // The lowest source address of the band's run for destination column x.
  const std::int64_t runStart = walk.stepY == 1 ? y0 : -(y1 - 1);
  for (std::int64_t tx = 0; tx < dw; tx += kTileColumns) {
    const std::int64_t tx1 = std::min(dw, tx + kTileColumns);
    const std::int64_t next1 = std::min(dw, tx1 + kTileColumns);
#if defined(__GNUC__)
    // Written out here rather than in a helper: GCC takes a function that only prefetches
    // for one without effects and drops the calls.
    for (std::int64_t x = tx1; x < next1; ++x) {
      const auto* run =
          reinterpret_cast<const char*>(src + (walk.base + x * walk.stepX + runStart));
      for (std::int64_t off = 0; off < rows * 4; off += 64)
        __builtin_prefetch(run + off, 0, 3);
      __builtin_prefetch(run + rows * 4 - 1, 0, 3);
    }
    for (std::int64_t y = y0; y < y1 && tx1 < next1; ++y) {
      const auto* line = reinterpret_cast<const char*>(dst + y * dw + tx1);
      for (std::int64_t off = 0; off < (next1 - tx1) * 4; off += 64)
        __builtin_prefetch(line + off, 1, 3);
      __builtin_prefetch(line + (next1 - tx1) * 4 - 1, 1, 3);
    }
#endif
    const std::int64_t xBlocks = tx + (tx1 - tx) / 4 * 4;
    for (std::int64_t y = y0; y < yBlocks; y += 4) {
      for (std::int64_t x = tx; x < xBlocks; x += 4)
        fillBlock4(src, dst, dw, walk, x, y);
      fillPixels(src, dst, dw, walk, xBlocks, tx1, y, y + 4);
    }
    fillPixels(src, dst, dw, walk, tx, tx1, yBlocks, y1);
  }
}

// Destination columns [x0, x1), all dh rows, of a transposing orientation: the strip that one
// band of source rows fills, walked from the top in 4 × 4 blocks.
void fillColumns(const std::uint32_t* src, std::uint32_t* dst, std::int64_t dw, std::int64_t dh,
                 const Walk& walk, std::int64_t x0, std::int64_t x1) {
  const std::int64_t xBlocks = x0 + (x1 - x0) / 4 * 4;
  const std::int64_t yBlocks = dh / 4 * 4;
  for (std::int64_t y = 0; y < yBlocks; y += 4) {
    for (std::int64_t x = x0; x < xBlocks; x += 4)
      fillBlock4(src, dst, dw, walk, x, y);
    fillPixels(src, dst, dw, walk, xBlocks, x1, y, y + 4);
  }
  fillPixels(src, dst, dw, walk, x0, x1, yBlocks, dh);
}

}  // namespace

int tiffOrientation(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n < 8) return 1;
  const std::uint8_t* b = bytes.data();
  ByteOrder order;
  if (b[0] == 'I' && b[1] == 'I')
    order.little = true;
  else if (b[0] == 'M' && b[1] == 'M')
    order.little = false;
  else
    return 1;
  const std::uint32_t offset = order.u32(b + 4);
  if (order.u16(b + 2) != 42) return 1;
  if (offset < 8 || offset > n - 2) return 1;
  const std::size_t count = order.u16(b + offset);
  if (count > (n - offset - 2) / 12) return 1;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* e = b + offset + 2 + 12 * i;
    if (order.u16(e) != kOrientationTag || order.u16(e + 2) != kTypeShort || order.u32(e + 4) != 1)
      continue;
    const std::uint16_t value = order.u16(e + 8);
    if (value >= 1 && value <= 8) return value;
  }
  return 1;
}

int jpegOrientation(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  const std::uint8_t* b = bytes.data();
  if (n < 2 || b[0] != 0xFF || b[1] != 0xD8) return 1;
  static constexpr std::uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
  std::size_t p = 2;
  while (true) {
    const std::size_t r = n - p;
    if (r < 2 || b[p] != 0xFF) return 1;
    const std::uint8_t m = b[p + 1];
    if (m == 0xFF) {  // fill byte: the next 0xFF starts the marker
      p += 1;
      continue;
    }
    if (m == 0xDA || m == 0xD9) return 1;
    if (r < 4) return 1;
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // markers without a length
      p += 2;
      continue;
    }
    const std::size_t length = std::size_t{b[p + 2]} << 8 | b[p + 3];
    if (length < 2 || length > r - 2) return 1;
    if (m == 0xE1 && length >= 8 && std::memcmp(b + p + 4, kExifHeader, 6) == 0)
      return tiffOrientation(bytes.subspan(p + 10, length - 8));
    p += 2 + length;
  }
}

OrientedSize OrientedSizeOf(const Picture& source, int orientation) {
  if (orientation >= 5 && orientation <= 8) return {source.Height, source.Width};
  return {source.Width, source.Height};
}

base::Error OrientInto(const Picture& source, int orientation, Picture& dest,
                       const std::function<base::Error()>& poll) {
  const Walk walk = walkFor(orientation, source.Width, source.Height);
  const auto* src = reinterpret_cast<const std::uint32_t*>(source.Pixels.get());
  auto* dst = reinterpret_cast<std::uint32_t*>(dest.Pixels.get());
  const std::int64_t dw = dest.Width;
  const bool transposed = walk.stepY == 1 || walk.stepY == -1;
  for (std::int64_t y0 = 0; y0 < dest.Height; y0 += kBandRows) {
    if (base::Error err = poll()) return err;
    const std::int64_t y1 = std::min(dest.Height, y0 + kBandRows);
    if (dw == 0)
      continue;
    else if (transposed)
      fillTransposed(src, dst, dw, walk, y0, y1);
    else
      fillRows(src, dst, dw, walk, y0, y1);
  }
  return poll();
}

void OrientBandInto(const PixelRows& band, std::int64_t y0, int orientation, Picture& dest) {
  const bool transposed = orientation >= 5 && orientation <= 8;
  const std::int64_t w = band.Width;
  const std::int64_t h = transposed ? dest.Width : dest.Height;
  const std::int64_t n = band.Height;
  if (w == 0 || n == 0) return;
  Walk walk = walkFor(orientation, w, h);
  // Source indices count from the band's first row.
  walk.base -= y0 * w;
  const auto* src = reinterpret_cast<const std::uint32_t*>(band.Pixels);
  auto* dst = reinterpret_cast<std::uint32_t*>(dest.Pixels.get());
  // The band's rows become destination columns (transposes) or rows (the rest): the same range
  // when the destination runs through the source rows downwards, else the mirrored one.
  const bool downwards = (transposed ? walk.stepX : walk.stepY) > 0;
  const std::int64_t first = downwards ? y0 : h - y0 - n;
  if (transposed)
    fillColumns(src, dst, dest.Width, dest.Height, walk, first, first + n);
  else
    fillRows(src, dst, dest.Width, walk, first, first + n);
}

base::Result<std::unique_ptr<Picture>> orientJPEG(const base::CancelContext& ctx,
                                                  const Picture& source, int orientation) {
  const OrientedSize size = OrientedSizeOf(source, orientation);
  // Every pixel is written below, so the buffer needs no zero-filling first.
  std::unique_ptr<Picture> dest = Picture::Uninitialised(size.Width, size.Height);
  if (base::Error err = OrientInto(source, orientation, *dest, [&ctx] { return ctx.Err(); }))
    return err;
  return dest;
}

}  // namespace picture
