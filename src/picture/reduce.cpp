#include "picture/reduce.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/cpu.h"

namespace picture {
namespace {

// Weights are fixed point with 14 fractional bits, so that a weight times a 15-bit sample fits a
// 32-bit product and a sum of them, negative lobes included, does not overflow.
constexpr int kWeightBits = 14;
constexpr int kOne = 1 << kWeightBits;
// Samples between the passes: a level times 128 (colours premultiplied by alpha / 255), which
// keeps the rounding of each pass far below a level and still fits int16.
constexpr int kSampleBits = 7;
constexpr int kMaxSample = 255 << kSampleBits;
// The lobes of the kernel, in pixels of the result on either side.
constexpr double kLobes = 3;
// 2^16 · 128 / 255, rounded up: (c · a · this) >> 16 is c · a · 128 / 255 within one unit.
constexpr int kPremultiply = 32897;

// Source sizes whose sums could overflow are refused; the pictures the limits allow are far
// below this.
constexpr std::int64_t kMaxSourcePixels = std::int64_t{1} << 40;

enum class Level { Plain, Sse2, Avx2 };

// Whether every pixel of the row is opaque: the AND of every pixel keeps alpha 255 only then.
bool opaqueRow(const std::uint8_t* row, std::int64_t width) {
  // Pixel memory is bytes; this type may read it as words.
  using Word [[gnu::may_alias]] = std::uint32_t;
  const auto* pixels = reinterpret_cast<const Word*>(row);
  std::uint32_t all = 0xFFFFFFFFu;
  for (std::int64_t x = 0; x < width; ++x)
    all &= pixels[x];
  std::uint8_t bytes[4];
  std::memcpy(bytes, &all, 4);
  return bytes[3] == 255;
}

// The taps along one side: the picture's `full` pixels, decoded at 1/step into `source`
// samples, reduced to `out` pixels; the count of taps rounded up to a multiple of `multiple`
// where the source has room for it. Output pixel i covers [i·f, (i + 1)·f) of the picture, f =
// full / out; source sample x the strip [x·step, min((x + 1)·step, full)), weighed by the kernel
// at its centre, times its width.
Reducer::Taps makeTaps(std::int64_t full, std::int64_t step, std::int64_t source, std::int64_t out,
                       std::int64_t multiple) {
  const double scale = static_cast<double>(full) / static_cast<double>(out);
  // Never narrower than one source sample: the kernel then still sees two samples at least.
  const double stretch = std::max(scale, static_cast<double>(step));
  const double reach = kLobes * stretch;
  std::vector<std::int64_t> first(static_cast<std::size_t>(out));
  std::vector<std::vector<std::int16_t>> weights(static_cast<std::size_t>(out));
  std::int64_t most = 1;
  std::vector<double> w;
  for (std::int64_t i = 0; i < out; ++i) {
    const double centre = (static_cast<double>(i) + 0.5) * scale;
    const auto lo = std::max<std::int64_t>(
        0, static_cast<std::int64_t>(std::floor((centre - reach) / static_cast<double>(step))));
    const auto hi = std::min<std::int64_t>(
        source - 1,
        static_cast<std::int64_t>(std::floor((centre + reach) / static_cast<double>(step))));
    w.clear();
    std::int64_t start = -1;
    double sum = 0;
    for (std::int64_t x = lo; x <= hi; ++x) {
      const double a = static_cast<double>(x * step);
      const double b = static_cast<double>(std::min((x + 1) * step, full));
      const double k = ReductionKernel(((a + b) / 2 - centre) / stretch) * (b - a);
      if (k == 0 && start < 0) continue;
      if (start < 0) start = x;
      w.push_back(k);
      sum += k;
    }
    while (!w.empty() && w.back() == 0)
      w.pop_back();
    // The middle lobe always holds a sample: the sum is positive.
    std::vector<std::int16_t>& fixed = weights[static_cast<std::size_t>(i)];
    fixed.resize(w.size());
    int total = 0;
    std::size_t largest = 0;
    for (std::size_t k = 0; k < w.size(); ++k) {
      fixed[k] = static_cast<std::int16_t>(std::lround(w[k] / sum * kOne));
      total += fixed[k];
      if (fixed[k] > fixed[largest]) largest = k;
    }
    // Exactly one in sum, so that a flat picture stays flat to the last bit.
    fixed[largest] = static_cast<std::int16_t>(fixed[largest] + kOne - total);
    first[static_cast<std::size_t>(i)] = start;
    most = std::max<std::int64_t>(most, static_cast<std::int64_t>(w.size()));
  }
  Reducer::Taps taps;
  taps.Count = std::min(source, (most + multiple - 1) / multiple * multiple);
  taps.Start.resize(static_cast<std::size_t>(out));
  taps.Weights.assign(static_cast<std::size_t>(out * taps.Count), 0);
  for (std::int64_t i = 0; i < out; ++i) {
    const auto n = static_cast<std::size_t>(i);
    // Padded with zero taps on the right, or on the left where the picture ends.
    const std::int64_t start = std::min(first[n], source - taps.Count);
    taps.Start[n] = start;
    std::copy(weights[n].begin(), weights[n].end(),
              taps.Weights.begin() + i * taps.Count + (first[n] - start));
  }
  return taps;
}

int clampSample(int v) {
  return std::clamp(v, 0, kMaxSample);
}

// One source row reduced across: `In` bytes (an opaque row as it is) or int16 samples (a
// premultiplied row), `Shift` what brings a sum back to samples ×128.
template <typename In, int Shift>
void acrossPlain(const In* row, const Reducer::Taps& taps, std::int64_t width, std::int16_t* out) {
  const std::int16_t* w = taps.Weights.data();
  for (std::int64_t i = 0; i < width; ++i, w += taps.Count, out += 4) {
    const In* p = row + taps.Start[static_cast<std::size_t>(i)] * 4;
    int acc[4] = {};
    for (std::int64_t k = 0; k < taps.Count; ++k) {
      for (int c = 0; c < 4; ++c)
        acc[c] += static_cast<int>(p[k * 4 + c]) * w[k];
    }
    for (int c = 0; c < 4; ++c)
      out[c] = static_cast<std::int16_t>(clampSample((acc[c] + (1 << (Shift - 1))) >> Shift));
  }
}

// One row of the result from the rows reduced across: rows[k] weighted by w[k].
void downPlain(const std::int16_t* const* rows, const std::int16_t* w, std::int64_t count,
               std::int64_t from, std::int64_t samples, std::int16_t* out) {
  for (std::int64_t i = from; i < samples; ++i) {
    int acc = 0;
    for (std::int64_t k = 0; k < count; ++k)
      acc += rows[k][i] * w[k];
    out[i] = static_cast<std::int16_t>(clampSample((acc + (kOne >> 1)) >> kWeightBits));
  }
}

void premultiplyPlain(const std::uint8_t* row, std::int64_t from, std::int64_t width,
                      std::int16_t* out) {
  for (std::int64_t i = from * 4; i < width * 4; i += 4) {
    const int a = row[i + 3];
    for (int c = 0; c < 3; ++c)
      out[i + c] = static_cast<std::int16_t>((row[i + c] * a * kPremultiply) >> 16);
    out[i + 3] = static_cast<std::int16_t>(a << kSampleBits);
  }
}

#if defined(__x86_64__)

std::int32_t pairAt(const std::int16_t* w) {
  std::int32_t pair;
  std::memcpy(&pair, w, 4);
  return pair;
}

// Four sums of 32 bits back to samples, clamped, into 4 int16.
template <int Shift>
void storeSse2(__m128i acc, std::int16_t* out) {
  acc = _mm_srai_epi32(_mm_add_epi32(acc, _mm_set1_epi32(1 << (Shift - 1))), Shift);
  __m128i v = _mm_packs_epi32(acc, acc);
  v = _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(kMaxSample));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), v);
}

// Two taps at a time: the two pixels' channels interleaved (r0 r1 g0 g1 ...) meet the pair of
// weights in one multiply-add. taps.Count is even.
void acrossBytesSse2(const std::uint8_t* row, const Reducer::Taps& taps, std::int64_t width,
                     std::int16_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const std::int16_t* w = taps.Weights.data();
  for (std::int64_t i = 0; i < width; ++i, w += taps.Count, out += 4) {
    const std::uint8_t* p = row + taps.Start[static_cast<std::size_t>(i)] * 4;
    __m128i acc = zero;
    for (std::int64_t k = 0; k < taps.Count; k += 2) {
      __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k * 4));
      x = _mm_unpacklo_epi8(_mm_unpacklo_epi8(x, _mm_srli_si128(x, 4)), zero);
      acc = _mm_add_epi32(acc, _mm_madd_epi16(x, _mm_set1_epi32(pairAt(w + k))));
    }
    storeSse2<kWeightBits - kSampleBits>(acc, out);
  }
}

void acrossSamplesSse2(const std::int16_t* row, const Reducer::Taps& taps, std::int64_t width,
                       std::int16_t* out) {
  const std::int16_t* w = taps.Weights.data();
  for (std::int64_t i = 0; i < width; ++i, w += taps.Count, out += 4) {
    const std::int16_t* p = row + taps.Start[static_cast<std::size_t>(i)] * 4;
    __m128i acc = _mm_setzero_si128();
    for (std::int64_t k = 0; k < taps.Count; k += 2) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k * 4));
      x = _mm_unpacklo_epi16(x, _mm_srli_si128(x, 8));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(x, _mm_set1_epi32(pairAt(w + k))));
    }
    storeSse2<kWeightBits>(acc, out);
  }
}

// Eight samples at a time, two rows per multiply-add. Returns the samples done.
std::int64_t downSse2(const std::int16_t* const* rows, const std::int16_t* w, std::int64_t count,
                      std::int64_t samples, std::int16_t* out) {
  const __m128i round = _mm_set1_epi32(kOne >> 1);
  std::int64_t i = 0;
  for (; i + 8 <= samples; i += 8) {
    __m128i lo = _mm_setzero_si128(), hi = lo;
    for (std::int64_t k = 0; k < count; k += 2) {
      const bool pair = k + 1 < count;
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
      const __m128i b =
          pair ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 1] + i)) : a;
      const __m128i wk = _mm_set1_epi32(pair ? pairAt(w + k) : static_cast<std::uint16_t>(w[k]));
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), wk));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), wk));
    }
    lo = _mm_srai_epi32(_mm_add_epi32(lo, round), kWeightBits);
    hi = _mm_srai_epi32(_mm_add_epi32(hi, round), kWeightBits);
    __m128i v = _mm_packs_epi32(lo, hi);
    v = _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(kMaxSample));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
  }
  return i;
}

// Two pixels at a time: 16-bit samples widened, each alpha spread over its pixel's colours
// (and 255 over the alpha itself), multiplied, and scaled by 128 / 255 in the high half of a
// multiplication. Returns the pixels done.
std::int64_t premultiplySse2(const std::uint8_t* row, std::int64_t width, std::int16_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i colours = _mm_setr_epi16(-1, -1, -1, 0, -1, -1, -1, 0);
  const __m128i alphas = _mm_setr_epi16(0, 0, 0, 255, 0, 0, 0, 255);
  const __m128i scale = _mm_set1_epi16(static_cast<std::int16_t>(kPremultiply));
  std::int64_t i = 0;
  for (; i + 2 <= width; i += 2) {
    const __m128i x =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + i * 4)), zero);
    __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xFF), 0xFF);
    a = _mm_or_si128(_mm_and_si128(a, colours), alphas);
    const __m128i v = _mm_mulhi_epu16(_mm_mullo_epi16(x, a), scale);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4), v);
  }
  return i;
}

// premultiplySse2 four pixels at a time.
__attribute__((target("avx2"))) std::int64_t premultiplyAvx2(const std::uint8_t* row,
                                                             std::int64_t width,
                                                             std::int16_t* out) {
  const __m256i colours =
      _mm256_setr_epi16(-1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1, 0);
  const __m256i alphas = _mm256_setr_epi16(0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255);
  const __m256i scale = _mm256_set1_epi16(static_cast<std::int16_t>(kPremultiply));
  std::int64_t i = 0;
  for (; i + 4 <= width; i += 4) {
    const __m256i x =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i * 4)));
    __m256i a = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(x, 0xFF), 0xFF);
    a = _mm256_or_si256(_mm256_and_si256(a, colours), alphas);
    const __m256i v = _mm256_mulhi_epu16(_mm256_mullo_epi16(x, a), scale);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 4), v);
  }
  return i;
}

__attribute__((target("avx2"))) inline __m128i foldAvx2(__m256i acc) {
  return _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
}

// The weights of `taps` laid out for the AVX2 loops: for each four taps, the first pair of
// weights four times over, then the second, so that one load gives a register's two halves their
// pairs.
std::vector<std::int32_t> spreadWeights(const Reducer::Taps& taps) {
  std::vector<std::int32_t> wide(taps.Weights.size() * 2);
  for (std::size_t i = 0; i + 4 <= taps.Weights.size(); i += 4) {
    for (int k = 0; k < 8; ++k)
      wide[i * 2 + static_cast<std::size_t>(k)] = pairAt(&taps.Weights[i + (k < 4 ? 0 : 2)]);
  }
  return wide;
}

// Four taps at a time: the four pixels' bytes, in both halves of a register, are widened and
// interleaved by one shuffle (two pixels in each half, r0 r1 g0 g1 ...), and meet two pairs of
// weights in one multiply-add. taps.Count is a multiple of 4.
__attribute__((target("avx2"))) void acrossBytesAvx2(const std::uint8_t* row,
                                                     const Reducer::Taps& taps,
                                                     const std::int32_t* wide, std::int64_t width,
                                                     std::int16_t* out) {
  const __m256i interleave =
      _mm256_setr_epi8(0, -128, 4, -128, 1, -128, 5, -128, 2, -128, 6, -128, 3, -128, 7, -128, 8,
                       -128, 12, -128, 9, -128, 13, -128, 10, -128, 14, -128, 11, -128, 15, -128);
  for (std::int64_t i = 0; i < width; ++i, out += 4) {
    const std::uint8_t* p = row + taps.Start[static_cast<std::size_t>(i)] * 4;
    const std::int32_t* w = wide + i * taps.Count * 2;
    __m256i acc = _mm256_setzero_si256();
    for (std::int64_t k = 0; k < taps.Count; k += 4) {
      const __m256i x = _mm256_shuffle_epi8(
          _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k * 4))),
          interleave);
      const __m256i wk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + k * 2));
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(x, wk));
    }
    storeSse2<kWeightBits - kSampleBits>(foldAvx2(acc), out);
  }
}

__attribute__((target("avx2"))) void acrossSamplesAvx2(const std::int16_t* row,
                                                       const Reducer::Taps& taps,
                                                       const std::int32_t* wide, std::int64_t width,
                                                       std::int16_t* out) {
  const __m256i interleave = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,
                                              0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  for (std::int64_t i = 0; i < width; ++i, out += 4) {
    const std::int16_t* p = row + taps.Start[static_cast<std::size_t>(i)] * 4;
    const std::int32_t* w = wide + i * taps.Count * 2;
    __m256i acc = _mm256_setzero_si256();
    for (std::int64_t k = 0; k < taps.Count; k += 4) {
      const __m256i x = _mm256_shuffle_epi8(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k * 4)), interleave);
      const __m256i wk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + k * 2));
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(x, wk));
    }
    storeSse2<kWeightBits>(foldAvx2(acc), out);
  }
}

__attribute__((target("avx2"))) std::int64_t downAvx2(const std::int16_t* const* rows,
                                                      const std::int16_t* w, std::int64_t count,
                                                      std::int64_t samples, std::int16_t* out) {
  const __m256i round = _mm256_set1_epi32(kOne >> 1);
  std::int64_t i = 0;
  for (; i + 16 <= samples; i += 16) {
    __m256i lo = _mm256_setzero_si256(), hi = lo;
    for (std::int64_t k = 0; k < count; k += 2) {
      const bool pair = k + 1 < count;
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + i));
      const __m256i b =
          pair ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k + 1] + i)) : a;
      const __m256i wk = _mm256_set1_epi32(pair ? pairAt(w + k) : static_cast<std::uint16_t>(w[k]));
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), wk));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), wk));
    }
    lo = _mm256_srai_epi32(_mm256_add_epi32(lo, round), kWeightBits);
    hi = _mm256_srai_epi32(_mm256_add_epi32(hi, round), kWeightBits);
    // Unpacked and packed within each half alike: the samples come back in order.
    __m256i v = _mm256_packs_epi32(lo, hi);
    v = _mm256_min_epi16(_mm256_max_epi16(v, _mm256_setzero_si256()),
                         _mm256_set1_epi16(kMaxSample));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), v);
  }
  return i;
}

#endif

Level levelOf(Reducer::Kernels kernels) {
#if defined(__x86_64__)
  if (kernels == Reducer::Kernels::Plain) return Level::Plain;
  if (kernels == Reducer::Kernels::Fastest && base::HaveAvx2()) return Level::Avx2;
  return Level::Sse2;
#else
  (void)kernels;
  return Level::Plain;
#endif
}

}  // namespace

double ReductionKernel(double t) {
  t = std::abs(t);
  if (t >= kLobes) return 0;
  if (t < 1e-9) return 1;
  const double x = std::numbers::pi * t;
  return kLobes * std::sin(x) * std::sin(x / kLobes) / (x * x);
}

std::unique_ptr<Reducer> Reducer::Create(std::int64_t sourceWidth, std::int64_t sourceHeight,
                                         std::int64_t width, std::int64_t height, Kernels kernels) {
  return CreateOfReduced(sourceWidth, sourceHeight, 1, width, height, kernels);
}

std::unique_ptr<Reducer> Reducer::CreateOfReduced(std::int64_t fullWidth, std::int64_t fullHeight,
                                                  int reduction, std::int64_t width,
                                                  std::int64_t height, Kernels kernels) {
  if (reduction < 1 || fullWidth < 1 || fullHeight < 1) return nullptr;
  const std::int64_t step = reduction;
  const std::int64_t sourceWidth = (fullWidth + step - 1) / step;
  const std::int64_t sourceHeight = (fullHeight + step - 1) / step;
  if (width < 1 || height < 1 || width > sourceWidth || height > sourceHeight ||
      fullWidth > kMaxSourcePixels / fullHeight) {
    return nullptr;
  }
  try {
    std::unique_ptr<Reducer> r(new Reducer);
    r->sourceWidth_ = sourceWidth;
    r->sourceHeight_ = sourceHeight;
    r->width_ = width;
    r->height_ = height;
    r->kernels_ = kernels;
    // Across, the vector loops take four taps at a time; down, two rows.
    r->across_ = makeTaps(fullWidth, step, sourceWidth, width, 4);
    r->down_ = makeTaps(fullHeight, step, sourceHeight, height, 2);
#if defined(__x86_64__)
    if (levelOf(kernels) == Level::Avx2) r->wide_ = spreadWeights(r->across_);
#endif
    const auto samples = static_cast<std::size_t>(width) * 4;
    r->ring_.assign(samples * static_cast<std::size_t>(r->down_.Count), 0);
    r->pending_.assign(samples, 0);
    r->rows_.resize(static_cast<std::size_t>(r->down_.Count));
    r->out_ = Picture::Uninitialised(width, height);
    return r;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void Reducer::reduceAcross(const std::uint8_t* row) {
  const std::size_t samples = static_cast<std::size_t>(width_) * 4;
  std::int16_t* out =
      ring_.data() + static_cast<std::size_t>(nextSourceRow_ % down_.Count) * samples;
  const Level level = levelOf(kernels_);
  // The vector loops want every output to take a whole number of steps of taps.
  const bool vectors = level != Level::Plain && across_.Count % (level == Level::Avx2 ? 4 : 2) == 0;
  if (opaque_) {
#if defined(__x86_64__)
    if (vectors && level == Level::Avx2) {
      return acrossBytesAvx2(row, across_, wide_.data(), width_, out);
    }
    if (vectors) return acrossBytesSse2(row, across_, width_, out);
#endif
    return acrossPlain<std::uint8_t, kWeightBits - kSampleBits>(row, across_, width_, out);
  }
  std::int16_t* premultiplied = premultiplied_.data();
  std::int64_t done = 0;
#if defined(__x86_64__)
  if (level == Level::Avx2) done = premultiplyAvx2(row, sourceWidth_, premultiplied);
  if (level != Level::Plain) {
    done += premultiplySse2(row + done * 4, sourceWidth_ - done, premultiplied + done * 4);
  }
#endif
  premultiplyPlain(row, done, sourceWidth_, premultiplied);
#if defined(__x86_64__)
  if (vectors && level == Level::Avx2) {
    return acrossSamplesAvx2(premultiplied, across_, wide_.data(), width_, out);
  }
  if (vectors) return acrossSamplesSse2(premultiplied, across_, width_, out);
#endif
  acrossPlain<std::int16_t, kWeightBits>(premultiplied, across_, width_, out);
}

void Reducer::emitRow() {
  const std::int64_t samples = width_ * 4;
  const std::int64_t count = down_.Count;
  const std::int64_t start = down_.Start[static_cast<std::size_t>(nextRow_)];
  std::vector<const std::int16_t*>& rows = rows_;
  for (std::int64_t k = 0; k < count; ++k)
    rows[static_cast<std::size_t>(k)] = ring_.data() + ((start + k) % count) * samples;
  const std::int16_t* w = down_.Weights.data() + nextRow_ * count;
  std::int16_t* sum = pending_.data();
  std::int64_t done = 0;
#if defined(__x86_64__)
  switch (levelOf(kernels_)) {
    case Level::Avx2:
      done = downAvx2(rows.data(), w, count, samples, sum);
      break;
    case Level::Sse2:
      done = downSse2(rows.data(), w, count, samples, sum);
      break;
    case Level::Plain:
      break;
  }
#endif
  downPlain(rows.data(), w, count, done, samples, sum);
  std::uint8_t* px = out_->Row(nextRow_);
  constexpr int kHalf = 1 << (kSampleBits - 1);
  if (opaque_) {
    for (std::int64_t i = 0; i < samples; ++i)
      px[i] = static_cast<std::uint8_t>((sum[i] + kHalf) >> kSampleBits);
  } else {
    for (std::int64_t i = 0; i < samples; i += 4, px += 4) {
      const int a = sum[i + 3];
      if (a == 0) {
        std::memset(px, 0, 4);
        continue;
      }
      for (int c = 0; c < 3; ++c)
        px[c] = static_cast<std::uint8_t>(std::min(255, (sum[i + c] * 255 + a / 2) / a));
      px[3] = static_cast<std::uint8_t>((a + kHalf) >> kSampleBits);
    }
  }
  ++nextRow_;
}

void Reducer::Add(const PixelRows& rows, std::int64_t y) {
  if (y != nextSourceRow_ || rows.Width != sourceWidth_ || y + rows.Height > sourceHeight_) {
    nextSourceRow_ = -1;  // never finished
    return;
  }
  for (std::int64_t r = 0; r < rows.Height; ++r) {
    const std::uint8_t* row = rows.Row(r);
    if (opaque_ && !opaqueRow(row, sourceWidth_)) {
      try {
        premultiplied_.resize(static_cast<std::size_t>(sourceWidth_) * 4);
      } catch (const std::bad_alloc&) {
        nextSourceRow_ = -1;  // never finished: the caller finds no result
        return;
      }
      opaque_ = false;
    }
    reduceAcross(row);
    ++nextSourceRow_;
    while (nextRow_ < height_ &&
           down_.Start[static_cast<std::size_t>(nextRow_)] + down_.Count <= nextSourceRow_) {
      emitRow();
    }
  }
}

std::unique_ptr<Picture> Reducer::Take() {
  if (nextSourceRow_ != sourceHeight_ || nextRow_ != height_) return nullptr;
  return std::move(out_);
}

std::unique_ptr<Picture> Reduce(const Picture& source, std::int64_t width, std::int64_t height) {
  std::unique_ptr<Reducer> r = Reducer::Create(source.Width, source.Height, width, height);
  if (!r) return nullptr;
  r->Add(source.Rows(0, source.Height), 0);
  return r->Take();
}

}  // namespace picture
