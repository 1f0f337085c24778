#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pluginhost/records.h"

// JSON decoding and encoding of the protocol records. Decoding never throws and fails as a
// whole on any malformed input; its own error text never reaches the host (callers replace
// it with theirs). Encoding does not fail. Safe to call from any thread.
namespace pluginhost {

inline constexpr base::Error kDecodeFailed{"malformed protocol record"};

// Each decoder takes the whole text of one JSON value (a line, or a payload) and replaces out
// only when it succeeds. DecodeMessage keeps the payload's exact text; a null payload counts
// as absent (empty).
base::Error DecodeMessage(std::string_view text, Message& out);
base::Error DecodeActionRequest(std::string_view text, ActionRequest& out);
base::Error DecodeViewerReference(std::string_view text, ViewerReference& out);
base::Error DecodeContentHandle(std::string_view text, ContentHandle& out);
base::Error DecodeContentReadRequest(std::string_view text, ContentReadRequest& out);
base::Error DecodeContentReadResult(std::string_view text, ContentReadResult& out);
base::Error DecodeActionResult(std::string_view text, ActionResult& out);

// How many bytes behind a text a caller may promise to be readable (their values do not
// matter), so that the text can be parsed where it stands: the line reader keeps that many
// behind every line it hands out.
inline constexpr std::size_t kReadablePadding = 64;

// Whether the kReadablePadding bytes behind a text may be read.
enum class Padding { None, Readable };

// A content reply line decoded in one pass, with the verdicts of the two steps kept apart
// because a caller answers a bad envelope and a bad payload differently. Each verdict is the
// one that DecodeMessage of the line, and then DecodeContentReadResult of its payload, would
// give.
struct ContentReply {
  Message Envelope;              // valid when EnvelopeDecoded; its Payload stays empty
  bool EnvelopeDecoded = false;  // the line decodes as a Message
  bool PayloadPresent = false;   // ... and carries a payload (a null one counts as absent)
  bool ResultDecoded = false;    // ... that decodes as a ContentReadResult
  ContentReadResult Result;      // valid when ResultDecoded; its Bytes stay empty
  std::size_t ByteCount = 0;     // the result's bytes, appended to the sink
};

// Decodes line as DecodeMessage and, when that succeeds with a payload, the payload as
// DecodeContentReadResult, parsing the line once. The result's bytes are decoded straight
// onto the end of sink, and only when ResultDecoded: otherwise sink keeps its size. They are
// appended tentatively: a caller that then rejects the reply (a wrong token, an "error" type)
// cuts them off again with sink.resize(sink.size() - ByteCount). Reserving room in sink
// beforehand saves a reallocation.
ContentReply DecodeContentReply(std::string_view line, Bytes& sink,
                                Padding padding = Padding::None);

// Compact JSON, no line feed. A Message embeds its Payload as JSON (compacted if it is not).
std::string Encode(const Message& m);
std::string Encode(const ActionRequest& r);
std::string Encode(const ViewerReference& r);
std::string Encode(const ContentHandle& h);
std::string Encode(const ContentReadRequest& r);
std::string Encode(const ContentReadResult& r);
std::string Encode(const ActionResult& r);
std::string Encode(const PluginError& e);
std::string Encode(const HostActionRequest& r);

// The same texts written over out, whose buffer is kept: a caller that writes one large
// message after another (content replies) reuses one buffer instead of taking fresh memory
// for every line.
void EncodeInto(std::string& out, const Message& m);
void EncodeInto(std::string& out, const ContentReadResult& r);

}  // namespace pluginhost
