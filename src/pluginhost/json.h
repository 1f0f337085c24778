#pragma once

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

}  // namespace pluginhost
