#include "pluginhost/json.h"

#include <tuple>

#include "pluginhost/json_lenient.h"
#include "pluginhost/json_map.h"
#include "pluginhost/json_scan.h"

// The field list of each record: the one place that names its JSON keys, the member each key
// holds and when the member is left out on writing. The decoders and encoders below read and
// write through these lists only.
namespace pluginhost {

using enum Written;

template <>
struct RecordFields<Message> {
  static constexpr auto fields = std::tuple{
      Field{"protocol", &Message::Protocol, Always},
      Field{"version", &Message::Version, Always},
      Field{"id", &Message::ID, Always},
      Field{"type", &Message::Type, Always},
      Field{"capability", &Message::Capability, UnlessEmpty},
      Field{"method", &Message::Method, UnlessEmpty},
      Field<Message, std::string, RawJSON>{"payload", &Message::Payload, UnlessEmpty},
  };
};

template <>
struct RecordFields<ContentHandle> {
  static constexpr auto fields = std::tuple{
      Field{"token", &ContentHandle::Token, Always},
      Field{"schema_version", &ContentHandle::SchemaVersion, Always},
      Field{"max_chunk_bytes", &ContentHandle::MaxChunkBytes, Always},
      Field{"max_total_bytes", &ContentHandle::MaxTotalBytes, Always},
      Field{"max_read_requests", &ContentHandle::MaxReadRequests, Always},
      Field{"entry_count", &ContentHandle::EntryCount, UnlessEmpty},
      Field{"max_session_total_bytes", &ContentHandle::MaxSessionTotalBytes, UnlessEmpty},
      Field{"max_session_read_requests", &ContentHandle::MaxSessionReadRequests, UnlessEmpty},
  };
};

template <>
struct RecordFields<ViewerReference> {
  static constexpr auto fields = std::tuple{
      Field{"url", &ViewerReference::URL, UnlessEmpty},
      Field{"token", &ViewerReference::Token, UnlessEmpty},
      Field{"names", &ViewerReference::Names, Always},
      Field{"content", &ViewerReference::Content, UnlessAbsent},
  };
};

template <>
struct RecordFields<ActionRequest> {
  static constexpr auto fields = std::tuple{
      Field{"viewer", &ActionRequest::Viewer, UnlessAbsent},
      Field{"request_id", &ActionRequest::RequestID, Always},
      Field{"capability_id", &ActionRequest::CapabilityID, Always},
      Field{"action_id", &ActionRequest::ActionID, Always},
      Field{"workspace_id", &ActionRequest::WorkspaceID, Always},
      Field{"lister_id", &ActionRequest::ListerID, UnlessEmpty},
      Field{"active_lister_id", &ActionRequest::ActiveListerID, UnlessEmpty},
      Field{"target_lister_id", &ActionRequest::TargetListerID, UnlessEmpty},
  };
};

template <>
struct RecordFields<ContentReadRequest> {
  static constexpr auto fields = std::tuple{
      Field{"parent_request_id", &ContentReadRequest::ParentRequestID, Always},
      Field{"token", &ContentReadRequest::Token, Always},
      Field{"max_bytes", &ContentReadRequest::MaxBytes, Always},
      Field{"entry_index", &ContentReadRequest::EntryIndex, UnlessAbsent},
  };
};

template <>
struct RecordFields<ContentReadResult> {
  static constexpr auto fields = std::tuple{
      Field{"token", &ContentReadResult::Token, Always},
      Field{"bytes", &ContentReadResult::Bytes, UnlessEmpty},
      Field{"eof", &ContentReadResult::Eof, Always},
      Field{"limit_reached", &ContentReadResult::LimitReached, UnlessFalse},
      Field{"entry_index", &ContentReadResult::EntryIndex, UnlessAbsent},
  };
};

template <>
struct RecordFields<HostActionRequest> {
  static constexpr auto fields = std::tuple{
      Field{"action_id", &HostActionRequest::ActionID, Always},
      Field{"lister_id", &HostActionRequest::ListerID, UnlessEmpty},
      Field{"path", &HostActionRequest::Path, UnlessEmpty},
  };
};

template <>
struct RecordFields<PluginError> {
  static constexpr auto fields = std::tuple{
      Field{"code", &PluginError::Code, Always},
      Field{"summary", &PluginError::Summary, Always},
      Field{"detail", &PluginError::Detail, UnlessEmpty},
  };
};

template <>
struct RecordFields<ActionResult> {
  static constexpr auto fields = std::tuple{
      Field{"request_id", &ActionResult::RequestID, Always},
      Field{"host_action", &ActionResult::HostAction, UnlessAbsent},
      Field{"error", &ActionResult::Error, Always},
  };
};

namespace {

// Where an envelope's payload stands: its value (the last occurrence of the key wins, and a
// null one leaves the message without payload) and its position among the object's count
// members, by which its raw text is found in the line.
struct PayloadMember {
  bool present = false;
  element value;
  std::size_t index = 0;
  std::size_t count = 0;
};

// The members of an envelope object (or null) go into m, all but the payload, which is left
// in payload.
bool readEnvelope(element root, Message& m, PayloadMember& payload) {
  if (root.is_null()) return true;
  simdjson::dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) return false;
  std::size_t count = 0;
  auto keepPayload = [&](const auto& f, element v, Message& r) {
    if constexpr (kCodedAs<decltype(f), RawJSON>) {
      payload.present = !v.is_null();
      payload.value = v;
      payload.index = count;
      return true;
    } else {
      return ReadField{}(f, v, r);
    }
  };
  for (auto member : obj) {
    if (!ReadMember(member.key, member.value, m, keepPayload)) return false;
    ++count;
  }
  payload.count = count;
  return true;
}

// A record decoded from the whole of text; out is replaced only on success. Nothing thrown
// by the library or by an allocation leaves the decoder.
template <class R>
base::Error decodeText(std::string_view text, R& out) {
  try {
    element root;
    if (!ParseJSON(text, root)) return kDecodeFailed;
    R r;
    if (!ReadObject(root, r)) return kDecodeFailed;
    out = std::move(r);
    return {};
  } catch (...) {
    return kDecodeFailed;
  }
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

ContentReply DecodeContentReply(std::string_view line, Bytes& sink, Padding padding) {
  ContentReply out;
  const std::size_t start = sink.size();
  try {
    element root;
    if (!(padding == Padding::Readable ? ParsePaddedJSON(line, root) : ParseJSON(line, root))) {
      return out;
    }
    PayloadMember payload;
    if (!readEnvelope(root, out.Envelope, payload)) return out;
    // DecodeMessage would also cut the payload's text out of the line, which fails only on
    // text that is not well-formed JSON, and the parse has ruled that out.
    out.EnvelopeDecoded = true;
    out.PayloadPresent = payload.present;
    if (!payload.present) return out;
    auto bytesIntoSink = [&](const auto& f, element v, ContentReadResult& r) {
      if constexpr (kCodedAs<decltype(f), Bytes>) {
        return ReadBytesAt(v, sink, start);
      } else {
        return ReadField{}(f, v, r);
      }
    };
    if (!ReadObject(payload.value, out.Result, bytesIntoSink)) {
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
  return decodeText(text, out);
}
base::Error DecodeViewerReference(std::string_view text, ViewerReference& out) {
  return decodeText(text, out);
}
base::Error DecodeContentHandle(std::string_view text, ContentHandle& out) {
  return decodeText(text, out);
}
base::Error DecodeContentReadRequest(std::string_view text, ContentReadRequest& out) {
  return decodeText(text, out);
}
base::Error DecodeContentReadResult(std::string_view text, ContentReadResult& out) {
  return decodeText(text, out);
}
base::Error DecodeActionResult(std::string_view text, ActionResult& out) {
  return decodeText(text, out);
}

std::string Encode(const Message& m) {
  return EncodeObject(m);
}
std::string Encode(const ActionRequest& r) {
  return EncodeObject(r);
}
std::string Encode(const ViewerReference& r) {
  return EncodeObject(r);
}
std::string Encode(const ContentHandle& h) {
  return EncodeObject(h);
}
std::string Encode(const ContentReadRequest& r) {
  return EncodeObject(r);
}
std::string Encode(const ContentReadResult& r) {
  return EncodeObject(r);
}
std::string Encode(const ActionResult& r) {
  return EncodeObject(r);
}
std::string Encode(const PluginError& e) {
  return EncodeObject(e);
}
std::string Encode(const HostActionRequest& r) {
  return EncodeObject(r);
}

void EncodeInto(std::string& out, const Message& m) {
  EncodeObjectInto(out, m);
}
void EncodeInto(std::string& out, const ContentReadResult& r) {
  EncodeObjectInto(out, r);
}

}  // namespace pluginhost
