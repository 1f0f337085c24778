#include "pluginhost/base64.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/cpu.h"

namespace pluginhost {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// One table per position in a group of four characters. Each entry holds the character's six
// bits already shifted to where they land in the three output bytes (byte 0 in the low
// eight bits), so a group decodes with four look-ups and three ORs. Characters outside the
// alphabet map to kBad, whose bit 24 survives any OR and flags the whole group.
constexpr std::uint32_t kBad = 0x01FFFFFF;
constexpr std::uint32_t kBadBit = 0x01000000;

struct DecodeTables {
  std::array<std::uint32_t, 256> d0{}, d1{}, d2{}, d3{};
};

constexpr DecodeTables makeDecodeTables() {
  DecodeTables t;
  for (int c = 0; c < 256; ++c) {
    t.d0[c] = t.d1[c] = t.d2[c] = t.d3[c] = kBad;
  }
  for (std::uint32_t v = 0; v < 64; ++v) {
    auto c = static_cast<unsigned char>(kAlphabet[v]);
    t.d0[c] = v << 2;
    t.d1[c] = (v >> 4) | ((v & 0x0F) << 12);
    t.d2[c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
    t.d3[c] = v << 16;
  }
  return t;
}

constexpr DecodeTables kDecode = makeDecodeTables();

inline std::uint32_t group(const unsigned char* s) {
  return kDecode.d0[s[0]] | kDecode.d1[s[1]] | kDecode.d2[s[2]] | kDecode.d3[s[3]];
}

#if defined(__x86_64__)
// 32 characters to 24 bytes per step with AVX2 (the nibble look-up scheme of Muła and Lemire):
// two shuffles classify every character, a third gives the offset from ASCII to its six-bit
// value, and two multiply-adds pack four values into three bytes. Stops before the first
// block holding a character outside the alphabet (line breaks, padding, garbage) and before
// the last 32 characters, leaving the rest to the table-driven loop; each 32-byte store then
// has the 8 bytes behind its 24 decoded ones still inside the output. Returns the number of
// characters consumed.
__attribute__((target("avx2"))) std::size_t decodeBlocksAvx2(const unsigned char* src,
                                                             std::size_t n, std::uint8_t* dst) {
  const __m256i lutLo = _mm256_setr_epi8(  //
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B,
      0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B,
      0x1B, 0x1A);
  const __m256i lutHi = _mm256_setr_epi8(  //
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
      0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
      0x10, 0x10);
  const __m256i lutRoll = _mm256_setr_epi8(  //
      0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65, -65, -71, -71, 0,
      0, 0, 0, 0, 0, 0, 0);
  const __m256i mask2F = _mm256_set1_epi8(0x2F);
  const __m256i pairWeights = _mm256_set1_epi32(0x01400140);
  const __m256i quadWeights = _mm256_set1_epi32(0x00011000);
  const __m256i packBytes = _mm256_setr_epi8(  //
      2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13,
      12, -1, -1, -1, -1);
  const __m256i packLanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  std::size_t i = 0;
  for (; i + 64 <= n; i += 32, dst += 24) {
    __m256i str = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(str, 4), mask2F);
    const __m256i loNibbles = _mm256_and_si256(str, mask2F);
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i eq2F = _mm256_cmpeq_epi8(str, mask2F);
    const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(eq2F, hiNibbles));
    str = _mm256_add_epi8(str, roll);
    const __m256i pairs = _mm256_maddubs_epi16(str, pairWeights);
    __m256i packed = _mm256_madd_epi16(pairs, quadWeights);
    packed = _mm256_shuffle_epi8(packed, packBytes);
    packed = _mm256_permutevar8x32_epi32(packed, packLanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), packed);
  }
  return i;
}

// One step of encodeBlocksAvx2: a lane's input bytes 4 to 15 in, its 16 characters out.
__attribute__((target("avx2"))) inline __m256i encodeStepAvx2(__m256i in) {
  const __m256i spread = _mm256_set_epi8(  //
      10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1, 14, 15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8,
      5, 6, 4, 5);
  const __m256i offsets = _mm256_setr_epi8(  //
      65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4, -4, -4, -4, -4,
      -4, -4, -4, -4, -4, -19, -16, 0, 0);
  in = _mm256_shuffle_epi8(in, spread);
  const __m256i hi = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00)),
                                        _mm256_set1_epi32(0x04000040));
  const __m256i lo = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0)),
                                        _mm256_set1_epi32(0x01000010));
  const __m256i values = _mm256_or_si256(hi, lo);
  // Index 0 for values up to 25, 1 for up to 51, then 2 to 13 by value; its offset gives the
  // character.
  __m256i index = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
  index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
  return _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, index));
}

// 24 bytes to 32 characters per step with AVX2 (the scheme of Muła, Lemire and Klomp): each
// 128-bit lane takes 12 input bytes at its bytes 4 to 15, a shuffle spreads every three of them
// over four bytes, two multiplies move the four six-bit values into place, and a shuffle of
// offsets turns them into the alphabet. Every load but the first starts 4 bytes before the
// step's input, so the first step loads at src and shifts its lanes by a permute. Reads stay
// inside [src, src + n) and leave at least 4 bytes behind the last step to the caller.
// Returns the number of bytes consumed (a multiple of 24).
__attribute__((target("avx2"))) std::size_t encodeBlocksAvx2(const std::uint8_t* src, std::size_t n,
                                                             char* dst) {
  if (n < 32) return 0;
  const std::size_t steps = (n - 4) / 24;
  __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
  first = _mm256_permutevar8x32_epi32(first, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), encodeStepAvx2(first));
  for (std::size_t k = 1; k < steps; ++k) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k * 24 - 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k * 32), encodeStepAvx2(in));
  }
  return steps * 24;
}

#endif

// Decodes text without line breaks into out from position start on, leaving out just long
// enough for it. False on anything malformed, with out then of any size.
bool decodeStrict(std::string_view text, Bytes& out, std::size_t start) {
  const std::size_t n = text.size();
  if (n == 0) {
    out.resize(start);
    return true;
  }
  if (n % 4 != 0) return false;
  // Sized exactly for what the text holds, padding counted off: a caller that reserved room
  // for the decoded bytes gets no reallocation (and no copy of what out held before).
  const std::size_t padding = text[n - 1] != '=' ? 0 : text[n - 2] != '=' ? 1 : 2;
  out.resize(start + n / 4 * 3 - padding);
  auto* src = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* dst = out.data() + start;
  const std::size_t groups = n / 4 - 1;  // the last group may carry padding
  // The wide steps below store two bytes beyond their six; a last group of one byte has room
  // for only one of them, so the step before it is left to the narrow loop.
  const std::size_t wideGroups = padding == 2 && groups > 0 ? groups - 1 : groups;

  // Eight characters per step: one 64-bit load feeds eight table look-ups, and one 64-bit
  // store writes six bytes plus two that the next step overwrites (the last group is stored
  // byte by byte, so nothing is written past the end). Loads bound this loop, so fewer and
  // wider ones pay.
  std::uint32_t bad = 0;
  std::size_t i = 0;
#if defined(__x86_64__)
  if (groups >= 16 && base::HaveAvx2()) {
    std::size_t done = decodeBlocksAvx2(src, groups * 4, dst);
    src += done;
    dst += done / 4 * 3;
    i = done / 4;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 2 <= wideGroups; i += 2) {
      std::uint64_t x;
      std::memcpy(&x, src, 8);
      std::uint32_t w0 = kDecode.d0[x & 0xFF] | kDecode.d1[(x >> 8) & 0xFF] |
                         kDecode.d2[(x >> 16) & 0xFF] | kDecode.d3[(x >> 24) & 0xFF];
      std::uint32_t w1 = kDecode.d0[(x >> 32) & 0xFF] | kDecode.d1[(x >> 40) & 0xFF] |
                         kDecode.d2[(x >> 48) & 0xFF] | kDecode.d3[x >> 56];
      bad |= w0 | w1;
      std::uint64_t out6 = std::uint64_t(w0) | (std::uint64_t(w1) << 24);
      std::memcpy(dst, &out6, 8);
      src += 8;
      dst += 6;
    }
  }
  for (; i < groups; ++i) {
    std::uint32_t w = group(src);
    bad |= w;
    dst[0] = std::uint8_t(w), dst[1] = std::uint8_t(w >> 8), dst[2] = std::uint8_t(w >> 16);
    src += 4;
    dst += 3;
  }
  if (bad & kBadBit) return false;

  // The last group: "xx==", "xxx=" or four data characters.
  std::size_t keep = 3;
  std::uint32_t w;
  if (src[3] == '=') {
    if (src[2] == '=') {
      w = kDecode.d0[src[0]] | kDecode.d1[src[1]];
      keep = 1;
    } else {
      w = kDecode.d0[src[0]] | kDecode.d1[src[1]] | kDecode.d2[src[2]];
      keep = 2;
    }
  } else {
    w = group(src);
  }
  if (w & kBadBit) return false;
  dst[0] = std::uint8_t(w);
  if (keep > 1) dst[1] = std::uint8_t(w >> 8);
  if (keep > 2) dst[2] = std::uint8_t(w >> 16);
  return true;
}

}  // namespace

void AppendBase64(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  const std::size_t start = out.size();
  out.resize(start + (n + 2) / 3 * 4);
  char* dst = out.data() + start;
  const std::uint8_t* src = bytes.data();
  std::size_t i = 0;
#if defined(__x86_64__)
  if (n >= 32 && base::HaveAvx2()) {
    i = encodeBlocksAvx2(src, n, dst);
    dst += i / 3 * 4;
  }
#endif
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t(src[i]) << 16) | (std::uint32_t(src[i + 1]) << 8) | src[i + 2];
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 0x3F];
    dst[2] = kAlphabet[(v >> 6) & 0x3F];
    dst[3] = kAlphabet[v & 0x3F];
    dst += 4;
  }
  if (n - i == 1) {
    std::uint32_t v = std::uint32_t(src[i]) << 16;
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 0x3F];
    dst[2] = '=';
    dst[3] = '=';
  } else if (n - i == 2) {
    std::uint32_t v = (std::uint32_t(src[i]) << 16) | (std::uint32_t(src[i + 1]) << 8);
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 0x3F];
    dst[2] = kAlphabet[(v >> 6) & 0x3F];
    dst[3] = '=';
  }
}

base::Error DecodeBase64(std::string_view text, Bytes& out) {
  out.clear();
  return AppendDecodedBase64(text, out);
}

base::Error AppendDecodedBase64(std::string_view text, Bytes& out) {
  const std::size_t start = out.size();
  if (decodeStrict(text, out, start)) return {};
  // Line breaks are rare (wrapped text), so they are only looked for once the fast pass has
  // failed.
  if (std::memchr(text.data(), '\n', text.size()) || std::memchr(text.data(), '\r', text.size())) {
    std::string joined;
    joined.reserve(text.size());
    for (char c : text) {
      if (c != '\n' && c != '\r') joined.push_back(c);
    }
    if (decodeStrict(joined, out, start)) return {};
  }
  out.resize(start);
  return kBadBase64;
}

}  // namespace pluginhost
