#pragma once

// What a careful desktop host sends, for tests and benchmarks that play the host: its
// content handles and lines, the plug-in's answers as they must appear on the wire, and the
// serving of entries' content chunk by chunk.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pluginhost/records.h"

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kToken =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A content handle that passes validation, with kToken, `entries` entries, chunks of at most
// `maxChunkBytes` and the budgets a desktop host grants by default.
pluginhost::ContentHandle Handle(std::int64_t entries = 1, std::int64_t maxChunkBytes = 65536);
// A selection of these names whose content the handle serves.
pluginhost::ViewerReference Selection(std::vector<std::string> names,
                                      const pluginhost::ContentHandle& handle);

// The envelope of the open action `id`, as the plug-in receives it.
pluginhost::Message OpenEnvelope(const std::string& id);

// The host's lines, without their line feed. The handshake is also the plug-in's echo of it;
// like every line the plug-in must write, it is written out in full, so that a fault of the
// encoder cannot hide behind the same fault here.
std::string HandshakeLine();
std::string ShutdownLine();
std::string OpenLine(const std::string& id, const pluginhost::ViewerReference& selection);
std::string OpenLine(const std::string& id, const std::vector<std::string>& names,
                     const pluginhost::ContentHandle& handle);
// The reply `id` to a content read, carrying `result`.
std::string ContentReplyLine(const std::string& id, const pluginhost::ContentReadResult& result);

// The plug-in's answer to the open action `id`, as it must appear on the wire: a success when
// `summary` is empty, the viewer's failure with that summary otherwise.
std::string AnswerLine(const std::string& id, std::string_view summary = {});

// Entries' contents served from their start, one chunk per read, as a careful host serves
// them. Owned by the thread that plays the host.
class EntryServer {
 public:
  explicit EntryServer(std::vector<Bytes> entries = {});

  // The next chunk of entry `index`, at most `maxBytes` long, with `token`; "eof" once the
  // entry is served to its end. An index outside the entries gets no bytes and no "eof".
  pluginhost::ContentReadResult Next(std::string token, std::int64_t index, std::int64_t maxBytes);

 private:
  std::vector<Bytes> entries_;
  std::vector<std::size_t> offsets_;
};

}  // namespace testsupport
