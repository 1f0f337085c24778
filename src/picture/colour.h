#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/cancel.h"
#include "base/error.h"
#include "picture/decoders/decoder.h"
#include "picture/picture.h"

// Pictures tagged with an embedded ICC profile, turned into sRGB with lcms2 for display. The
// transform of each profile is made once per process and shared; everything here may be called
// from any thread (the load task, and the pool that decodes again for a zoomed view). lcms2
// never prints: its error handler swallows every message.
namespace picture {

// What the pixels to convert hold: RGBA (alpha kept), or CMYK as 4 samples, inverted as Adobe's
// writers store them (255 for no ink) or plain.
enum class ColourInput : std::uint8_t { Rgba, Cmyk, InvertedCmyk };

// One profile's transform to sRGB: for the matrix-shaper RGB profiles of cameras and screens,
// tables of its curves and the matrix between its primaries and sRGB's (MatrixShaper), a few
// times faster than lcms2's own 8-bit path; for any other profile, lcms2's transform. Immutable
// once made; Apply may run on several threads at once.
class ColourTransform {
 public:
  struct MatrixShaper;

  // Owns the lcms2 transform `handle`, or the tables when given (the handle is then nullptr).
  ColourTransform(void* handle, ColourInput input, std::unique_ptr<MatrixShaper> shaper = nullptr);
  ~ColourTransform();
  ColourTransform(const ColourTransform&) = delete;
  ColourTransform& operator=(const ColourTransform&) = delete;

  // Converts `count` pixels in place, 4 bytes each, to straight-alpha sRGB RGBA: alpha is kept,
  // and CMYK pixels come out opaque.
  void Apply(std::uint8_t* pixels, std::size_t count) const;

 private:
  void* handle_;
  ColourInput input_;
  std::unique_ptr<MatrixShaper> shaper_;
};

// The transform of pixels of `input` described by `profile` to sRGB; nullptr when there is
// nothing to convert (the profile is sRGB's, or so near it that no channel would move by more
// than 2) or nothing it can be converted by (lcms2 refuses the profile, its colour space is not
// the pixels', it is no device profile, or it carries floating-point tables, whose size lcms2
// does not bound). Made once per profile and kept, with the answer "none", for later pictures.
std::shared_ptr<const ColourTransform> TransformToSrgb(std::span<const std::uint8_t> profile,
                                                       ColourInput input);

// The transform that shows the RGB pixels of a picture probed as `info` in sRGB: by its embedded
// profile, else by its code points (Info::Colours); nullptr for untagged, sRGB, HDR and CMYK
// pictures (the decoder converted the last two).
std::shared_ptr<const ColourTransform> DisplayTransform(const decoders::Info& info);

// Turns a decoded picture into sRGB in place by its DisplayTransform. Polls the context between
// bands of rows and gives its cancellation error.
base::Error ConvertToSrgb(const base::CancelContext& ctx, const ColourTransform& transform,
                          Picture& picture);

// The conversion of CMYK samples that a row sink offers a JPEG decode, by the picture's profile;
// without a profile, or with one that cannot convert them, the decoder's formula stays. Used by
// one decode on its thread; borrows the profile bytes.
class CmykConversion {
 public:
  explicit CmykConversion(std::span<const std::uint8_t> profile = {}) : profile_(profile) {}

  // RowSink::ConvertCmyk.
  bool operator()(std::uint8_t* pixels, std::size_t count, bool inverted);

 private:
  std::span<const std::uint8_t> profile_;
  bool looked_ = false;
  std::shared_ptr<const ColourTransform> transform_;
};

}  // namespace picture
