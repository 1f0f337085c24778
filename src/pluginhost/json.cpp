#include "pluginhost/json.h"

#include <simdjson.h>

#include <array>

#include "pluginhost/base64.h"
#include "pluginhost/json_lenient.h"
#include "pluginhost/json_scan.h"
#include "pluginhost/json_write.h"

namespace pluginhost {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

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
    if (!ParseJSON(text, root)) return kDecodeFailed;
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

void write(std::string& out, const ContentHandle& h) {
  ObjectWriter w(out);
  AppendJSONString(w.key("token"), h.Token);
  AppendJSONInt(w.key("schema_version"), h.SchemaVersion);
  AppendJSONInt(w.key("max_chunk_bytes"), h.MaxChunkBytes);
  AppendJSONInt(w.key("max_total_bytes"), h.MaxTotalBytes);
  AppendJSONInt(w.key("max_read_requests"), h.MaxReadRequests);
  if (h.EntryCount != 0) AppendJSONInt(w.key("entry_count"), h.EntryCount);
  if (h.MaxSessionTotalBytes != 0)
    AppendJSONInt(w.key("max_session_total_bytes"), h.MaxSessionTotalBytes);
  if (h.MaxSessionReadRequests != 0)
    AppendJSONInt(w.key("max_session_read_requests"), h.MaxSessionReadRequests);
  w.end();
}

void write(std::string& out, const ViewerReference& r) {
  ObjectWriter w(out);
  if (!r.URL.empty()) AppendJSONString(w.key("url"), r.URL);
  if (!r.Token.empty()) AppendJSONString(w.key("token"), r.Token);
  std::string& names = w.key("names");
  names.push_back('[');
  for (std::size_t i = 0; i < r.Names.size(); ++i) {
    if (i > 0) names.push_back(',');
    AppendJSONString(names, r.Names[i]);
  }
  names.push_back(']');
  if (r.Content) write(w.key("content"), *r.Content);
  w.end();
}

void write(std::string& out, const ActionRequest& r) {
  ObjectWriter w(out);
  if (r.Viewer) write(w.key("viewer"), *r.Viewer);
  AppendJSONString(w.key("request_id"), r.RequestID);
  AppendJSONString(w.key("capability_id"), r.CapabilityID);
  AppendJSONString(w.key("action_id"), r.ActionID);
  AppendJSONString(w.key("workspace_id"), r.WorkspaceID);
  if (!r.ListerID.empty()) AppendJSONString(w.key("lister_id"), r.ListerID);
  if (!r.ActiveListerID.empty()) AppendJSONString(w.key("active_lister_id"), r.ActiveListerID);
  if (!r.TargetListerID.empty()) AppendJSONString(w.key("target_lister_id"), r.TargetListerID);
  w.end();
}

void write(std::string& out, const HostActionRequest& r) {
  ObjectWriter w(out);
  AppendJSONString(w.key("action_id"), r.ActionID);
  if (!r.ListerID.empty()) AppendJSONString(w.key("lister_id"), r.ListerID);
  if (!r.Path.empty()) AppendJSONString(w.key("path"), r.Path);
  w.end();
}

void write(std::string& out, const PluginError& e) {
  ObjectWriter w(out);
  AppendJSONString(w.key("code"), e.Code);
  AppendJSONString(w.key("summary"), e.Summary);
  if (!e.Detail.empty()) AppendJSONString(w.key("detail"), e.Detail);
  w.end();
}

void write(std::string& out, const ActionResult& r) {
  ObjectWriter w(out);
  AppendJSONString(w.key("request_id"), r.RequestID);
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
    if (!ParseJSON(text, root)) return kDecodeFailed;
    Message m;
    PayloadMember payload;
    if (!readEnvelope(root, m, payload)) return kDecodeFailed;
    if (payload.present) {
      std::string_view raw;
      if (!RawMemberValue(text, payload.index, payload.count, raw)) return kDecodeFailed;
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
    if (!ParseJSON(line, root)) return out;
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
  AppendJSONString(w.key("protocol"), m.Protocol);
  AppendJSONInt(w.key("version"), m.Version);
  AppendJSONString(w.key("id"), m.ID);
  AppendJSONString(w.key("type"), m.Type);
  if (!m.Capability.empty()) AppendJSONString(w.key("capability"), m.Capability);
  if (!m.Method.empty()) AppendJSONString(w.key("method"), m.Method);
  if (!m.Payload.empty()) AppendCompactJSON(w.key("payload"), m.Payload);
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
  AppendJSONString(w.key("parent_request_id"), r.ParentRequestID);
  AppendJSONString(w.key("token"), r.Token);
  AppendJSONInt(w.key("max_bytes"), r.MaxBytes);
  if (r.EntryIndex) AppendJSONInt(w.key("entry_index"), *r.EntryIndex);
  w.end();
  return out;
}

std::string Encode(const ContentReadResult& r) {
  std::string out;
  out.reserve(80 + r.Token.size() + (r.Bytes.size() + 2) / 3 * 4);
  ObjectWriter w(out);
  AppendJSONString(w.key("token"), r.Token);
  if (!r.Bytes.empty()) {
    std::string& s = w.key("bytes");
    s.push_back('"');
    AppendBase64(s, r.Bytes);
    s.push_back('"');
  }
  w.key("eof") += r.Eof ? "true" : "false";
  if (r.LimitReached) w.key("limit_reached") += "true";
  if (r.EntryIndex) AppendJSONInt(w.key("entry_index"), *r.EntryIndex);
  w.end();
  return out;
}

}  // namespace pluginhost
