/*
 * Holds a selection to the viewer's limits by comparing its fields alone; the first broken rule
 * ends the check.
 */
#include "viewer/reference.h"

namespace viewer {

base::Error ValidateReference(const pluginhost::ViewerReference& ref) {
  // Must stay first: the next line dereferences Content.
  if (!ref.URL.empty() || !ref.Token.empty() || !ref.Content) return kInvalidViewerReference;
  const pluginhost::ContentHandle& h = *ref.Content;
  const auto names = static_cast<std::int64_t>(ref.Names.size());
  if (h.SchemaVersion != pluginhost::kSchemaVersion) return kInvalidViewerReference;
  if (h.EntryCount != names) return kInvalidViewerReference;
  if (h.EntryCount < 1 || h.EntryCount > kMaxEntries) return kInvalidViewerReference;
  if (h.MaxChunkBytes < 1 || h.MaxChunkBytes > kMaxChunkBytes) return kInvalidViewerReference;
  if (h.MaxTotalBytes < 1 || h.MaxTotalBytes > pluginhost::kMaxEntryBytes)
    return kInvalidViewerReference;
  if (h.MaxReadRequests < 1 || h.MaxReadRequests > kMaxEntryReads) return kInvalidViewerReference;
  // A session's budget must cover at least one entry at its own limit, which the check above has
  // already bounded.
  if (h.MaxSessionTotalBytes < h.MaxTotalBytes || h.MaxSessionTotalBytes > kMaxSessionBytes) {
    return kInvalidViewerReference;
  }
  if (h.MaxSessionReadRequests < h.MaxReadRequests || h.MaxSessionReadRequests > kMaxSessionReads) {
    return kInvalidViewerReference;
  }
  if (h.Token.size() != kTokenLength) return kInvalidViewerReference;
  // Only lowercase hex passes: an 'A' gives the token error, a wrong length the reference error.
  for (char c : h.Token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return kInvalidViewerToken;
  }
  std::size_t total = 0;
  for (const std::string& name : ref.Names) {
    total += name.size();
    // Names that each fit can still fail together: 33 of 4000 bytes make 132000, over 131072.
    if (name.size() > kMaxNameBytes || total > kMaxNamesBytes) return kNamesTooLarge;
  }
  return {};
}

}  // namespace viewer
