#include "viewer/content.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <utility>

#include "viewer/animation.h"
#include "viewer/colour.h"
#include "viewer/decoders/decoder.h"
#include "viewer/levels.h"
#include "viewer/reference.h"
#include "viewer/upright.h"

namespace viewer {
namespace {

using decoders::Status;

LoadResult failed(base::Error err) {
  return LoadResult{nullptr, err};
}

// The single-side tests come first so that the product cannot overflow.
bool withinPixelLimit(const decoders::Info& info) {
  if (info.Width < 1 || info.Height < 1 || info.Width > kMaxPixels || info.Height > kMaxPixels) {
    return false;
  }
  return info.Width * info.Height <= kMaxPixels;
}

decoders::Status probe(std::span<const std::uint8_t> bytes, const decoders::Codec*& codec,
                       decoders::Info& info) {
  codec = decoders::FindCodec(bytes);
  if (!codec) return Status::Unsupported;
  if (Status st = codec->Probe(bytes, info); st != Status::Ok) return st;
  if (!withinPixelLimit(info)) return Status::TooManyPixels;
  return Status::Ok;
}

// How a probed picture is decoded for a view: the size of its full upright picture, the size to
// give, and the reduction the codec decodes at (the largest that still covers the size).
struct plan {
  PixelSize full;
  PixelSize size;
  int reduction = 1;
  // The codec gives the size itself: the full picture, or a reduction that happens to fit. A
  // reduction whose last column or row stands for fewer pixels than the others lies on another
  // grid than the size's, so it is averaged onto it like any other.
  bool exact = true;
};

plan planFor(const decoders::Codec& codec, const decoders::Info& info, PixelSize view) {
  plan p;
  const bool exchanged = info.Orientation >= 5 && info.Orientation <= 8;
  p.full = exchanged ? PixelSize{info.Height, info.Width} : PixelSize{info.Width, info.Height};
  p.size = FittedSize(p.full, view);
  const std::int64_t storedWidth = exchanged ? p.size.Height : p.size.Width;
  const std::int64_t storedHeight = exchanged ? p.size.Width : p.size.Height;
  p.reduction = decoders::CoveringReduction(codec, info, storedWidth, storedHeight);
  p.exact = info.Width % p.reduction == 0 && info.Height % p.reduction == 0 &&
            info.Width / p.reduction == storedWidth && info.Height / p.reduction == storedHeight;
  return p;
}

// What a decode is for: the view it fits the picture into (none: the full picture), whether
// the picture is for display, which draws it smaller than 1:1 from its levels, and whether it
// is shown in true colours: converted from its embedded profile to sRGB.
struct target {
  PixelSize view;
  bool levels = false;
  bool colour = false;
};

// A decode's outcome: the upright picture, or the status that ended it and the error of the
// sink that stopped it, if one did. A decode that failed part way (Damaged) may also hold the
// rows it made, the rest transparent.
struct decoded {
  Status status = Status::Ok;
  base::Error stoppedBy;
  std::unique_ptr<Picture> picture;
};

// Runs a decode (`run`, into the sink it is given at the plan's reduction) for the plan: the
// probe tells the orientation from the header alone, so a picture that must be turned is turned
// band by band as it is decoded, with the pixels orientJPEG would give the whole decoded picture;
// one that need not be is decoded straight into its picture. A smaller size is reduced from the
// decode as it comes. With `colour`, CMYK samples are converted by the picture's profile.
decoded decodeFor(const base::CancelContext& ctx, const decoders::Info& info, const plan& p,
                  bool colour, const std::function<Status(decoders::RowSink&)>& run) {
  decoded d;
  if (p.exact) {
    UprightSink sink(ctx, info, p.reduction, colour);
    d.status = run(sink);
    d.stoppedBy = sink.Err();
    if (d.status == Status::Ok) d.picture = sink.Take();
    if (d.status == Status::Damaged) d.picture = sink.TakePart();
    return d;
  }
  ReducingSink sink(ctx, info, p.reduction, p.size, colour);
  d.status = run(sink);
  if (d.status == Status::Ok) {
    d.picture = sink.Finish();
    // Cancelled while it turned the result, or a row never came.
    if (!d.picture) d.status = Status::Stopped;
  } else if (d.status == Status::Damaged) {
    d.picture = sink.FinishPart();
  }
  d.stoppedBy = sink.Err();
  return d;
}

// The picture of a successful decode for the plan of `bytes`, or the decode's error; the content
// is kept by a reduction. A picture for display that is damaged part way comes with the rows
// decoded above the damage and with the error as well, so the user sees both. A picture in true
// colours is converted at the size it is shown at, before its levels are built from it.
LoadResult finish(const base::CancelContext& ctx, decoded d, const plan& p,
                  const decoders::Info& info, std::span<const std::uint8_t> bytes,
                  const pluginhost::SharedBytes& content, const target& t) {
  const bool inPart = d.status == Status::Damaged && d.picture && t.levels;
  if (d.status != Status::Ok && !inPart) return failed(DecodeError(d.status, d.stoppedBy));
  if (base::Error err = ctx.Err()) return failed(err);
  // Made once: the animation's later frames go through the same transform.
  const std::shared_ptr<const ColourTransform> colour = t.colour ? DisplayTransform(info) : nullptr;
  if (colour) {
    if (base::Error err = ConvertToSrgb(ctx, *colour, *d.picture)) return failed(err);
  }
  d.picture->FullWidth = p.full.Width;
  d.picture->FullHeight = p.full.Height;
  d.picture->ContentBytes = static_cast<std::int64_t>(bytes.size());
  if (d.picture->Reduced()) d.picture->Source = content;
  // The frames after an animation's first are composed from its content as it plays.
  if (d.status == Status::Ok && content && info.Animated && info.Frames > 1) {
    d.picture->Animated = true;
    d.picture->Source = content;
    d.picture->FrameColour = colour;
  }
  // Built while the picture is still this thread's alone, before anything shares it.
  if (t.levels) d.picture->Levels = BuildLevels(*d.picture);
  return LoadResult{std::move(d.picture), DecodeError(d.status)};
}

LoadResult decode(const base::CancelContext& ctx, std::span<const std::uint8_t> bytes,
                  const pluginhost::SharedBytes& content, const target& t) {
  const decoders::Codec* codec = nullptr;
  decoders::Info info;
  if (Status st = probe(bytes, codec, info); st != Status::Ok) return failed(DecodeError(st));
  if (base::Error err = ctx.Err()) return failed(err);
  const plan p = planFor(*codec, info, t.view);
  decoded d = decodeFor(ctx, info, p, t.colour, [&](decoders::RowSink& sink) {
    return decoders::DecodeRows(*codec, bytes, p.reduction, sink);
  });
  return finish(ctx, std::move(d), p, info, bytes, content, t);
}

LoadResult guardedDecode(const base::CancelContext& ctx, std::span<const std::uint8_t> bytes,
                         const pluginhost::SharedBytes& content, const target& t) {
  try {
    return decode(ctx, bytes, content, t);
  } catch (const std::bad_alloc&) {
    // A picture within the limits that still does not fit into memory.
    return failed(DecodeError(Status::OutOfMemory));
  }
}

// The bytes of a stream as they arrive, from its first byte on, for a decode to take while the
// rest still comes. A read that fails ends the bytes; the stream tells why. Nothing is thrown
// into the decoder's library: memory for a piece that cannot be had breaks the stream.
class arrivingBytes : public decoders::ByteSource {
 public:
  explicit arrivingBytes(ContentStream& stream) : stream_(stream) {}

  std::span<const std::uint8_t> Next() override {
    if (broken_) return {};
    try {
      while (taken_ >= stream_.Received().size()) {
        if (!stream_.More()) return {};
      }
    } catch (const std::bad_alloc&) {
      broken_ = true;
      return {};
    }
    const std::span<const std::uint8_t> piece = stream_.Received().subspan(taken_);
    taken_ += piece.size();
    return piece;
  }

  // Whether a piece was lost on the way, so the content can never be complete.
  bool broken() const { return broken_; }

 private:
  ContentStream& stream_;
  std::size_t taken_ = 0;
  bool broken_ = false;
};

// Reads the rest of the stream: false when the read failed.
bool readToEnd(ContentStream& stream) {
  while (!stream.Complete()) {
    if (!stream.More()) return static_cast<bool>(stream.Complete());
  }
  return true;
}

// Load's road for content as it arrives: the header is probed as soon as it is in, and a codec
// that takes its bytes as they arrive decodes while the rest still comes; any other waits for the
// whole content. Whatever the decode made of the bytes, the entry is read to its end before the
// result counts, so the reads and the result are those of reading first and decoding after: a
// read that fails gives "could not read complete picture" in every case, then the input limit,
// then the decode's own result.
LoadResult loadArriving(const base::CancelContext& ctx, ContentStream& stream, const target& t) {
  arrivingBytes bytes(stream);
  auto complete = [&]() -> base::Result<pluginhost::SharedBytes> {
    if (bytes.broken() || !readToEnd(stream)) return kCouldNotReadPicture;
    pluginhost::SharedBytes content = stream.Complete();
    if (static_cast<std::int64_t>(content->size()) > kMaxEntryBytes) return kInputTooLarge;
    return content;
  };
  const decoders::Codec* codec = nullptr;
  decoders::Info info;
  Status probed = probe(stream.Received(), codec, info);
  // A header cut off by the end of what arrived so far reads as no header.
  while (probed == Status::Unsupported && !stream.Complete() && stream.More())
    probed = probe(stream.Received(), codec, info);
  if (probed != Status::Ok || !codec->DecodeArriving || ctx.Cancelled()) {
    base::Result<pluginhost::SharedBytes> content = complete();
    if (!content.ok()) return failed(content.error());
    return guardedDecode(ctx, *content.value(), content.value(), t);
  }

  const plan p = planFor(*codec, info, t.view);
  decoded d;
  try {
    d = decodeFor(ctx, info, p, t.colour, [&](decoders::RowSink& sink) {
      return decoders::DecodeStream(*codec, bytes, p.reduction, sink);
    });
  } catch (const std::bad_alloc&) {
    d = decoded{Status::OutOfMemory, {}, nullptr};
  }
  base::Result<pluginhost::SharedBytes> content = complete();
  if (!content.ok()) return failed(content.error());
  // The picture cannot be decoded as it arrives after all: it is decoded whole, now it is in.
  if (d.status == Status::Unsupported) {
    return guardedDecode(ctx, *content.value(), content.value(), t);
  }
  // The header was probed as soon as it was in, perhaps before a PNG's profile arrived: the
  // colours go by the whole content's. (A JPEG's header, which libjpeg reads to its first scan,
  // holds every ICC chunk.)
  if (t.colour) {
    decoders::Info whole;
    if (codec->Probe(*content.value(), whole) == Status::Ok) {
      info.ColourProfile = std::move(whole.ColourProfile);
    }
  }
  return finish(ctx, std::move(d), p, info, *content.value(), content.value(), t);
}

// Load for a need and a target: the need's content when it carries it, else the reader's.
LoadResult loadFor(const base::CancelContext& ctx, std::int64_t index, const ContentReader& reader,
                   const pluginhost::ViewerReference& ref, const LoadNeed& need, const target& t) {
  if (base::Error err = ValidateReference(ref)) return failed(err);
  if (index < 0 || index >= static_cast<std::int64_t>(ref.Names.size()) || !reader) {
    return failed(kInvalidPictureIndex);
  }
  pluginhost::SharedBytes content = need.Content;
  if (!content) {
    base::Result<pluginhost::SharedBytes> bytes = reader(ctx, index);
    if (!bytes.ok() || !bytes.value()) return failed(kCouldNotReadPicture);
    content = std::move(bytes).value();
  }
  if (static_cast<std::int64_t>(content->size()) > kMaxEntryBytes) return failed(kInputTooLarge);
  return guardedDecode(ctx, *content, content, t);
}

}  // namespace

LoadResult Load(const base::CancelContext& ctx, std::int64_t index, const ContentReader& reader,
                const pluginhost::ViewerReference& ref) {
  return loadFor(ctx, index, reader, ref, LoadNeed{}, target{{}, true, false});
}

LoadResult Decode(const base::CancelContext& ctx, std::span<const std::uint8_t> bytes) {
  return guardedDecode(ctx, bytes, nullptr, target{});
}

PixelSize FittedSize(PixelSize full, PixelSize view) {
  if (view.Width < 1 || view.Height < 1) return full;
  // No picture is larger than the limit, so a larger view only keeps the products below from
  // overflowing.
  view = {std::min(view.Width, kMaxPixels), std::min(view.Height, kMaxPixels)};
  if (full.Width <= view.Width && full.Height <= view.Height) return full;
  // The side that meets the view's edge first is the view's; the other keeps the shape.
  auto scaled = [](std::int64_t side, std::int64_t to, std::int64_t from) {
    return std::clamp<std::int64_t>((side * to + from / 2) / from, 1, side);
  };
  if (full.Width * view.Height >= full.Height * view.Width) {
    return {view.Width, scaled(full.Height, view.Width, full.Width)};
  }
  return {scaled(full.Width, view.Height, full.Height), view.Height};
}

LoadResult LoadForView(const base::CancelContext& ctx, std::int64_t index,
                       const ContentReader& reader, const pluginhost::ViewerReference& ref,
                       const LoadNeed& need) {
  return loadFor(ctx, index, reader, ref, need, target{need.View, true, true});
}

LoadResult LoadForView(const base::CancelContext& ctx, std::int64_t index,
                       const ContentStreamer& streamer, const pluginhost::ViewerReference& ref,
                       const LoadNeed& need) {
  if (base::Error err = ValidateReference(ref)) return failed(err);
  if (index < 0 || index >= static_cast<std::int64_t>(ref.Names.size()) || !streamer) {
    return failed(kInvalidPictureIndex);
  }
  if (need.Content) {
    if (static_cast<std::int64_t>(need.Content->size()) > kMaxEntryBytes) {
      return failed(kInputTooLarge);
    }
    return guardedDecode(ctx, *need.Content, need.Content, target{need.View, true, true});
  }
  base::Result<std::unique_ptr<ContentStream>> stream = streamer(ctx, index);
  if (!stream.ok() || !stream.value()) return failed(kCouldNotReadPicture);
  try {
    return loadArriving(ctx, *stream.value(), target{need.View, true, true});
  } catch (const std::bad_alloc&) {
    // The content's memory could not be had while it arrived.
    return failed(kCouldNotReadPicture);
  }
}

LoadResult DecodeForView(const base::CancelContext& ctx, const pluginhost::SharedBytes& content,
                         PixelSize view) {
  if (!content) return failed(kUnsupportedPicture);
  return guardedDecode(ctx, *content, content, target{view, true, true});
}

base::Error DecodeError(Status status, base::Error stoppedBy) {
  switch (status) {
    case Status::Ok:
      return {};
    case Status::Unsupported:
      return kUnsupportedPicture;
    case Status::TooManyPixels:
      return kTooManyPixels;
    case Status::Damaged:
    case Status::OutOfMemory:
      return kCouldNotDecode;
    case Status::Stopped:
      // Only a sink that says why stops a decode; any other stop is a decode that failed.
      if (stoppedBy) return stoppedBy;
      return kCouldNotDecode;
  }
  return kCouldNotDecode;
}

}  // namespace viewer
