#include "pluginhost/json_lenient.h"

#include <charconv>
#include <cstdint>

#include "pluginhost/json.h"
#include "pluginhost/utf8.h"

namespace pluginhost {
namespace {

// Values nested deeper than this are refused, as Go's encoding/json refuses them; the
// library's default (1024) would refuse some texts that the host's own reader accepts.
constexpr std::size_t kMaxDepth = 10000;

// One parser per thread, reused: its buffers grow to the longest text seen (a line is at
// most 1 MiB) and are kept for the next call.
simdjson::dom::parser& threadParser() {
  struct Holder {
    simdjson::dom::parser parser;
    Holder() {
      // Should this fail, the first parse allocates again with the library's depth limit.
      auto err = parser.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, kMaxDepth);
      (void)err;
    }
  };
  thread_local Holder holder;
  return holder.parser;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at s, or -1.
int escapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Whether t is a JSON number (-? int frac? exp?) that fits a signed 64-bit integer without
// fraction or exponent; *wellFormed tells whether it is a JSON number at all.
bool isInt64Number(std::string_view t, bool* wellFormed) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  auto digits = [&] {
    std::size_t s = i;
    while (i < n && t[i] >= '0' && t[i] <= '9')
      ++i;
    return i - s;
  };
  *wellFormed = false;
  if (i < n && t[i] == '-') ++i;
  if (i < n && t[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  bool integer = true;
  if (i < n && t[i] == '.') {
    ++i;
    if (digits() == 0) return false;
    integer = false;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
    integer = false;
  }
  if (i != n) return false;
  *wellFormed = true;
  if (!integer) return false;
  std::int64_t v;
  auto r = std::from_chars(t.data(), t.data() + n, v);
  return r.ec == std::errc() && r.ptr == t.data() + n;
}

}  // namespace

bool NormaliseJSON(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() + in.size() / 2 + 16);
  bool changed = false;
  bool inString = false;
  const auto* u = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = u[i];
    if (c >= 0x80) {
      std::size_t len = UTF8Length(u + i, n - i);
      if (len == 0) {
        out += kReplacementUTF8;
        changed = true;
        ++i;
      } else {
        out.append(in.substr(i, len));
        i += len;
      }
      continue;
    }
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\' && i + 1 < n && u[i + 1] < 0x80) {
        int unit = escapedUnit(in, i);
        if (unit >= 0xD800 && unit <= 0xDFFF) {
          int low = unit < 0xDC00 ? escapedUnit(in, i + 6) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            out.append(in.substr(i, 12));
            i += 12;
          } else {
            out += "\\ufffd";
            changed = true;
            i += 6;
          }
          continue;
        }
        out.append(in.substr(i, 2));  // keeps an escaped quotation mark inside the string
        i += 2;
        continue;
      }
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t j = i;
      while (j < n && ((u[j] >= '0' && u[j] <= '9') || u[j] == '-' || u[j] == '+' || u[j] == '.' ||
                       u[j] == 'e' || u[j] == 'E'))
        ++j;
      std::string_view token = in.substr(i, j - i);
      bool wellFormed;
      if (!isInt64Number(token, &wellFormed) && wellFormed && token.size() >= 3) {
        out += "0.0";
        out.append(token.size() - 3, ' ');
        changed = true;
      } else {
        out.append(token);
      }
      i = j;
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return changed;
}

namespace {

bool parse(std::string_view text, bool padded, simdjson::dom::element& root) {
  auto& parser = threadParser();
  auto err = parser.parse(text.data(), text.size(), !padded).get(root);
  // Only the errors that the rewriting can mend lead to it, so well-formed lines never pay
  // for a second pass.
  if (err == simdjson::UTF8_ERROR || err == simdjson::STRING_ERROR ||
      err == simdjson::NUMBER_ERROR) {
    std::string fixed;
    if (NormaliseJSON(text, fixed)) err = parser.parse(fixed.data(), fixed.size()).get(root);
  }
  return err == simdjson::SUCCESS;
}

}  // namespace

static_assert(kReadablePadding >= simdjson::SIMDJSON_PADDING);

bool ParseJSON(std::string_view text, simdjson::dom::element& root) {
  return parse(text, false, root);
}

bool ParsePaddedJSON(std::string_view text, simdjson::dom::element& root) {
  return parse(text, true, root);
}

}  // namespace pluginhost
