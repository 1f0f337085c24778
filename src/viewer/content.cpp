#include "viewer/content.h"

#include <new>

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

// The probe tells the orientation from the header alone, so a picture that must be turned is
// turned band by band as it is decoded, with the pixels orientJPEG would give the whole decoded
// picture; one that need not be is decoded straight into its picture.
LoadResult decode(const base::CancelContext& ctx, std::span<const std::uint8_t> bytes) {
  const decoders::Codec* codec = decoders::FindCodec(bytes);
  if (!codec) return failed(DecodeError(Status::Unsupported));
  decoders::Info info;
  if (Status st = codec->Probe(bytes, info); st != Status::Ok) return failed(DecodeError(st));
  if (!withinPixelLimit(info)) return failed(DecodeError(Status::TooManyPixels));
  if (base::Error err = ctx.Err()) return failed(err);
  UprightSink sink(ctx, info);
  if (Status st = decoders::DecodeRows(*codec, bytes, 1, sink); st != Status::Ok) {
    return failed(DecodeError(st, sink.Err()));
  }
  if (base::Error err = ctx.Err()) return failed(err);
  return LoadResult{sink.Take(), {}};
}

}  // namespace

LoadResult Load(const base::CancelContext& ctx, std::int64_t index, const ContentReader& reader,
                const pluginhost::ViewerReference& ref) {
  if (base::Error err = ValidateReference(ref)) return failed(err);
  if (index < 0 || index >= static_cast<std::int64_t>(ref.Names.size()) || !reader) {
    return failed(kInvalidPictureIndex);
  }
  base::Result<pluginhost::SharedBytes> bytes = reader(ctx, index);
  if (!bytes.ok() || !bytes.value()) return failed(kCouldNotReadPicture);
  const pluginhost::Bytes& content = *bytes.value();
  if (static_cast<std::int64_t>(content.size()) > kMaxEntryBytes) return failed(kInputTooLarge);
  LoadResult result = Decode(ctx, content);
  // The picture is for display: its levels come with it. Decode has just made it and nothing
  // else holds it yet, so it is still this thread's to complete.
  if (result.Image) const_cast<Picture&>(*result.Image).Levels = BuildLevels(*result.Image);
  return result;
}

LoadResult Decode(const base::CancelContext& ctx, std::span<const std::uint8_t> bytes) {
  try {
    return decode(ctx, bytes);
  } catch (const std::bad_alloc&) {
    // A picture within the limits that still does not fit into memory.
    return failed(DecodeError(Status::OutOfMemory));
  }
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
