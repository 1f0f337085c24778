#pragma once

#include <cstdint>
#include <span>

#include "base/cancel.h"
#include "base/error.h"
#include "pluginhost/records.h"
#include "viewer/decoders/decoder.h"
#include "viewer/limits.h"
#include "viewer/picture.h"

// Turning one entry of a selection into an upright straight-alpha RGBA picture. Both
// functions keep no state and run on the controller's load task.
namespace viewer {

inline constexpr base::Error kInvalidPictureIndex{"invalid picture index"};
inline constexpr base::Error kCouldNotReadPicture{"could not read complete picture"};
inline constexpr base::Error kInputTooLarge{"picture exceeds the 64 MiB input limit"};
inline constexpr base::Error kUnsupportedPicture{"unsupported or damaged picture"};
inline constexpr base::Error kTooManyPixels{"picture exceeds the 32 megapixel limit"};
inline constexpr base::Error kCouldNotDecode{"could not decode picture"};

// Validates the selection, fetches the entry through the reader (absent reader: invalid
// index) and decodes it.
LoadResult Load(const base::CancelContext& ctx, std::int64_t index, const ContentReader& reader,
                const pluginhost::ViewerReference& ref);

// Probes, checks the size limits, decodes and turns JPEG pictures upright.
LoadResult Decode(const base::CancelContext& ctx, std::span<const std::uint8_t> bytes);

// The error Decode gives for how a probe or a decode ended: none for Ok, the failure's text, or
// for a decode that its sink stopped the error that made the sink stop (the load's
// cancellation).
base::Error DecodeError(decoders::Status status, base::Error stoppedBy = {});

}  // namespace viewer
