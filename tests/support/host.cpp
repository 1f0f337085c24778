/*
 * Plays the host's side of the conversation with the plug-in: content handles, selections, JSON
 * lines and chunks of entry content. Open requests and content replies have their payload encoded
 * first and then set in an envelope that is encoded in turn, while the handshake, the shutdown and
 * the expected answer are literal text. EntryServer keeps a read position per entry, so successive
 * results, wrapped by ContentReplyLine, carry an entry from start to end.
 */
#include "support/host.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "pluginhost/envelope.h"
#include "pluginhost/json.h"

namespace testsupport {

// The budgets do not follow the arguments: 67108864 bytes (64 MiB) in total and 4294967296 (4 GiB)
// for the session, whatever the chunk size.
pluginhost::ContentHandle Handle(std::int64_t entries, std::int64_t maxChunkBytes) {
  pluginhost::ContentHandle h;
  h.Token = std::string(kToken);
  h.SchemaVersion = 1;
  h.MaxChunkBytes = maxChunkBytes;
  h.MaxTotalBytes = 67108864;
  h.MaxReadRequests = 1024;
  h.EntryCount = entries;
  h.MaxSessionTotalBytes = 4294967296;
  h.MaxSessionReadRequests = 65536;
  return h;
}

pluginhost::ViewerReference Selection(std::vector<std::string> names,
                                      const pluginhost::ContentHandle& handle) {
  pluginhost::ViewerReference selection;
  selection.Names = std::move(names);
  // A copy of the handle, so later changes to the caller's do not reach the selection.
  selection.Content = std::make_shared<const pluginhost::ContentHandle>(handle);
  return selection;
}

pluginhost::Message OpenEnvelope(const std::string& id) {
  return pluginhost::Envelope(id, pluginhost::kTypeRequest, pluginhost::kCapability,
                              pluginhost::kMethodExecute);
}

std::string HandshakeLine() {
  return R"({"protocol":"quarn-plugin","version":1,"id":"handshake","type":"handshake"})";
}

std::string ShutdownLine() {
  return R"({"protocol":"quarn-plugin","version":1,"id":"shutdown","type":"shutdown"})";
}

std::string OpenLine(const std::string& id, const pluginhost::ViewerReference& selection) {
  pluginhost::ActionRequest request;
  request.Viewer = std::make_shared<pluginhost::ViewerReference>(selection);
  // The id goes in the request as well as in the envelope; AnswerLine likewise expects it in both
  // places.
  request.RequestID = id;
  request.CapabilityID = "capability.lumascope";
  request.ActionID = pluginhost::kActionOpen;
  request.WorkspaceID = "workspace-1";
  pluginhost::Message m = OpenEnvelope(id);
  m.Payload = pluginhost::Encode(request);
  return pluginhost::Encode(m);
}

std::string OpenLine(const std::string& id, const std::vector<std::string>& names,
                     const pluginhost::ContentHandle& handle) {
  return OpenLine(id, Selection(names, handle));
}

std::string ContentReplyLine(const std::string& id, const pluginhost::ContentReadResult& result) {
  return pluginhost::Encode(
      pluginhost::Envelope(id, pluginhost::kTypeResponse, pluginhost::kCapability,
                           pluginhost::kMethodContentRead, pluginhost::Encode(result)));
}

// The id and summary are pasted in as they stand, so neither may hold characters that JSON
// escapes, such as quotes or backslashes.
std::string AnswerLine(const std::string& id, std::string_view summary) {
  const std::string code = summary.empty() ? "" : "viewer_unavailable";
  return R"({"protocol":"quarn-plugin","version":1,"id":")" + id +
         R"(","type":"response","capability":"action_handler.lumascope","method":"action.execute",)"
         R"("payload":{"request_id":")" +
         id + R"(","error":{"code":")" + code + R"(","summary":")" + std::string(summary) +
         R"("}}})";
}

// The offsets are sized from the member, not the moved-from parameter, which relies on entries_
// being declared first.
EntryServer::EntryServer(std::vector<Bytes> entries)
    : entries_(std::move(entries)), offsets_(entries_.size(), 0) {}

pluginhost::ContentReadResult EntryServer::Next(std::string token, std::int64_t index,
                                                std::int64_t maxBytes) {
  pluginhost::ContentReadResult result;
  result.Token = std::move(token);
  result.EntryIndex = index;
  if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()) return result;
  const Bytes& entry = entries_[static_cast<std::size_t>(index)];
  // A reference, so that the advance below is kept for the next read.
  std::size_t& offset = offsets_[static_cast<std::size_t>(index)];
  // A negative maxBytes counts as zero. A 10-byte entry read 4 at a time gives 4, 4 and 2 bytes.
  const std::size_t n = std::min(entry.size() - offset,
                                 static_cast<std::size_t>(std::max<std::int64_t>(0, maxBytes)));
  result.Bytes.assign(entry.begin() + static_cast<std::ptrdiff_t>(offset),
                      entry.begin() + static_cast<std::ptrdiff_t>(offset + n));
  offset += n;
  // Set along with the last chunk, not by an extra empty read; an empty entry is at its end on the
  // first read.
  result.Eof = offset == entry.size();
  return result;
}

}  // namespace testsupport
