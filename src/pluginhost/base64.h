#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pluginhost/records.h"

// Standard base64 (RFC 4648 alphabet, "=" padding) for the byte sequences of the protocol.
// Stateless; any thread.
namespace pluginhost {

inline constexpr base::Error kBadBase64{"malformed base64 text"};

// Appends the base64 text of bytes to out.
void AppendBase64(std::string& out, std::span<const std::uint8_t> bytes);

// Replaces out with the bytes of text. Carriage returns and line feeds anywhere in the text
// are ignored; any other character outside the alphabet, missing padding, padding anywhere
// but at the end or text after it fail, and then out holds nothing useful. Bits left over in
// the last character before the padding are ignored.
base::Error DecodeBase64(std::string_view text, Bytes& out);

// Appends the bytes of text to out by the same rules, decoding in place behind the bytes that
// out already holds. On failure out is cut back to the size it had.
base::Error AppendDecodedBase64(std::string_view text, Bytes& out);

}  // namespace pluginhost
