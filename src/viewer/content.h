#pragma once

#include <cstdint>
#include <span>

#include "base/cancel.h"
#include "base/error.h"
#include "pluginhost/records.h"
#include "viewer/decoders/decoder.h"
#include "viewer/limits.h"
#include "viewer/picture.h"

// Turning one entry of a selection into an upright straight-alpha RGBA picture. The functions
// keep no state and run on the controller's load task. The pictures of Load, LoadForView and
// DecodeForView are for display and carry their levels (BuildLevels); Decode's carry none. Load
// and Decode give the pixels as stored; LoadForView and DecodeForView, which the window shows,
// give them in true colours: a picture with an embedded colour profile other than sRGB's is
// converted to sRGB (ConvertToSrgb) at the size it comes at, before its levels are built. For
// display, a picture whose decode failed after it made rows (cut short or damaged part way)
// comes with those rows, the rest transparent, together with "could not decode picture"; Decode
// gives the error alone.
namespace viewer {

inline constexpr base::Error kInvalidPictureIndex{"invalid picture index"};
inline constexpr base::Error kCouldNotReadPicture{"could not read complete picture"};
inline constexpr base::Error kInputTooLarge{"picture exceeds the 64 MiB input limit"};
inline constexpr base::Error kUnsupportedPicture{"unsupported or damaged picture"};
inline constexpr base::Error kTooManyPixels{"picture exceeds the 32 megapixel limit"};
inline constexpr base::Error kCouldNotDecode{"could not decode picture"};

// Validates the selection, fetches the entry through the reader (absent reader: invalid
// index) and decodes it at full resolution, its pixels as stored.
LoadResult Load(const base::CancelContext& ctx, std::int64_t index, const ContentReader& reader,
                const pluginhost::ViewerReference& ref);

// Probes, checks the size limits, decodes at full resolution and turns JPEG pictures upright.
LoadResult Decode(const base::CancelContext& ctx, std::span<const std::uint8_t> bytes);

// The size of an upright picture of `full` size fitted into `view`: the full size when a side
// of the view is below 1 or the picture fits; else the largest size of the picture's shape
// within the view, its sides rounded to the nearest pixel and at least 1.
PixelSize FittedSize(PixelSize full, PixelSize view);

// Load for a need: as Load, but the entry's content is taken from the need when it carries it
// (the reader is then not called), and the picture comes at FittedSize of the full upright
// picture and the need's view (DecodeForView), in true colours.
LoadResult LoadForView(const base::CancelContext& ctx, std::int64_t index,
                       const ContentReader& reader, const pluginhost::ViewerReference& ref,
                       const LoadNeed& need);

// LoadForView of content as it arrives: the header is probed as soon as it is in, and a JPEG of
// one scan or a PNG is decoded while the rest of its content still arrives, each piece as it
// comes; other pictures wait for the whole content. The entry is read to its end whatever the
// decode made of it, so the reads and the result are LoadForView's with a reader of the whole
// content (a failed read gives "could not read complete picture" in every case).
LoadResult LoadForView(const base::CancelContext& ctx, std::int64_t index,
                       const ContentStreamer& streamer, const pluginhost::ViewerReference& ref,
                       const LoadNeed& need);

// Decode for a view: the upright picture at FittedSize of its full upright size and `view`, in
// true colours. Where that is the full size, the result is Decode's converted so. Otherwise the
// codec decodes at the largest reduction it makes cheaply that still covers the size (a JPEG at
// 1/2, 1/4 or 1/8), and the decode is area-averaged to the size band by band as it comes, so the
// full picture is never held; the reduction carries the full upright size and keeps `content`. The
// same limits and cancellation checks as Decode's, and the context is also polled between bands and
// while the small result is turned upright.
LoadResult DecodeForView(const base::CancelContext& ctx, const pluginhost::SharedBytes& content,
                         PixelSize view);

// The error Decode gives for how a probe or a decode ended: none for Ok, the failure's text, or
// for a decode that its sink stopped the error that made the sink stop (the load's
// cancellation).
base::Error DecodeError(decoders::Status status, base::Error stoppedBy = {});

}  // namespace viewer
