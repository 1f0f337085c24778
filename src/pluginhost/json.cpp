#include "pluginhost/json.h"

#include <simdjson.h>

#include <array>
#include <charconv>
#include <cstring>

#include "pluginhost/base64.h"

namespace pluginhost {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// ---------------------------------------------------------------------------------------
// UTF-8

// Length of the well-formed UTF-8 sequence that starts at s (n > 0 bytes available), or 0
// when the byte at s starts none. Overlong forms, surrogates and code points above U+10FFFF
// are not well-formed, so each of their bytes counts as invalid on its own.
std::size_t utf8Length(const unsigned char* s, std::size_t n) {
  const unsigned char c = s[0];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (n < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return s[1] >= lo && s[1] <= hi && cont(2) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (n < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return s[1] >= lo && s[1] <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

constexpr char kReplacementUTF8[] = "\xEF\xBF\xBD";

// ---------------------------------------------------------------------------------------
// Parsing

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

// simdjson refuses three things that the host's JSON (Go's encoding/json) accepts: bytes that
// are not valid UTF-8 inside strings (read as U+FFFD), "\u" escapes of unpaired surrogates
// (also read as U+FFFD), and numbers too large for a double or a 64-bit integer (valid JSON;
// they only matter as values of skipped members, since every member of ours wants an int64).
// Only when a parse fails with one of those errors is the text rewritten into what simdjson
// accepts with the same meaning for our records: each invalid byte becomes U+FFFD (Go's rule:
// one replacement per byte that is not part of a valid sequence), each unpaired surrogate
// escape becomes \ufffd, and each well-formed number that is not an int64 becomes "0.0"
// padded with blanks (still a non-integer, so it still fails an integer member). No
// structural character is added, removed or moved between tokens, so a text that was
// malformed stays malformed. Returns whether anything changed.
bool normalise(std::string_view in, std::string& out) {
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
      std::size_t len = utf8Length(u + i, n - i);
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

// Parses text with the calling thread's parser; the element lives until the thread's next
// parse.
bool parse(std::string_view text, element& root) {
  auto& parser = threadParser();
  auto err = parser.parse(text.data(), text.size()).get(root);
  if (err == simdjson::UTF8_ERROR || err == simdjson::STRING_ERROR ||
      err == simdjson::NUMBER_ERROR) {
    std::string fixed;
    if (normalise(text, fixed)) err = parser.parse(fixed.data(), fixed.size()).get(root);
  }
  return err == simdjson::SUCCESS;
}

// ---------------------------------------------------------------------------------------
// Locating the raw text of a member

// Walks text that is already known to be one well-formed JSON value (a parse succeeded on it
// or on its normalised form, which has the same structure). Never reads outside the text.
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

// ---------------------------------------------------------------------------------------
// Mapping JSON values onto records

// Whole-key comparison under Unicode simple case folding against one of our member names,
// which are lowercase ASCII letters, digits and "_". Besides ASCII letters only two
// characters fold onto them: U+212A KELVIN SIGN onto "k" and U+017F LATIN SMALL LETTER LONG S
// onto "s".
bool foldEqual(std::string_view key, std::string_view name) {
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

bool keyMatches(std::string_view key, std::string_view name) {
  return key == name || foldEqual(key, name);
}

template <class R>
struct Field {
  std::string_view key;
  bool (*decode)(element, R&);
};

template <class R, std::size_t N>
using Fields = std::array<Field<R>, N>;

// Exact spelling first, then case-folded. Our member names never fold onto each other, so
// the order only saves work.
template <class R, std::size_t N>
const Field<R>* findField(std::string_view key, const Fields<R, N>& fields) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields) {
    if (foldEqual(key, f.key)) return &f;
  }
  return nullptr;
}

// Each reader takes one JSON value for one member. A null keeps the member as it is unless
// the member is optional or a sequence, which null empties.

bool readString(element v, std::string& out) {
  if (v.is_null()) return true;
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return false;
  out.assign(s);
  return true;
}

// Only numbers written without fraction or exponent that fit an int64 arrive as INT64;
// larger integers arrive as UINT64 or DOUBLE and fail, as do all other types.
bool readInt(element v, std::int64_t& out) {
  if (v.is_null()) return true;
  return v.type() == element_type::INT64 && v.get_int64().get(out) == simdjson::SUCCESS;
}

bool readOptionalInt(element v, std::optional<std::int64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  std::int64_t x = 0;
  if (!readInt(v, x)) return false;
  out = x;
  return true;
}

bool readBool(element v, bool& out) {
  if (v.is_null()) return true;
  return v.get_bool().get(out) == simdjson::SUCCESS;
}

// An element that is null becomes the empty string, as an unset element would be.
bool readStrings(element v, std::vector<std::string>& out) {
  out.clear();
  if (v.is_null()) return true;
  simdjson::dom::array a;
  if (v.get_array().get(a) != simdjson::SUCCESS) return false;
  for (element e : a) {
    out.emplace_back();
    if (!readString(e, out.back())) return false;
  }
  return true;
}

// Base64 text, or an array of numbers from 0 to 255 (a null element stands for 0), written
// into out from position start on: what stood there before (an earlier occurrence of the key)
// is dropped. On failure out may hold anything from start on.
bool readBytesAt(element v, Bytes& out, std::size_t start) {
  out.resize(start);
  if (v.is_null()) return true;
  std::string_view s;
  if (v.get_string().get(s) == simdjson::SUCCESS) return !AppendDecodedBase64(s, out);
  simdjson::dom::array a;
  if (v.get_array().get(a) != simdjson::SUCCESS) return false;
  for (element e : a) {
    std::int64_t x = 0;
    if (!readInt(e, x) || x < 0 || x > 255) return false;
    out.push_back(static_cast<std::uint8_t>(x));
  }
  return true;
}

bool readBytes(element v, Bytes& out) {
  return readBytesAt(v, out, 0);
}

template <class R, std::size_t N>
bool readRecord(element v, R& out, const Fields<R, N>& fields) {
  if (v.is_null()) return true;
  simdjson::dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
  for (auto member : obj) {
    const Field<R>* f = findField(member.key, fields);
    if (f && !f->decode(member.value, out)) return false;
  }
  return true;
}

// A repeated key applies the later object over the earlier one's members; the shared value
// is never changed in place, so the earlier one is copied first.
template <class R, std::size_t N>
bool readOptionalRecord(element v, std::shared_ptr<const R>& out, const Fields<R, N>& fields) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_object()) return false;
  auto r = out ? std::make_shared<R>(*out) : std::make_shared<R>();
  if (!readRecord(v, *r, fields)) return false;
  out = std::move(r);
  return true;
}

const Fields<ContentHandle, 8> kContentHandleFields{{
    {"token", [](element v, ContentHandle& r) { return readString(v, r.Token); }},
    {"schema_version", [](element v, ContentHandle& r) { return readInt(v, r.SchemaVersion); }},
    {"max_chunk_bytes", [](element v, ContentHandle& r) { return readInt(v, r.MaxChunkBytes); }},
    {"max_total_bytes", [](element v, ContentHandle& r) { return readInt(v, r.MaxTotalBytes); }},
    {"max_read_requests",
     [](element v, ContentHandle& r) { return readInt(v, r.MaxReadRequests); }},
    {"entry_count", [](element v, ContentHandle& r) { return readInt(v, r.EntryCount); }},
    {"max_session_total_bytes",
     [](element v, ContentHandle& r) { return readInt(v, r.MaxSessionTotalBytes); }},
    {"max_session_read_requests",
     [](element v, ContentHandle& r) { return readInt(v, r.MaxSessionReadRequests); }},
}};

const Fields<ViewerReference, 4> kViewerReferenceFields{{
    {"url", [](element v, ViewerReference& r) { return readString(v, r.URL); }},
    {"token", [](element v, ViewerReference& r) { return readString(v, r.Token); }},
    {"names", [](element v, ViewerReference& r) { return readStrings(v, r.Names); }},
    {"content",
     [](element v, ViewerReference& r) {
       return readOptionalRecord(v, r.Content, kContentHandleFields);
     }},
}};

const Fields<ActionRequest, 8> kActionRequestFields{{
    {"viewer",
     [](element v, ActionRequest& r) {
       return readOptionalRecord(v, r.Viewer, kViewerReferenceFields);
     }},
    {"request_id", [](element v, ActionRequest& r) { return readString(v, r.RequestID); }},
    {"capability_id", [](element v, ActionRequest& r) { return readString(v, r.CapabilityID); }},
    {"action_id", [](element v, ActionRequest& r) { return readString(v, r.ActionID); }},
    {"workspace_id", [](element v, ActionRequest& r) { return readString(v, r.WorkspaceID); }},
    {"lister_id", [](element v, ActionRequest& r) { return readString(v, r.ListerID); }},
    {"active_lister_id",
     [](element v, ActionRequest& r) { return readString(v, r.ActiveListerID); }},
    {"target_lister_id",
     [](element v, ActionRequest& r) { return readString(v, r.TargetListerID); }},
}};

const Fields<ContentReadRequest, 4> kContentReadRequestFields{{
    {"parent_request_id",
     [](element v, ContentReadRequest& r) { return readString(v, r.ParentRequestID); }},
    {"token", [](element v, ContentReadRequest& r) { return readString(v, r.Token); }},
    {"max_bytes", [](element v, ContentReadRequest& r) { return readInt(v, r.MaxBytes); }},
    {"entry_index",
     [](element v, ContentReadRequest& r) { return readOptionalInt(v, r.EntryIndex); }},
}};

const Fields<ContentReadResult, 5> kContentReadResultFields{{
    {"token", [](element v, ContentReadResult& r) { return readString(v, r.Token); }},
    {"bytes", [](element v, ContentReadResult& r) { return readBytes(v, r.Bytes); }},
    {"eof", [](element v, ContentReadResult& r) { return readBool(v, r.Eof); }},
    {"limit_reached", [](element v, ContentReadResult& r) { return readBool(v, r.LimitReached); }},
    {"entry_index",
     [](element v, ContentReadResult& r) { return readOptionalInt(v, r.EntryIndex); }},
}};

const Fields<HostActionRequest, 3> kHostActionRequestFields{{
    {"action_id", [](element v, HostActionRequest& r) { return readString(v, r.ActionID); }},
    {"lister_id", [](element v, HostActionRequest& r) { return readString(v, r.ListerID); }},
    {"path", [](element v, HostActionRequest& r) { return readString(v, r.Path); }},
}};

const Fields<PluginError, 3> kPluginErrorFields{{
    {"code", [](element v, PluginError& r) { return readString(v, r.Code); }},
    {"summary", [](element v, PluginError& r) { return readString(v, r.Summary); }},
    {"detail", [](element v, PluginError& r) { return readString(v, r.Detail); }},
}};

const Fields<ActionResult, 3> kActionResultFields{{
    {"request_id", [](element v, ActionResult& r) { return readString(v, r.RequestID); }},
    {"host_action",
     [](element v, ActionResult& r) {
       return readOptionalRecord(v, r.HostAction, kHostActionRequestFields);
     }},
    {"error",
     [](element v, ActionResult& r) { return readRecord(v, r.Error, kPluginErrorFields); }},
}};

// The payload is handled by DecodeMessage itself (its raw text is cut from the line).
const Fields<Message, 6> kMessageFields{{
    {"protocol", [](element v, Message& r) { return readString(v, r.Protocol); }},
    {"version", [](element v, Message& r) { return readInt(v, r.Version); }},
    {"id", [](element v, Message& r) { return readString(v, r.ID); }},
    {"type", [](element v, Message& r) { return readString(v, r.Type); }},
    {"capability", [](element v, Message& r) { return readString(v, r.Capability); }},
    {"method", [](element v, Message& r) { return readString(v, r.Method); }},
}};

constexpr std::string_view kPayloadKey = "payload";

// The members of an envelope object (or null) go into m; the payload's value is left in
// payload (the last occurrence of the key wins, and a null one leaves the message without
// payload), together with its position among the object's count members.
struct PayloadMember {
  bool present = false;
  element value;
  std::size_t index = 0;
  std::size_t count = 0;
};

bool readEnvelope(element root, Message& m, PayloadMember& payload) {
  if (root.is_null()) return true;
  simdjson::dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) return false;
  std::size_t count = 0;
  for (auto member : obj) {
    if (const auto* f = findField(member.key, kMessageFields)) {
      if (!f->decode(member.value, m)) return false;
    } else if (keyMatches(member.key, kPayloadKey)) {
      payload.present = !member.value.is_null();
      payload.value = member.value;
      payload.index = count;
    }
    ++count;
  }
  payload.count = count;
  return true;
}

// A ContentReadResult whose bytes go onto the end of sink (from position start on) instead of
// into its Bytes.
bool readContentReadResult(element v, ContentReadResult& r, Bytes& sink, std::size_t start) {
  if (v.is_null()) return true;
  simdjson::dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
  for (auto member : obj) {
    const Field<ContentReadResult>* f = findField(member.key, kContentReadResultFields);
    if (!f) continue;
    const bool ok =
        f->key == "bytes" ? readBytesAt(member.value, sink, start) : f->decode(member.value, r);
    if (!ok) return false;
  }
  return true;
}

// A record decoded from the whole of text; out is replaced only on success. Nothing thrown
// by the library or by an allocation leaves the decoder.
template <class R, std::size_t N>
base::Error decodeText(std::string_view text, R& out, const Fields<R, N>& fields) {
  try {
    element root;
    if (!parse(text, root)) return kDecodeFailed;
    R r;
    if (!readRecord(root, r, fields)) return kDecodeFailed;
    out = std::move(r);
    return {};
  } catch (...) {
    return kDecodeFailed;
  }
}

// ---------------------------------------------------------------------------------------
// Encoding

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

void appendString(std::string& out, std::string_view s) {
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
      std::size_t len = utf8Length(u + i, n - i);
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

// Appends a JSON text without the blanks and line breaks between its tokens, so an embedded
// payload can never break the line. Texts made by Encode have none, and are copied as they
// are once a pass without early exit (which the compiler vectorises) has found no byte at or
// below the blank: outside strings such a byte is whitespace, inside strings only a blank.
void appendCompact(std::string& out, std::string_view json) {
  const auto* u = reinterpret_cast<const unsigned char*>(json.data());
  unsigned char spaced = 0;
  for (std::size_t i = 0; i < json.size(); ++i)
    spaced |= static_cast<unsigned char>(u[i] <= ' ');
  if (!spaced) {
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

// Writes the members of one object in the order they are added.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  void end() { out_.push_back('}'); }

  // Starts a member; its value follows directly in out.
  std::string& key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(k);
    out_ += "\":";
    return out_;
  }
  void string(std::string_view k, std::string_view v) { appendString(key(k), v); }
  void stringUnlessEmpty(std::string_view k, std::string_view v) {
    if (!v.empty()) string(k, v);
  }
  void integer(std::string_view k, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    key(k).append(buf, r.ptr);
  }
  void integerUnlessEmpty(std::string_view k, std::int64_t v) {
    if (v != 0) integer(k, v);
  }
  void integerIfPresent(std::string_view k, const std::optional<std::int64_t>& v) {
    if (v) integer(k, *v);
  }
  void boolean(std::string_view k, bool v) { key(k) += v ? "true" : "false"; }
  void raw(std::string_view k, std::string_view json) { appendCompact(key(k), json); }

 private:
  std::string& out_;
  bool first_ = true;
};

void write(std::string& out, const ContentHandle& h) {
  ObjectWriter w(out);
  w.string("token", h.Token);
  w.integer("schema_version", h.SchemaVersion);
  w.integer("max_chunk_bytes", h.MaxChunkBytes);
  w.integer("max_total_bytes", h.MaxTotalBytes);
  w.integer("max_read_requests", h.MaxReadRequests);
  w.integerUnlessEmpty("entry_count", h.EntryCount);
  w.integerUnlessEmpty("max_session_total_bytes", h.MaxSessionTotalBytes);
  w.integerUnlessEmpty("max_session_read_requests", h.MaxSessionReadRequests);
  w.end();
}

void write(std::string& out, const ViewerReference& r) {
  ObjectWriter w(out);
  w.stringUnlessEmpty("url", r.URL);
  w.stringUnlessEmpty("token", r.Token);
  std::string& names = w.key("names");
  names.push_back('[');
  for (std::size_t i = 0; i < r.Names.size(); ++i) {
    if (i > 0) names.push_back(',');
    appendString(names, r.Names[i]);
  }
  names.push_back(']');
  if (r.Content) write(w.key("content"), *r.Content);
  w.end();
}

void write(std::string& out, const ActionRequest& r) {
  ObjectWriter w(out);
  if (r.Viewer) write(w.key("viewer"), *r.Viewer);
  w.string("request_id", r.RequestID);
  w.string("capability_id", r.CapabilityID);
  w.string("action_id", r.ActionID);
  w.string("workspace_id", r.WorkspaceID);
  w.stringUnlessEmpty("lister_id", r.ListerID);
  w.stringUnlessEmpty("active_lister_id", r.ActiveListerID);
  w.stringUnlessEmpty("target_lister_id", r.TargetListerID);
  w.end();
}

void write(std::string& out, const HostActionRequest& r) {
  ObjectWriter w(out);
  w.string("action_id", r.ActionID);
  w.stringUnlessEmpty("lister_id", r.ListerID);
  w.stringUnlessEmpty("path", r.Path);
  w.end();
}

void write(std::string& out, const PluginError& e) {
  ObjectWriter w(out);
  w.string("code", e.Code);
  w.string("summary", e.Summary);
  w.stringUnlessEmpty("detail", e.Detail);
  w.end();
}

void write(std::string& out, const ActionResult& r) {
  ObjectWriter w(out);
  w.string("request_id", r.RequestID);
  if (r.HostAction) write(w.key("host_action"), *r.HostAction);
  write(w.key("error"), r.Error);
  w.end();
}

template <class R>
std::string encode(const R& r) {
  std::string out;
  write(out, r);
  return out;
}

}  // namespace

base::Error DecodeMessage(std::string_view text, Message& out) {
  try {
    element root;
    if (!parse(text, root)) return kDecodeFailed;
    Message m;
    PayloadMember payload;
    if (!readEnvelope(root, m, payload)) return kDecodeFailed;
    if (payload.present) {
      std::string_view raw;
      if (!Scanner(text).memberValue(payload.index, payload.count, raw)) return kDecodeFailed;
      m.Payload.assign(raw);
    }
    out = std::move(m);
    return {};
  } catch (...) {
    return kDecodeFailed;
  }
}

ContentReply DecodeContentReply(std::string_view line, Bytes& sink) {
  ContentReply out;
  const std::size_t start = sink.size();
  try {
    element root;
    if (!parse(line, root)) return out;
    PayloadMember payload;
    if (!readEnvelope(root, out.Envelope, payload)) return out;
    // DecodeMessage would also cut the payload's text out of the line, which fails only on
    // text that is not well-formed JSON, and the parse has ruled that out.
    out.EnvelopeDecoded = true;
    out.PayloadPresent = payload.present;
    if (!payload.present) return out;
    if (!readContentReadResult(payload.value, out.Result, sink, start)) {
      out.Result = {};
      sink.resize(start);
      return out;
    }
    out.ResultDecoded = true;
    out.ByteCount = sink.size() - start;
    return out;
  } catch (...) {
    // Only allocations throw here: the envelope then stays as far as it got.
    out.ResultDecoded = false;
    out.Result = {};
    out.ByteCount = 0;
    sink.resize(start);
    return out;
  }
}

base::Error DecodeActionRequest(std::string_view text, ActionRequest& out) {
  return decodeText(text, out, kActionRequestFields);
}
base::Error DecodeViewerReference(std::string_view text, ViewerReference& out) {
  return decodeText(text, out, kViewerReferenceFields);
}
base::Error DecodeContentHandle(std::string_view text, ContentHandle& out) {
  return decodeText(text, out, kContentHandleFields);
}
base::Error DecodeContentReadRequest(std::string_view text, ContentReadRequest& out) {
  return decodeText(text, out, kContentReadRequestFields);
}
base::Error DecodeContentReadResult(std::string_view text, ContentReadResult& out) {
  return decodeText(text, out, kContentReadResultFields);
}
base::Error DecodeActionResult(std::string_view text, ActionResult& out) {
  return decodeText(text, out, kActionResultFields);
}

std::string Encode(const Message& m) {
  std::string out;
  out.reserve(96 + m.ID.size() + m.Payload.size());
  ObjectWriter w(out);
  w.string("protocol", m.Protocol);
  w.integer("version", m.Version);
  w.string("id", m.ID);
  w.string("type", m.Type);
  w.stringUnlessEmpty("capability", m.Capability);
  w.stringUnlessEmpty("method", m.Method);
  if (!m.Payload.empty()) w.raw("payload", m.Payload);
  w.end();
  return out;
}

std::string Encode(const ActionRequest& r) {
  return encode(r);
}
std::string Encode(const ViewerReference& r) {
  return encode(r);
}
std::string Encode(const ContentHandle& h) {
  return encode(h);
}
std::string Encode(const ActionResult& r) {
  return encode(r);
}
std::string Encode(const PluginError& e) {
  return encode(e);
}
std::string Encode(const HostActionRequest& r) {
  return encode(r);
}

std::string Encode(const ContentReadRequest& r) {
  std::string out;
  out.reserve(96 + r.ParentRequestID.size() + r.Token.size());
  ObjectWriter w(out);
  w.string("parent_request_id", r.ParentRequestID);
  w.string("token", r.Token);
  w.integer("max_bytes", r.MaxBytes);
  w.integerIfPresent("entry_index", r.EntryIndex);
  w.end();
  return out;
}

std::string Encode(const ContentReadResult& r) {
  std::string out;
  out.reserve(80 + r.Token.size() + (r.Bytes.size() + 2) / 3 * 4);
  ObjectWriter w(out);
  w.string("token", r.Token);
  if (!r.Bytes.empty()) {
    std::string& s = w.key("bytes");
    s.push_back('"');
    AppendBase64(s, r.Bytes);
    s.push_back('"');
  }
  w.boolean("eof", r.Eof);
  if (r.LimitReached) w.boolean("limit_reached", true);
  w.integerIfPresent("entry_index", r.EntryIndex);
  w.end();
  return out;
}

}  // namespace pluginhost
