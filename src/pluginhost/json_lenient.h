#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>

// Parsing protocol lines as leniently as the host's own JSON reader (Go's encoding/json) reads
// them. Never throws on malformed text; any thread.
namespace pluginhost {

// Parses text, which must be one JSON value, with the calling thread's parser; root lives
// until that thread's next parse. Text that simdjson refuses only for what NormaliseJSON
// rewrites is parsed in its rewritten form.
bool ParseJSON(std::string_view text, simdjson::dom::element& root);

// The same for text followed by at least kReadablePadding bytes that may be read (json.h):
// it is parsed where it stands instead of being copied into the parser's own buffer first.
// The bytes behind it are never taken for part of it.
bool ParsePaddedJSON(std::string_view text, simdjson::dom::element& root);

// simdjson refuses three things that the host's JSON accepts: bytes that are not valid UTF-8
// inside strings (read as U+FFFD), "\u" escapes of unpaired surrogates (also read as U+FFFD),
// and numbers too large for a double or a 64-bit integer (valid JSON; they only matter as
// values of skipped members, since every member of ours wants an int64). Writes into out the
// text that simdjson accepts with the same meaning for our records: each invalid byte becomes
// U+FFFD (Go's rule: one replacement per byte that is not part of a valid sequence), each
// unpaired surrogate escape becomes \ufffd, and each well-formed number that is not an int64
// becomes "0.0" padded with blanks (still a non-integer, so it still fails an integer member).
// No structural character is added, removed or moved between tokens, so a text that was
// malformed stays malformed. Returns whether anything changed.
bool NormaliseJSON(std::string_view in, std::string& out);

}  // namespace pluginhost
