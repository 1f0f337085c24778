#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "picture/picture.h"

// Pictures written out for other programs: a PNG of the pixels, and the MIME type of an entry's
// bytes. Keep no state; any thread.
namespace picture {

inline constexpr base::Error kCouldNotEncode{"could not encode picture"};

// The picture as an 8-bit RGBA PNG (straight alpha, as pictures are), compressed fast: it is
// made for a clipboard, where it lives briefly, not for keeping.
base::Result<base::Bytes> EncodePng(const Picture& picture);

// The MIME type of the picture whose bytes begin so ("image/jpeg", "image/avif", …); empty
// when no codec knows the signature.
std::string_view MimeTypeOf(std::span<const std::uint8_t> bytes);

}  // namespace picture
