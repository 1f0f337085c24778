#include "pluginhost/json_scan.h"

#include <cstring>

namespace pluginhost {
namespace {

// Walks text that is known to be well-formed, so it only looks for where values end.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(p_ + text.size()) {}

  // The raw text of the value of member `index` of the object that forms the text, which has
  // `count` members.
  bool memberValue(std::size_t index, std::size_t count, std::string_view& value) {
    skipSpace();
    if (!consume('{')) return false;
    for (std::size_t i = 0;; ++i) {
      skipSpace();
      if (p_ == end_ || *p_ != '"' || !skipString()) return false;
      skipSpace();
      if (!consume(':')) return false;
      skipSpace();
      const char* start = p_;
      if (i == index) {
        const char* stop;
        if (index + 1 == count) {
          // The last member ends where the object's closing brace begins, so a large
          // payload at the end of the line is not walked through at all.
          stop = end_;
          while (stop > start && isSpace(stop[-1]))
            --stop;
          if (stop == start || stop[-1] != '}') return false;
          --stop;
          while (stop > start && isSpace(stop[-1]))
            --stop;
        } else {
          if (!skipValue()) return false;
          stop = p_;
        }
        if (stop <= start) return false;
        value = std::string_view(start, static_cast<std::size_t>(stop - start));
        return true;
      }
      if (!skipValue()) return false;
      skipSpace();
      if (!consume(',')) return false;
    }
  }

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skipSpace() {
    while (p_ < end_ && isSpace(*p_))
      ++p_;
  }
  bool consume(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // At the opening quotation mark; ends behind the closing one. A quotation mark closes the
  // string unless an odd number of backslashes stands right before it.
  bool skipString() {
    const char* content = ++p_;
    for (;;) {
      auto* q = static_cast<const char*>(std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_)));
      if (!q) return false;
      const char* b = q;
      while (b > content && b[-1] == '\\')
        --b;
      p_ = q + 1;
      if ((q - b) % 2 == 0) return true;
    }
  }

  bool skipValue() {
    if (p_ == end_) return false;
    if (*p_ == '"') return skipString();
    if (*p_ != '{' && *p_ != '[') {
      while (p_ < end_ && !isSpace(*p_) && *p_ != ',' && *p_ != '}' && *p_ != ']')
        ++p_;
      return true;
    }
    std::size_t depth = 0;
    while (p_ < end_) {
      switch (*p_) {
        case '"':
          if (!skipString()) return false;
          continue;
        case '{':
        case '[':
          ++depth;
          break;
        case '}':
        case ']':
          if (--depth == 0) {
            ++p_;
            return true;
          }
          break;
        default:
          break;
      }
      ++p_;
    }
    return false;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

bool RawMemberValue(std::string_view text, std::size_t index, std::size_t count,
                    std::string_view& value) {
  return Scanner(text).memberValue(index, count, value);
}

}  // namespace pluginhost
