#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/bytes.h"
#include "base/cancel.h"
#include "base/error.h"
#include "picture/decoders/decoder.h"
#include "picture/limits.h"
#include "picture/picture.h"

// Turning a picture's bytes into an upright straight-alpha RGBA picture: probe, plan, decode,
// finish, on one road whatever the picture is for. The functions keep no state and run on the
// thread that calls them (the controller's load task, the window's reduction pool). A picture
// for display carries its levels (BuildLevels) and, when it was decoded part way only (cut
// short or damaged), comes with the rows above the damage, the rest transparent, together with
// "could not decode picture"; a decode not for display gives the error alone.
namespace picture {

inline constexpr base::Error kUnsupportedPicture{"unsupported or damaged picture"};
inline constexpr base::Error kTooManyPixels{"picture exceeds the 32 megapixel limit"};
inline constexpr base::Error kCouldNotDecode{"could not decode picture"};

// A decode's outcome: a picture, an error, or (rarely) neither; or both, for a picture damaged
// part way, whose rows above the damage are shown beside the error.
struct Decoded {
  PicturePtr Image;
  base::Error Err;
};

// What a decode is for.
struct Target {
  // The size of the view the upright picture is fitted into (FittedSize): its full size when a
  // side is below 1, else the view's size for a picture drawn at an exact size, or smaller. A
  // picture that comes smaller than its full size carries the full upright size and keeps the
  // content it was decoded from.
  PixelSize View;
  // For display: the picture carries its levels, and a picture decoded part way comes with its
  // rows.
  bool Display = false;
  // In true colours: a picture with an embedded colour profile other than sRGB's (or colour code
  // points) is converted to sRGB at the size it comes at, before its levels are built.
  bool TrueColour = false;
  // Told the full upright size as soon as the header is probed within the limits, before the
  // pixels are decoded, on the decoding thread (perhaps more than once, with the same size): a
  // window can take its shape from the picture while it still decodes.
  std::function<void(PixelSize)> Probed = {};
  // For display: the view the picture is shown in now, when View is the largest it may be
  // shown in. Asked once the picture is made; a picture larger than its fit in it comes with
  // that fit as well (Picture::Fitted).
  std::function<PixelSize()> Shown = {};
  // With its details (Picture::Facts): the metadata read from the content once the pixels are
  // decoded, for a picture the user may ask about.
  bool Describe = false;

  // The full picture, its pixels as stored, nothing more: the plain decode.
  static Target Stored() { return {}; }
  // The full picture for display, its pixels as stored.
  static Target StoredForDisplay() { return {{}, true, false}; }
  // The picture as the window shows it in a view of this size.
  static Target ForView(PixelSize view) { return {view, true, true}; }
};

// Content that arrives piece by piece, for a decode that starts on it before it is all in.
// Used by the one thread that decodes; never throws.
class ArrivingContent {
 public:
  virtual ~ArrivingContent() = default;
  // The bytes received so far, in order. Valid until the next More.
  virtual std::span<const std::uint8_t> Received() const = 0;
  // Whether every byte has arrived.
  virtual bool Done() const = 0;
  // Receives the next piece: false when none came (all had arrived, or the content broke off).
  virtual bool More() = 0;
  // Receives the rest: the whole content, or why it cannot be had (the content's own error).
  virtual base::Result<base::SharedBytes> Rest() = 0;
};

// The one road: probes, checks the size limits, plans the decode for the target and decodes,
// the picture turned upright (by its EXIF orientation or the format's own) band by band as it
// comes, reduced to the planned size as it comes where that is smaller (the codec decoding at
// the largest reduction it makes cheaply that still covers it, a JPEG at 1/2, 1/4 or 1/8), so
// the full picture is never held; then converted to sRGB and given its levels as the target
// asks. The context is polled between bands. A reduction and an animation keep `content`.
Decoded Decode(const base::CancelContext& ctx, const base::SharedBytes& content,
               const Target& target);

// The same road for content as it arrives: the header is probed as soon as it is in, and a
// codec that takes its bytes as they arrive (a JPEG of one scan, a PNG) decodes while the rest
// still comes; any other, and any content already whole when its header is read, is decoded as
// whole content. Whatever the decode made of the bytes,
// the rest is received before the result counts: content that cannot be had gives its own
// error in every case.
Decoded Decode(const base::CancelContext& ctx, ArrivingContent& content, const Target& target);

// Probes, checks the size limits, decodes at full resolution and turns the picture upright; its
// pixels as stored, no levels, nothing kept.
Decoded Decode(const base::CancelContext& ctx, std::span<const std::uint8_t> bytes);

// Decode for a view (Target::ForView).
Decoded DecodeForView(const base::CancelContext& ctx, const base::SharedBytes& content,
                      PixelSize view);

// The size of an upright picture of `full` size fitted into `view`: the full size when a side
// of the view is below 1 or the picture fits; else the largest size of the picture's shape
// within the view, its sides rounded to the nearest pixel and at least 1.
PixelSize FittedSize(PixelSize full, PixelSize view);

// The error Decode gives for how a probe or a decode ended: none for Ok, the failure's text, or
// for a decode that its sink stopped the error that made the sink stop (the load's
// cancellation).
base::Error DecodeError(decoders::Status status, base::Error stoppedBy = {});

}  // namespace picture
