#include "viewer/content.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "viewer/decoders/decoder.h"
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

// The probe tells the orientation from the header alone, so a picture that must be turned is
// turned band by band as it is decoded, with the pixels orientJPEG would give the whole decoded
// picture; one that need not be is decoded straight into its picture. A view smaller than the
// picture takes the cheapest decode that covers it, reduced further as it comes.
LoadResult decode(const base::CancelContext& ctx, std::span<const std::uint8_t> bytes,
                  const pluginhost::SharedBytes& content, PixelSize view) {
  const decoders::Codec* codec = nullptr;
  decoders::Info info;
  if (Status st = probe(bytes, codec, info); st != Status::Ok) return failed(DecodeError(st));
  if (base::Error err = ctx.Err()) return failed(err);
  const bool exchanged = info.Orientation >= 5 && info.Orientation <= 8;
  const PixelSize full =
      exchanged ? PixelSize{info.Height, info.Width} : PixelSize{info.Width, info.Height};
  const PixelSize size = FittedSize(full, view);
  const std::int64_t storedWidth = exchanged ? size.Height : size.Width;
  const std::int64_t storedHeight = exchanged ? size.Width : size.Height;
  const int reduction = decoders::CoveringReduction(*codec, info, storedWidth, storedHeight);

  // The codec gives the size itself: the full picture, or a reduction that happens to fit. A
  // reduction whose last column or row stands for fewer pixels than the others lies on another
  // grid than the size's, so it is averaged onto it like any other.
  const bool exact = info.Width % reduction == 0 && info.Height % reduction == 0 &&
                     info.Width / reduction == storedWidth &&
                     info.Height / reduction == storedHeight;
  std::unique_ptr<Picture> picture;
  if (exact) {
    UprightSink sink(ctx, info, reduction);
    if (Status st = decoders::DecodeRows(*codec, bytes, reduction, sink); st != Status::Ok) {
      return failed(DecodeError(st, sink.Err()));
    }
    picture = sink.Take();
  } else {
    ReducingSink sink(ctx, info, reduction, size);
    if (Status st = decoders::DecodeRows(*codec, bytes, reduction, sink); st != Status::Ok) {
      return failed(DecodeError(st, sink.Err()));
    }
    picture = sink.Finish();
    if (!picture) return failed(sink.Err() ? sink.Err() : kCouldNotDecode);
  }
  if (base::Error err = ctx.Err()) return failed(err);
  picture->FullWidth = full.Width;
  picture->FullHeight = full.Height;
  if (picture->Reduced()) picture->Source = content;
  return LoadResult{std::move(picture), {}};
}

LoadResult guardedDecode(const base::CancelContext& ctx, std::span<const std::uint8_t> bytes,
                         const pluginhost::SharedBytes& content, PixelSize view) {
  try {
    return decode(ctx, bytes, content, view);
  } catch (const std::bad_alloc&) {
    // A picture within the limits that still does not fit into memory.
    return failed(DecodeError(Status::OutOfMemory));
  }
}

}  // namespace

LoadResult Load(const base::CancelContext& ctx, std::int64_t index, const ContentReader& reader,
                const pluginhost::ViewerReference& ref) {
  return LoadForView(ctx, index, reader, ref, LoadNeed{});
}

LoadResult Decode(const base::CancelContext& ctx, std::span<const std::uint8_t> bytes) {
  return guardedDecode(ctx, bytes, nullptr, PixelSize{});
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
  return guardedDecode(ctx, *content, content, need.View);
}

LoadResult DecodeForView(const base::CancelContext& ctx, const pluginhost::SharedBytes& content,
                         PixelSize view) {
  if (!content) return failed(kUnsupportedPicture);
  return guardedDecode(ctx, *content, content, view);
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
