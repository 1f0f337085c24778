#pragma once

// ICC profiles made with lcms2 at test time, and the byte builders that embed them where a
// writer would not (JPEG APP2 chunks in any order, number or size).

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

// Matrix-shaper RGB profiles of the wide gamuts photos are met in: ProPhoto's primaries with
// gamma 1.8 (D50), Adobe RGB's with gamma 2.2 (D65), Display P3's with the sRGB curve (D65).
Bytes ProPhotoLikeProfile();
Bytes AdobeRgbLikeProfile();
Bytes DisplayP3LikeProfile();
// lcms2's own sRGB profile.
Bytes SrgbProfile();
// A CMYK profile (its AToB0 a table sampled from a simple ink model whose paper is a warm
// white, so that its colours differ from the plain CMYK formula's).
Bytes CmykProfile();

// `pixels` (RGBA, or CMYK when `cmyk`; in place) converted from the profile to sRGB by lcms2,
// perceptual intent: the reference the viewer's colours are held against.
Bytes ToSrgb(std::span<const std::uint8_t> profile, const Bytes& pixels, bool cmyk = false,
             bool invertedCmyk = false);

// sRGB RGBA pixels converted into the RGB profile's colours by lcms2, relative colorimetric: what
// a camera or editor stores for them.
Bytes FromSrgb(std::span<const std::uint8_t> profile, const Bytes& pixels);

// An APP2 ICC chunk: its sequence number, the chunk count it states, and its bytes.
struct IccChunk {
  int Seq = 1;
  int Count = 1;
  Bytes Data;
};
// The profile cut into chunks of at most `chunkBytes`, numbered in order.
std::vector<IccChunk> IccChunks(std::span<const std::uint8_t> profile,
                                std::size_t chunkBytes = 65519);
// The JPEG with the chunks as APP2 segments, in the order given, right after its start marker.
Bytes WithIccChunks(std::span<const std::uint8_t> jpeg, const std::vector<IccChunk>& chunks);

}  // namespace testsupport
