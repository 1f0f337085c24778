#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pluginhost/base64.h"
#include "pluginhost/json_write.h"
#include "pluginhost/records.h"

// Mapping between records and JSON objects, driven by one field list per record: the reader
// and the writer both walk it, so a key, its member and when the member is left out are
// stated once. Reading never throws on malformed input (allocations may); any thread.
namespace pluginhost {

// When a member is left out on writing. Reading takes every member, written or not.
enum class Written { Always, UnlessEmpty, UnlessAbsent, UnlessFalse };

// The coding of a std::string member that holds JSON text rather than a string: written as
// that JSON, compacted, and read only by the decoders of whole lines, which cut its text out
// of the line.
struct RawJSON {};

// One member of record R: its key, the member, and when it is left out. Coding names how the
// value is coded: the member's own type, or RawJSON.
template <class R, class M, class C = M>
struct Field {
  using Record = R;
  using Member = M;
  using Coding = C;
  std::string_view key;
  M R::*member;
  Written when;
};
template <class R, class M>
Field(std::string_view, M R::*, Written) -> Field<R, M>;

// Specialised for each record with
//   static constexpr auto fields = std::tuple{Field{...}, ...};
// listing its members in the order they are written.
template <class R>
struct RecordFields;

template <class R>
concept MappedRecord = requires {
  RecordFields<R>::fields;
};

// Whether field type F codes its member as C; lets a reading hook pick out one field.
template <class F, class C>
inline constexpr bool kCodedAs = std::is_same_v<typename std::remove_cvref_t<F>::Coding, C>;

// Whole-key comparison under Unicode simple case folding against one of our keys, which are
// lowercase ASCII letters, digits and "_".
bool FoldedKeyEquals(std::string_view key, std::string_view name);

// ---------------------------------------------------------------------------------------
// Codecs, one per coding. Each reads one JSON value into a member (a null keeps the member as
// it is unless the member is optional or a sequence, which null empties), writes a member, and
// estimates the size of what it writes.

using simdjson::dom::element;

template <class C>
struct Codec;

template <>
struct Codec<std::string> {
  static bool read(element v, std::string& out) {
    if (v.is_null()) return true;
    std::string_view s;
    if (v.get_string().get(s) != simdjson::SUCCESS) return false;
    out.assign(s);
    return true;
  }
  static void write(std::string& out, const std::string& s) { AppendJSONString(out, s); }
  static std::size_t size(const std::string& s) { return s.size() + 2; }
  static bool empty(const std::string& s) { return s.empty(); }
};

template <>
struct Codec<std::int64_t> {
  // Only numbers written without fraction or exponent that fit an int64 arrive as INT64;
  // larger integers arrive as UINT64 or DOUBLE and fail, as do all other types.
  static bool read(element v, std::int64_t& out) {
    if (v.is_null()) return true;
    return v.type() == simdjson::dom::element_type::INT64 &&
           v.get_int64().get(out) == simdjson::SUCCESS;
  }
  static void write(std::string& out, std::int64_t v) { AppendJSONInt(out, v); }
  static std::size_t size(std::int64_t) { return 20; }
  static bool empty(std::int64_t v) { return v == 0; }
};

template <>
struct Codec<bool> {
  static bool read(element v, bool& out) {
    if (v.is_null()) return true;
    return v.get_bool().get(out) == simdjson::SUCCESS;
  }
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static std::size_t size(bool) { return 5; }
};

template <>
struct Codec<std::optional<std::int64_t>> {
  static bool read(element v, std::optional<std::int64_t>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    std::int64_t x = 0;
    if (!Codec<std::int64_t>::read(v, x)) return false;
    out = x;
    return true;
  }
  static void write(std::string& out, const std::optional<std::int64_t>& v) {
    AppendJSONInt(out, *v);
  }
  static std::size_t size(const std::optional<std::int64_t>&) { return 20; }
};

template <>
struct Codec<std::vector<std::string>> {
  // An element that is null becomes the empty string, as an unset element would be.
  static bool read(element v, std::vector<std::string>& out) {
    out.clear();
    if (v.is_null()) return true;
    simdjson::dom::array a;
    if (v.get_array().get(a) != simdjson::SUCCESS) return false;
    for (element e : a) {
      out.emplace_back();
      if (!Codec<std::string>::read(e, out.back())) return false;
    }
    return true;
  }
  static void write(std::string& out, const std::vector<std::string>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendJSONString(out, v[i]);
    }
    out.push_back(']');
  }
  static std::size_t size(const std::vector<std::string>& v) {
    std::size_t n = 2;
    for (const auto& s : v)
      n += s.size() + 3;
    return n;
  }
  static bool empty(const std::vector<std::string>& v) { return v.empty(); }
};

// Base64 text, or an array of numbers from 0 to 255 (a null element stands for 0), written
// into out from position start on: what stood there before (an earlier occurrence of the key)
// is dropped. On failure out may hold anything from start on. The decoder of content replies
// uses it to put the bytes straight into a caller's buffer.
inline bool ReadBytesAt(element v, Bytes& out, std::size_t start) {
  out.resize(start);
  if (v.is_null()) return true;
  std::string_view s;
  if (v.get_string().get(s) == simdjson::SUCCESS) return !AppendDecodedBase64(s, out);
  simdjson::dom::array a;
  if (v.get_array().get(a) != simdjson::SUCCESS) return false;
  for (element e : a) {
    std::int64_t x = 0;
    if (!Codec<std::int64_t>::read(e, x) || x < 0 || x > 255) return false;
    out.push_back(static_cast<std::uint8_t>(x));
  }
  return true;
}

template <>
struct Codec<Bytes> {
  static bool read(element v, Bytes& out) { return ReadBytesAt(v, out, 0); }
  static void write(std::string& out, const Bytes& b) {
    out.push_back('"');
    AppendBase64(out, b);
    out.push_back('"');
  }
  static std::size_t size(const Bytes& b) { return (b.size() + 2) / 3 * 4 + 2; }
  static bool empty(const Bytes& b) { return b.empty(); }
};

template <>
struct Codec<RawJSON> {
  static void write(std::string& out, const std::string& json) { AppendCompactJSON(out, json); }
  static std::size_t size(const std::string& json) { return json.size(); }
  static bool empty(const std::string& json) { return json.empty(); }
};

// ---------------------------------------------------------------------------------------
// Records

// Reads one member with its field's own coding. The readers below take a hook of this shape,
// called for every member that names a field, so a caller can read some fields otherwise.
struct ReadField {
  template <class F>
  bool operator()(const F& f, element v, typename F::Record& r) const {
    return Codec<typename F::Coding>::read(v, r.*f.member);
  }
};

template <class R>
using FieldIndices = std::make_index_sequence<std::tuple_size_v<decltype(RecordFields<R>::fields)>>;

template <class R, class Hook, std::size_t... I>
bool readMember(std::string_view key, element v, R& r, Hook& hook, std::index_sequence<I...>) {
  constexpr const auto& fields = RecordFields<R>::fields;
  bool ok = true;
  if (((std::get<I>(fields).key == key && (ok = hook(std::get<I>(fields), v, r), true)) || ...))
    return ok;
  ((FoldedKeyEquals(key, std::get<I>(fields).key) &&
    (ok = hook(std::get<I>(fields), v, r), true)) ||
   ...);
  return ok;
}

// Applies the member key: v of a JSON object to r through the field whose key is spelled
// exactly so, else the one that key matches under case folding (our keys never fold onto each
// other, so the order only saves work). A key that names no field is skipped.
template <MappedRecord R, class Hook = ReadField>
bool ReadMember(std::string_view key, element v, R& r, Hook&& hook = {}) {
  return readMember(key, v, r, hook, FieldIndices<R>());
}

// Applies every member of an object to r in order, so a repeated key's later value wins; a
// null is no object at all and leaves r as it is.
template <MappedRecord R, class Hook = ReadField>
bool ReadObject(element v, R& r, Hook&& hook = {}) {
  if (v.is_null()) return true;
  simdjson::dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
  for (auto member : obj) {
    if (!ReadMember(member.key, member.value, r, hook)) return false;
  }
  return true;
}

template <MappedRecord R>
void WriteObject(std::string& out, const R& r);
template <MappedRecord R>
std::size_t ObjectSize(const R& r);

template <MappedRecord R>
struct Codec<R> {
  static bool read(element v, R& out) { return ReadObject(v, out); }
  static void write(std::string& out, const R& r) { WriteObject(out, r); }
  static std::size_t size(const R& r) { return ObjectSize(r); }
};

template <MappedRecord R>
struct Codec<std::shared_ptr<const R>> {
  // A repeated key applies the later object over the earlier one's members; the shared value
  // is never changed in place, so the earlier one is copied first.
  static bool read(element v, std::shared_ptr<const R>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    if (!v.is_object()) return false;
    auto r = out ? std::make_shared<R>(*out) : std::make_shared<R>();
    if (!ReadObject(v, *r)) return false;
    out = std::move(r);
    return true;
  }
  static void write(std::string& out, const std::shared_ptr<const R>& r) { WriteObject(out, *r); }
  static std::size_t size(const std::shared_ptr<const R>& r) { return r ? ObjectSize(*r) : 0; }
};

template <class M>
inline constexpr bool kCanBeAbsent = false;
template <class T>
inline constexpr bool kCanBeAbsent<std::optional<T>> = true;
template <class T>
inline constexpr bool kCanBeAbsent<std::shared_ptr<T>> = true;

template <class R, std::size_t I>
void writeField(ObjectWriter& w, const R& r) {
  constexpr const auto& f = std::get<I>(RecordFields<R>::fields);
  using F = std::remove_cvref_t<decltype(f)>;
  using C = Codec<typename F::Coding>;
  using M = typename F::Member;
  const M& v = r.*f.member;
  if constexpr (f.when == Written::UnlessEmpty) {
    if (C::empty(v)) return;
  } else if constexpr (f.when == Written::UnlessAbsent) {
    static_assert(kCanBeAbsent<M>, "only an optional member can be absent");
    if (!v) return;
  } else if constexpr (f.when == Written::UnlessFalse) {
    static_assert(std::is_same_v<M, bool>, "only a boolean member can be false");
    if (!v) return;
  } else {
    static_assert(!kCanBeAbsent<M>, "an optional member is written unless absent");
  }
  C::write(w.key(f.key), v);
}

template <class R, std::size_t... I>
void writeFields(ObjectWriter& w, const R& r, std::index_sequence<I...>) {
  (writeField<R, I>(w, r), ...);
}

// Writes r as an object: its fields in the order of its list, each unless its rule leaves it
// out.
template <MappedRecord R>
void WriteObject(std::string& out, const R& r) {
  ObjectWriter w(out);
  writeFields(w, r, FieldIndices<R>());
  w.end();
}

// About the length of r written as an object when nothing in it needs escaping: enough to
// write it without growing the string on the way.
template <MappedRecord R>
std::size_t ObjectSize(const R& r) {
  return std::apply(
      [&](const auto&... f) {
        return (std::size_t{2} + ... +
                (f.key.size() + 4 +
                 Codec<typename std::remove_cvref_t<decltype(f)>::Coding>::size(r.*f.member)));
      },
      RecordFields<R>::fields);
}

// The JSON text of r, written into a string sized for it up front.
template <MappedRecord R>
std::string EncodeObject(const R& r) {
  std::string out;
  out.reserve(ObjectSize(r));
  WriteObject(out, r);
  return out;
}

// The JSON text of r in place of out's contents, in out's own buffer (grown only when the
// text does not fit).
template <MappedRecord R>
void EncodeObjectInto(std::string& out, const R& r) {
  out.clear();
  out.reserve(ObjectSize(r));
  WriteObject(out, r);
}

}  // namespace pluginhost
