#include "pluginhost/json_map.h"

namespace pluginhost {

// Besides ASCII letters only two characters fold onto the letters of our keys: U+212A KELVIN
// SIGN onto "k" and U+017F LATIN SMALL LETTER LONG S onto "s".
bool FoldedKeyEquals(std::string_view key, std::string_view name) {
  std::size_t k = 0;
  for (char want : name) {
    if (k == key.size()) return false;
    const auto c = static_cast<unsigned char>(key[k]);
    if (c < 0x80) {
      char lower =
          (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
      if (lower != want) return false;
      ++k;
    } else if (want == 'k' && key.substr(k, 3) == "\xE2\x84\xAA") {
      k += 3;
    } else if (want == 's' && key.substr(k, 2) == "\xC5\xBF") {
      k += 2;
    } else {
      return false;
    }
  }
  return k == key.size();
}

}  // namespace pluginhost
