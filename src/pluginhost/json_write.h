#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

// Writing compact JSON the way the host's own writer (Go's encoding/json) writes it, so that
// both sides produce the same bytes for the same record. Stateless; any thread.
namespace pluginhost {

// Appends s as a JSON string. Besides the quotation mark, the backslash and the controls, "<",
// ">", "&", U+2028 and U+2029 are escaped, as the host's writer escapes them; each byte that
// belongs to no valid UTF-8 sequence becomes \ufffd.
void AppendJSONString(std::string& out, std::string_view s);

// Appends a JSON text without the blanks and line breaks between its tokens, so an embedded
// payload can never break the line. Texts made by Encode have none, and are copied as they
// are once a pass without early exit (which the compiler vectorises) has found no byte at or
// below the blank: outside strings such a byte is whitespace, inside strings only a blank.
void AppendCompactJSON(std::string& out, std::string_view json);

inline void AppendJSONInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes the members of one object into out in the order they are started. Borrows out for
// its lifetime.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  void end() { out_.push_back('}'); }

  // Starts a member; its value follows directly in the returned string.
  std::string& key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(k);
    out_ += "\":";
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace pluginhost
