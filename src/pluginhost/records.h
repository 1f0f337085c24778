#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The records of the host protocol, shared with the host side. Plain values: once decoded,
// nobody changes them, so copies and shared references may be read from any thread.
// Member names follow the wire records; the JSON keys are given beside each member.
namespace pluginhost {

using Bytes = std::vector<std::uint8_t>;
// An entry's complete content, shared by whoever still needs it and never changed: handing
// it on costs no copy, however large the picture.
using SharedBytes = std::shared_ptr<const Bytes>;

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
  std::string Protocol;      // "protocol", always
  std::int64_t Version = 0;  // "version", always
  std::string ID;            // "id", always
  std::string Type;          // "type", always
  std::string Capability;    // "capability", unless empty
  std::string Method;        // "method", unless empty
  std::string Payload;       // "payload", raw JSON text; empty means absent
};

struct ContentHandle {
  std::string Token;                        // "token", always
  std::int64_t SchemaVersion = 0;           // "schema_version", always
  std::int64_t MaxChunkBytes = 0;           // "max_chunk_bytes", always
  std::int64_t MaxTotalBytes = 0;           // "max_total_bytes", always
  std::int64_t MaxReadRequests = 0;         // "max_read_requests", always
  std::int64_t EntryCount = 0;              // "entry_count", unless empty
  std::int64_t MaxSessionTotalBytes = 0;    // "max_session_total_bytes", unless empty
  std::int64_t MaxSessionReadRequests = 0;  // "max_session_read_requests", unless empty
};

struct ViewerReference {
  std::string URL;                               // "url", unless empty
  std::string Token;                             // "token", unless empty
  std::vector<std::string> Names;                // "names", always
  std::shared_ptr<const ContentHandle> Content;  // "content", unless absent
};

struct ActionRequest {
  std::shared_ptr<const ViewerReference> Viewer;  // "viewer", unless absent
  std::string RequestID;                          // "request_id", always
  std::string CapabilityID;                       // "capability_id", always
  std::string ActionID;                           // "action_id", always
  std::string WorkspaceID;                        // "workspace_id", always
  std::string ListerID;                           // "lister_id", unless empty
  std::string ActiveListerID;                     // "active_lister_id", unless empty
  std::string TargetListerID;                     // "target_lister_id", unless empty
};

struct ContentReadRequest {
  std::string ParentRequestID;             // "parent_request_id", always
  std::string Token;                       // "token", always
  std::int64_t MaxBytes = 0;               // "max_bytes", always
  std::optional<std::int64_t> EntryIndex;  // "entry_index", unless absent
};

struct ContentReadResult {
  std::string Token;                       // "token", always
  std::vector<std::uint8_t> Bytes;         // "bytes", base64, unless empty
  bool Eof = false;                        // "eof", always (EOF is a C macro)
  bool LimitReached = false;               // "limit_reached", unless false
  std::optional<std::int64_t> EntryIndex;  // "entry_index", unless absent
};

struct HostActionRequest {
  std::string ActionID;  // "action_id", always
  std::string ListerID;  // "lister_id", unless empty
  std::string Path;      // "path", unless empty
};

struct PluginError {
  std::string Code;     // "code", always
  std::string Summary;  // "summary", always
  std::string Detail;   // "detail", unless empty
};

struct ActionResult {
  std::string RequestID;                                // "request_id", always
  std::shared_ptr<const HostActionRequest> HostAction;  // "host_action", unless absent
  PluginError Error;                                    // "error", always
};

}  // namespace pluginhost
