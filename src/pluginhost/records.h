#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"

// The records of the host protocol, shared with the host side. Plain values: once decoded,
// nobody changes them, so copies and shared references may be read from any thread.
// Member names follow the wire records. The JSON key of each member, and when the member is
// left out on writing, are stated once, in the record's field list in json.cpp, which both
// the decoders and the encoders walk.
namespace pluginhost {

using base::Bytes;
using base::SharedBytes;

// Vocabulary. Comparisons with these are exact, byte for byte.
inline constexpr const char* kProtocol = "quarn-plugin";
inline constexpr std::int64_t kVersion = 1;
inline constexpr const char* kTypeHandshake = "handshake";
inline constexpr const char* kTypeRequest = "request";
inline constexpr const char* kTypeResponse = "response";
inline constexpr const char* kTypeError = "error";
inline constexpr const char* kTypeShutdown = "shutdown";
inline constexpr const char* kHandshakeID = "handshake";
inline constexpr const char* kCapability = "action_handler.lumascope";
inline constexpr const char* kMethodExecute = "action.execute";
inline constexpr const char* kMethodContentRead = "content.read";
inline constexpr const char* kActionOpen = "plugin.lumascope.open";
inline constexpr const char* kCodeViewerUnavailable = "viewer_unavailable";
inline constexpr std::int64_t kSchemaVersion = 1;

// Protocol identifier → supported versions. Filled before anything else runs; never changed.
const std::map<std::string, std::vector<std::int64_t>>& SupportedVersions();

// The envelope of every line.
struct Message {
  std::string Protocol;
  std::int64_t Version = 0;
  std::string ID;
  std::string Type;
  std::string Capability;
  std::string Method;
  std::string Payload;  // raw JSON text; empty means absent
};

struct ContentHandle {
  std::string Token;
  std::int64_t SchemaVersion = 0;
  std::int64_t MaxChunkBytes = 0;
  std::int64_t MaxTotalBytes = 0;
  std::int64_t MaxReadRequests = 0;
  std::int64_t EntryCount = 0;
  std::int64_t MaxSessionTotalBytes = 0;
  std::int64_t MaxSessionReadRequests = 0;
};

struct ViewerReference {
  std::string URL;
  std::string Token;
  std::vector<std::string> Names;
  std::shared_ptr<const ContentHandle> Content;
};

struct ActionRequest {
  std::shared_ptr<const ViewerReference> Viewer;
  std::string RequestID;
  std::string CapabilityID;
  std::string ActionID;
  std::string WorkspaceID;
  std::string ListerID;
  std::string ActiveListerID;
  std::string TargetListerID;
};

struct ContentReadRequest {
  std::string ParentRequestID;
  std::string Token;
  std::int64_t MaxBytes = 0;
  std::optional<std::int64_t> EntryIndex;
};

struct ContentReadResult {
  std::string Token;
  std::vector<std::uint8_t> Bytes;
  bool Eof = false;  // named so because EOF is a C macro
  bool LimitReached = false;
  std::optional<std::int64_t> EntryIndex;
};

struct HostActionRequest {
  std::string ActionID;
  std::string ListerID;
  std::string Path;
};

struct PluginError {
  std::string Code;
  std::string Summary;
  std::string Detail;
};

struct ActionResult {
  std::string RequestID;
  std::shared_ptr<const HostActionRequest> HostAction;
  PluginError Error;
};

}  // namespace pluginhost
