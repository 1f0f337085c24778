#pragma once

#include <cstdint>
#include <functional>

#include "base/bytes.h"
#include "base/cancel.h"
#include "base/error.h"
#include "picture/decode.h"
#include "picture/picture.h"
#include "pluginhost/content.h"
#include "pluginhost/records.h"

// Loading one entry of a selection: the selection checked, the entry's content fetched from the
// host (whole, or as it arrives), and the picture made of it by the picture pipeline. The
// functions keep no state and run on the controller's load task. Load gives the pixels as
// stored; LoadForView, which the window shows, gives them in true colours at the size the view
// needs (picture::Target::ForView), with their details (Picture::Facts).
namespace viewer {

// The pictures the viewing layer hands around, from the picture pipeline.
using picture::Picture;
using picture::PicturePtr;
using picture::PixelSize;

inline constexpr base::Error kInvalidPictureIndex{"invalid picture index"};
inline constexpr base::Error kCouldNotReadPicture{"could not read complete picture"};
inline constexpr base::Error kInputTooLarge{"picture exceeds the 64 MiB input limit"};

// What a loader gives back: a picture, an error, or (rarely) neither; or both, for a picture
// damaged part way, whose rows above the damage are shown beside the error.
using LoadResult = picture::Decoded;

// What a load is for. View is the size of the largest view the picture may be shown in, in
// device pixels: the picture comes as the full upright picture fitted into it (never larger than
// the full picture), or at full resolution when a side is below 1. Content, when given, is the
// entry's content as a picture loaded before kept it (Picture::Source): it is decoded again
// instead of read. Probed, when given, is told the picture's full upright size as soon as its
// header is probed (picture::Target::Probed), on the thread that loads. Shown, when given, tells
// the view the picture is shown in now, once the picture is made: a picture larger than its fit
// there comes with that fit (picture::Target::Shown).
struct LoadNeed {
  PixelSize View;
  base::SharedBytes Content;
  std::function<void(PixelSize)> Probed = {};
  std::function<PixelSize()> Shown = {};
};

// Loads one picture of a selection for a need. Called on the controller's load task, never with
// the controller's mutex held; gives up early with an error once its context is cancelled.
using Loader =
    std::function<LoadResult(const base::CancelContext&, const pluginhost::ViewerReference&,
                             std::int64_t index, const LoadNeed& need)>;

// Validates the selection, fetches the entry through the reader (absent reader: invalid
// index) and decodes it at full resolution, its pixels as stored.
LoadResult Load(const base::CancelContext& ctx, std::int64_t index,
                const pluginhost::ContentReader& reader, const pluginhost::ViewerReference& ref);

// Load for a need, of content as it arrives: the entry's content is taken from the need when it
// carries it (the streamer is then not called), and the picture comes at FittedSize of the full
// upright picture and the need's view, in true colours. The header is probed as soon as it is in,
// and a JPEG of one scan or a PNG is decoded while the rest of its content still arrives, each
// piece as it comes, the rest being received meanwhile on a thread of the load's own; other
// pictures wait for the whole content. The entry is read to its end whatever the decode made of it,
// so the reads and the result are those of reading the whole content first (a failed read gives
// "could not read complete picture" in every case), and the content is held to Load's limits either
// way.
LoadResult LoadForView(const base::CancelContext& ctx, std::int64_t index,
                       const pluginhost::ContentStreamer& streamer,
                       const pluginhost::ViewerReference& ref, const LoadNeed& need);

// The loader of one open action: each load streams its entry through `streamer`, decoding it
// for the need as it arrives (or takes the content its need carries).
Loader StreamingLoader(pluginhost::ContentStreamer streamer);

}  // namespace viewer
