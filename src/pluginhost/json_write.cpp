#include "pluginhost/json_write.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/cpu.h"

#include "pluginhost/utf8.h"

namespace pluginhost {
namespace {

// Characters that a string cannot copy as they are: controls, the quotation mark, the
// backslash, the three HTML characters and every non-ASCII byte (checked for validity and
// for U+2028 and U+2029).
constexpr std::array<bool, 256> makeSpecial() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return t;
}
constexpr std::array<bool, 256> kSpecial = makeSpecial();

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.push_back('"');
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = u[i];
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (c >= 0x80) {
      std::size_t len = UTF8Length(u + i, n - i);
      if (len == 0) {
        out += "\\ufffd";
        len = 1;
      } else if (len == 3 && c == 0xE2 && u[i + 1] == 0x80 && (u[i + 2] & 0xFE) == 0xA8) {
        out += u[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.data() + i, len);
      }
      i += len;
      run = i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
        break;
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

namespace {

#if defined(__x86_64__)
// Whether any of the first n bytes (a multiple of 32) at p is at or below the blank, 32 bytes
// per step: a byte is at or below it when its unsigned minimum with the blank is itself.
__attribute__((target("avx2"))) bool blankInBlocksAvx2(const char* p, std::size_t n) {
  const __m256i blank = _mm256_set1_epi8(' ');
  __m256i found = _mm256_setzero_si256();
  for (std::size_t i = 0; i < n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    found = _mm256_or_si256(found, _mm256_cmpeq_epi8(_mm256_min_epu8(x, blank), x));
  }
  return !_mm256_testz_si256(found, found);
}

#endif

// Whether any byte of s is at or below the blank. Without AVX2, eight bytes per step: a byte
// below 0x21 borrows in x - 0x21 per byte and so sets its top bit there, while ~x keeps only
// the bytes that had it clear (the test is exact for the whole word, which is all that is
// asked). Four words per round without early exit, as the compiler does not vectorise the
// byte loop.
bool hasByteAtOrBelowBlank(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
#if defined(__x86_64__)
  if (n >= 32 && base::HaveAvx2()) {
    const std::size_t blocks = n / 32 * 32;
    if (blankInBlocksAvx2(p, blocks)) return true;
    p += blocks;
    n -= blocks;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kTops = 0x8080808080808080;
  auto below = [](std::uint64_t x) { return (x - kOnes * 0x21) & ~x & kTops; };
  std::uint64_t found = 0;
  for (; n >= 32; p += 32, n -= 32) {
    std::uint64_t w[4];
    std::memcpy(w, p, sizeof w);
    found |= below(w[0]) | below(w[1]) | below(w[2]) | below(w[3]);
  }
  if (found) return true;
  for (; n > 0; ++p, --n) {
    if (static_cast<unsigned char>(*p) <= ' ') return true;
  }
  return false;
}

}  // namespace

void AppendCompactJSON(std::string& out, std::string_view json) {
  if (!hasByteAtOrBelowBlank(json)) {
    out.append(json);
    return;
  }
  bool inString = false;
  bool escaped = false;
  for (char c : json) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    } else if (c == '"') {
      inString = true;
    }
    out.push_back(c);
  }
}

}  // namespace pluginhost
