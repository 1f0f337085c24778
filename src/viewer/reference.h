#pragma once

#include "base/error.h"
#include "pluginhost/content.h"
#include "pluginhost/records.h"

namespace viewer {

inline constexpr base::Error kInvalidViewerReference{"invalid viewer reference"};
inline constexpr base::Error kInvalidViewerToken{"invalid viewer token"};
inline constexpr base::Error kNamesTooLarge{"viewer selection names too large"};

// Limits of a selection that this viewer serves.
inline constexpr std::int64_t kMaxEntries = 4096;
inline constexpr std::int64_t kMaxChunkBytes = 65536;
inline constexpr std::int64_t kMaxEntryReads = 1024;
inline constexpr std::int64_t kMaxSessionBytes = 4294967296;
inline constexpr std::int64_t kMaxSessionReads = 65536;
inline constexpr std::size_t kTokenLength = 64;
inline constexpr std::size_t kMaxNameBytes = 4096;
inline constexpr std::size_t kMaxNamesBytes = 131072;

// None when the selection passes every rule, else the first rule's error. No state; any
// thread.
base::Error ValidateReference(const pluginhost::ViewerReference& ref);

}  // namespace viewer
