/*
 * Undoes PNG row filters in place and widens RGB rows to RGBA. Unfilter returns at once for type
 * 0, then picks a path from the filter type, the pixel size and whether the row holds whole
 * pixels: SIMD loops where one fits, UnfilterPlain for the rest. Sub, average and Paeth build each
 * pixel from the finished one on its left, so their loops run strictly left to right; up depends
 * on the row above alone and goes in wide blocks. Functions compiled for SSSE3 or AVX2 are reached
 * through a check of the processor in their caller. Outside x86-64 the byte loops do all the work.
 */
#include "picture/decoders/unfilter.h"

#include <cstdlib>
#include <cstring>

#include "base/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace picture::decoders {
namespace {

// Picks whichever of a (left), b (above) and c (above left) lies nearest to a + b - c. The
// distances simplify: that estimate minus a is b - c, and minus b is a - c. For a=10, b=20, c=12
// they are 8, 2 and 6, so b is returned. The order of the tests settles ties and must stay a, b,
// c, or the decoded bytes change.
std::uint8_t paethPredictor(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  if (pb <= pc) return static_cast<std::uint8_t>(b);
  return static_cast<std::uint8_t>(c);
}

#if defined(__x86_64__)

// One pixel of 3 or 4 bytes in the low lanes of a register. A load takes 4 bytes whatever the
// pixel's size, straight from memory (a load that waited on narrower stores would stall on each
// pixel); a store writes exactly the pixel's bytes.
template <int Bpp>
__m128i loadPixel(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return _mm_cvtsi32_si128(static_cast<int>(v));
}

// Writing exactly Bpp bytes matters because the row is rewritten in place: with 3-byte pixels, a
// fourth byte would overwrite the start of the next pixel before it is loaded.
template <int Bpp>
void storePixel(std::uint8_t* p, __m128i v) {
  const auto bits = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
  std::memcpy(p, &bits, Bpp);
}

// Sub and average carry from pixel to pixel, so they go a pixel at a time, in registers.
template <int Bpp>
void subSse2(std::uint8_t* row, std::size_t size) {
  // `a` is the finished pixel on the left, zero before the first one. With 3-byte pixels its
  // fourth lane gathers a stray byte, which does no harm: byte additions don't carry between lanes
  // and the store drops it.
  __m128i a = _mm_setzero_si128();
  for (std::size_t i = 0; i + Bpp <= size; i += Bpp) {
    a = _mm_add_epi8(a, loadPixel<Bpp>(row + i));
    storePixel<Bpp>(row + i, a);
  }
}

// The correction takes 1 off where a + b is odd. For a=3, b=4, _mm_avg_epu8 gives 4, the lowest
// bit of 3 ^ 4 is 1, and the result is 3, the same as (3 + 4) >> 1.
template <int Bpp>
void averageSse2(std::uint8_t* row, const std::uint8_t* prior, std::size_t size) {
  const __m128i one = _mm_set1_epi8(1);
  __m128i a = _mm_setzero_si128();
  for (std::size_t i = 0; i + Bpp <= size; i += Bpp) {
    const __m128i b = loadPixel<Bpp>(prior + i);
    // _mm_avg_epu8 rounds up; the filter's average rounds down.
    const __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    a = _mm_add_epi8(avg, loadPixel<Bpp>(row + i));
    storePixel<Bpp>(row + i, a);
  }
}

// Paeth in 16-bit lanes, where a + b - 2c cannot overflow; `Abs` gives the absolute values.
// The predictor is chosen in the filter's order of preference: a, then b, then c.
#define LUMASCOPE_PAETH_BODY(Abs)                                                 \
  const __m128i zero = _mm_setzero_si128();                                       \
  const __m128i low = _mm_set1_epi16(0xFF);                                       \
  __m128i a = zero;                                                               \
  __m128i c = zero;                                                               \
  for (std::size_t i = 0; i + Bpp <= size; i += Bpp) {                            \
    const __m128i b = _mm_unpacklo_epi8(loadPixel<Bpp>(prior + i), zero);         \
    const __m128i x = _mm_unpacklo_epi8(loadPixel<Bpp>(row + i), zero);           \
    const __m128i toA = _mm_sub_epi16(b, c);                                      \
    const __m128i toB = _mm_sub_epi16(a, c);                                      \
    const __m128i pa = Abs(toA);                                                  \
    const __m128i pb = Abs(toB);                                                  \
    const __m128i pc = Abs(_mm_add_epi16(toA, toB));                              \
    const __m128i least = _mm_min_epi16(_mm_min_epi16(pa, pb), pc);               \
    const __m128i isA = _mm_cmpeq_epi16(pa, least);                               \
    const __m128i isB = _mm_cmpeq_epi16(pb, least);                               \
    __m128i pred = _mm_or_si128(_mm_and_si128(isB, b), _mm_andnot_si128(isB, c)); \
    pred = _mm_or_si128(_mm_and_si128(isA, a), _mm_andnot_si128(isA, pred));      \
    a = _mm_and_si128(_mm_add_epi16(pred, x), low);                               \
    storePixel<Bpp>(row + i, _mm_packus_epi16(a, a));                             \
    c = b;                                                                        \
  }

// The larger of v and -v. This holds for every 16-bit value but -32768, and the Paeth differences
// stay within -510 to 510.
inline __m128i absSse2(__m128i v) {
  return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

template <int Bpp>
void paethSse2(std::uint8_t* row, const std::uint8_t* prior, std::size_t size) {
  // The sum of predictor and filtered byte is masked to 8 bits before packing, because
  // _mm_packus_epi16 saturates: 200 + 100 must wrap to 44, not stick at 255. The masked value is
  // also the left pixel of the next step, and the pixel above becomes its upper left.
  LUMASCOPE_PAETH_BODY(absSse2)
}

// May be called only once base::HaveSsse3() has said yes, since the target attribute lets the
// compiler use SSSE3 instructions anywhere in it.
template <int Bpp>
__attribute__((target("ssse3"))) void paethSsse3(std::uint8_t* row, const std::uint8_t* prior,
                                                 std::size_t size) {
  LUMASCOPE_PAETH_BODY(_mm_abs_epi16)
}

#undef LUMASCOPE_PAETH_BODY

void upSse2(std::uint8_t* row, const std::uint8_t* prior, std::size_t size) {
  std::size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_add_epi8(x, b));
  }
  // The bytes short of a full block: for a size of 35, two blocks cover 32 and this loop the last
  // 3.
  for (; i < size; ++i)
    row[i] = static_cast<std::uint8_t>(row[i] + prior[i]);
}

__attribute__((target("avx2"))) void upAvx2(std::uint8_t* row, const std::uint8_t* prior,
                                            std::size_t size) {
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prior + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + i), _mm256_add_epi8(x, b));
  }
  for (; i < size; ++i)
    row[i] = static_cast<std::uint8_t>(row[i] + prior[i]);
}

// The SIMD reversal of filters 1 to 4 over pixels of Bpp bytes; `size` is a whole number of
// pixels.
template <int Bpp>
void unfilterSimd(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prior,
                  std::size_t size) {
  switch (type) {
    case 1:
      subSse2<Bpp>(row, size);
      return;
    case 2:
      if (base::HaveAvx2()) {
        upAvx2(row, prior, size);
      } else {
        upSse2(row, prior, size);
      }
      return;
    case 3:
      averageSse2<Bpp>(row, prior, size);
      return;
    case 4:
      if (base::HaveSsse3()) {
        paethSsse3<Bpp>(row, prior, size);
      } else {
        paethSse2<Bpp>(row, prior, size);
      }
      return;
    // An unknown type leaves the row as it is, just as in UnfilterPlain.
    default:
      return;
  }
}

// Four pixels at a time, reading 16 bytes for 12: the last pixels of a row go one by one.
__attribute__((target("ssse3"))) std::size_t rgbToRgbaSsse3(const std::uint8_t* rgb,
                                                            std::uint8_t* rgba, std::size_t width) {
  // An index of -1 makes the shuffle write zero, which leaves each pixel's fourth byte clear for
  // `opaque` to fill by OR.
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  std::size_t x = 0;
  // Six pixels must remain although four are converted: the load takes 16 bytes, and five pixels
  // hold only 15. A width of 10 runs at x = 0 and 4 and leaves two pixels over.
  for (; x + 6 <= width; x += 4) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + x * 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rgba + x * 4),
                     _mm_or_si128(_mm_shuffle_epi8(in, spread), opaque));
  }
  // The number of pixels done, 0 for widths under 6; the caller's loop carries on from there.
  return x;
}

#endif

}  // namespace

// `rgba` needs width * 4 bytes and must not share its start with `rgb`: the first pixel's alpha
// would overwrite the second pixel's red before it is read.
void RgbToRgba(const std::uint8_t* rgb, std::uint8_t* rgba, std::size_t width) {
  std::size_t x = 0;
#if defined(__x86_64__)
  if (base::HaveSsse3()) x = rgbToRgbaSsse3(rgb, rgba, width);
#endif
  for (; x < width; ++x) {
    rgba[x * 4] = rgb[x * 3];
    rgba[x * 4 + 1] = rgb[x * 3 + 1];
    rgba[x * 4 + 2] = rgb[x * 3 + 2];
    rgba[x * 4 + 3] = 255;
  }
}

void UnfilterPlain(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prior,
                   std::size_t size, int pixelBytes) {
  const auto bpp = static_cast<std::size_t>(pixelBytes);
  switch (type) {
    case 1:
      // Starts at the second pixel: the first has nothing on its left, so its bytes are already
      // final.
      for (std::size_t i = bpp; i < size; ++i)
        row[i] = static_cast<std::uint8_t>(row[i] + row[i - bpp]);
      return;
    case 2:
      for (std::size_t i = 0; i < size; ++i)
        row[i] = static_cast<std::uint8_t>(row[i] + prior[i]);
      return;
    case 3:
      for (std::size_t i = 0; i < size; ++i) {
        const int a = i >= bpp ? row[i - bpp] : 0;
        // The sum is made in int, up to 510, and halved before it is cut to a byte; adding in 8
        // bits would lose the top bit.
        row[i] = static_cast<std::uint8_t>(row[i] + ((a + prior[i]) >> 1));
      }
      return;
    case 4:
      for (std::size_t i = 0; i < size; ++i) {
        // In the first pixel a and c are both 0, so the predictor comes out as the byte above and
        // Paeth acts like up.
        const int a = i >= bpp ? row[i - bpp] : 0;
        const int c = i >= bpp ? prior[i - bpp] : 0;
        row[i] = static_cast<std::uint8_t>(row[i] + paethPredictor(a, prior[i], c));
      }
      return;
    default:
      return;
  }
}

void Unfilter(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prior, std::size_t size,
              int pixelBytes) {
  if (type == kPngFilterNone) return;
#if defined(__x86_64__)
  // The pixel loops stop at the last whole pixel, so a row of 10 bytes with 3-byte pixels would
  // keep its last byte filtered; such rows take the plain path. `pixelBytes` must not be 0, as it
  // divides here.
  if (size % static_cast<std::size_t>(pixelBytes) == 0) {
    if (pixelBytes == 3) return unfilterSimd<3>(type, row, prior, size);
    if (pixelBytes == 4) return unfilterSimd<4>(type, row, prior, size);
  }
  // Up never looks at the pixel on the left, so one instantiation serves any pixel size. The test
  // for type 2 has to stay: the other filters would take their left neighbour from 1 byte back,
  // whatever `pixelBytes` says.
  if (type == 2) return unfilterSimd<1>(type, row, prior, size);
#endif
  UnfilterPlain(type, row, prior, size, pixelBytes);
}

}  // namespace picture::decoders
