#include "picture/decode.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <utility>

#include "picture/colour.h"
#include "picture/decoders/decoder.h"
#include "picture/details.h"
#include "picture/levels.h"
#include "picture/reduce.h"
#include "picture/upright.h"

namespace picture {
namespace {

using decoders::Status;

Decoded failed(base::Error err) {
  return Decoded{nullptr, err};
}

decoders::Status probe(std::span<const std::uint8_t> bytes, const decoders::Codec*& codec,
                       decoders::Info& info) {
  codec = decoders::FindCodec(bytes);
  if (!codec) return Status::Unsupported;
  if (Status st = codec->Probe(bytes, info); st != Status::Ok) return st;
  if (!WithinPixelLimit(info.Width, info.Height)) return Status::TooManyPixels;
  return Status::Ok;
}

// How far the codec's own reduction may go: to 1.8 times the size to give, at the least. A JPEG's
// reduced decode works block by block and lets detail finer than its new size leak into each
// block's few coefficients, as blocky moire; a windowed sinc by a factor of about 1.7 or more
// after it takes that out, where one by less cannot (fine detail reduced by 1.64 after the
// codec's halving keeps a moire of 1.8 levels, by 1.8 one of 0.75, by 1.5 one of 7). The margin
// is a ratio of integers so the sizes stay exact.
constexpr std::int64_t kCodecMarginNumerator = 9;
constexpr std::int64_t kCodecMarginDenominator = 5;

// How a probed picture is decoded for a view: the size of its full upright picture, the size to
// give, and the reduction the codec decodes at (the largest that still covers the size
// by the codec's margin).
struct plan {
  PixelSize full;
  PixelSize size;
  int reduction = 1;
  // The codec gives the size itself: the full picture, or a reduction that happens to fit. A
  // reduction whose last column or row stands for fewer pixels than the others lies on another
  // grid than the size's, so it is averaged onto it like any other.
  bool exact = true;
  // The fit in the view the picture is shown in now, when smaller than `size` (Target::Shown):
  // reduced from the decode beside it. Zero when there is none.
  PixelSize also;
};

plan planFor(const decoders::Codec& codec, const decoders::Info& info, const Target& t) {
  const PixelSize view = t.View;
  plan p;
  const bool exchanged = info.Orientation >= 5 && info.Orientation <= 8;
  p.full = exchanged ? PixelSize{info.Height, info.Width} : PixelSize{info.Width, info.Height};
  p.size = FittedSize(p.full, view);
  const std::int64_t storedWidth = exchanged ? p.size.Height : p.size.Width;
  const std::int64_t storedHeight = exchanged ? p.size.Width : p.size.Height;
  const auto withMargin = [](std::int64_t side) {
    return (side * kCodecMarginNumerator + kCodecMarginDenominator - 1) / kCodecMarginDenominator;
  };
  p.reduction =
      decoders::CoveringReduction(codec, info, withMargin(storedWidth), withMargin(storedHeight));
  p.exact = info.Width % p.reduction == 0 && info.Height % p.reduction == 0 &&
            info.Width / p.reduction == storedWidth && info.Height / p.reduction == storedHeight;
  if (t.Display && t.Shown) p.also = FittedSize(p.full, t.Shown());
  return p;
}

// A decode's outcome: the upright picture, or the status that ended it and the error of the
// sink that stopped it, if one did. A decode that failed part way (Damaged) may also hold the
// rows it made, the rest transparent.
struct outcome {
  Status status = Status::Ok;
  base::Error stoppedBy;
  std::unique_ptr<Picture> picture;
  // The plan's second reduction, when it was made.
  std::unique_ptr<Picture> also;
};

// Runs a decode (`run`, into the sink it is given at the plan's reduction) for the plan: the
// probe tells the orientation from the header alone, so a picture that must be turned is turned
// band by band as it is decoded, with the pixels orientJPEG would give the whole decoded picture;
// one that need not be is decoded straight into its picture. A smaller size is reduced from the
// decode as it comes. With `colour`, CMYK samples are converted by the picture's profile.
outcome decodeFor(const base::CancelContext& ctx, const decoders::Info& info, const plan& p,
                  bool colour, const std::function<Status(decoders::RowSink&)>& run) {
  outcome d;
  if (p.exact) {
    UprightSink sink(ctx, info, p.reduction, colour);
    d.status = run(sink);
    d.stoppedBy = sink.Err();
    if (d.status == Status::Ok) d.picture = sink.Take();
    if (d.status == Status::Damaged) d.picture = sink.TakePart();
    return d;
  }
  ReducingSink sink(ctx, info, p.reduction, p.size, colour);
  sink.AlsoReduceTo(p.also);
  d.status = run(sink);
  if (d.status == Status::Ok) {
    d.picture = sink.Finish();
    d.also = sink.TakeAlso();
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
Decoded finish(const base::CancelContext& ctx, outcome d, const plan& p, const decoders::Info& info,
               std::span<const std::uint8_t> bytes, const base::SharedBytes& content,
               const Target& t) {
  const bool inPart = d.status == Status::Damaged && d.picture && t.Display;
  if (d.status != Status::Ok && !inPart) return failed(DecodeError(d.status, d.stoppedBy));
  if (base::Error err = ctx.Err()) return failed(err);
  // Made once: the animation's later frames go through the same transform.
  const std::shared_ptr<const ColourTransform> colour =
      t.TrueColour ? DisplayTransform(info) : nullptr;
  if (colour) {
    if (base::Error err = ConvertToSrgb(ctx, *colour, *d.picture)) return failed(err);
    if (d.also && ConvertToSrgb(ctx, *colour, *d.also)) d.also.reset();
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
  if (t.Describe) d.picture->Facts = std::make_shared<const Details>(ReadDetails(bytes, info));
  // Built while the picture is still this thread's alone, before anything shares it.
  if (t.Display) d.picture->Levels = BuildLevels(*d.picture);
  if (t.Display && t.Shown) {
    const PixelSize fitted = FittedSize(p.full, t.Shown());
    if (fitted.Width < d.picture->Width && fitted.Height <= d.picture->Height) {
      // The view may have changed since the decode began: its reduction is then made from
      // the picture's.
      const bool madeAlready =
          d.also && d.also->Width == fitted.Width && d.also->Height == fitted.Height;
      if (std::unique_ptr<Picture> f =
              madeAlready ? std::move(d.also) : Reduce(*d.picture, fitted.Width, fitted.Height)) {
        f->FullWidth = p.full.Width;
        f->FullHeight = p.full.Height;
        d.picture->SetFitted(std::move(f));
      }
    }
  }
  return Decoded{std::move(d.picture), DecodeError(d.status)};
}

Decoded decode(const base::CancelContext& ctx, std::span<const std::uint8_t> bytes,
               const base::SharedBytes& content, const Target& t) {
  const decoders::Codec* codec = nullptr;
  decoders::Info info;
  if (Status st = probe(bytes, codec, info); st != Status::Ok) return failed(DecodeError(st));
  if (base::Error err = ctx.Err()) return failed(err);
  const plan p = planFor(*codec, info, t);
  if (t.Probed) t.Probed(p.full);
  outcome d = decodeFor(ctx, info, p, t.TrueColour, [&](decoders::RowSink& sink) {
    return decoders::DecodeRows(*codec, bytes, p.reduction, sink);
  });
  return finish(ctx, std::move(d), p, info, bytes, content, t);
}

Decoded guardedDecode(const base::CancelContext& ctx, std::span<const std::uint8_t> bytes,
                      const base::SharedBytes& content, const Target& t) {
  try {
    return decode(ctx, bytes, content, t);
  } catch (const std::bad_alloc&) {
    // A picture within the limits that still does not fit into memory.
    return failed(DecodeError(Status::OutOfMemory));
  }
}

// The bytes of content as they arrive, from its first byte on, for a decode to take while the
// rest still comes. Content that breaks off ends the bytes.
class arrivingBytes : public decoders::ByteSource {
 public:
  explicit arrivingBytes(ArrivingContent& content) : content_(content) {}

  std::span<const std::uint8_t> Next() override {
    while (taken_ >= content_.Received().size()) {
      if (!content_.More()) return {};
    }
    const std::span<const std::uint8_t> piece = content_.Received().subspan(taken_);
    taken_ += piece.size();
    return piece;
  }

 private:
  ArrivingContent& content_;
  std::size_t taken_ = 0;
};

}  // namespace

Decoded Decode(const base::CancelContext& ctx, const base::SharedBytes& content,
               const Target& target) {
  if (!content) return failed(kUnsupportedPicture);
  return guardedDecode(ctx, *content, content, target);
}

Decoded Decode(const base::CancelContext& ctx, ArrivingContent& content, const Target& t) {
  arrivingBytes bytes(content);
  const decoders::Codec* codec = nullptr;
  decoders::Info info;
  Status probed = probe(content.Received(), codec, info);
  // A header cut off by the end of what arrived so far reads as no header.
  while (probed == Status::Unsupported && !content.Done() && content.More())
    probed = probe(content.Received(), codec, info);
  // Content that is whole by the time its header is read gains nothing from a decode that
  // follows its arrival, and the decode of whole content is the faster: a PNG inflated at once,
  // a JPEG with restart markers on both cores.
  if (probed != Status::Ok || !codec->DecodeArriving || ctx.Cancelled() || content.Done()) {
    base::Result<base::SharedBytes> whole = content.Rest();
    if (!whole.ok()) return failed(whole.error());
    return guardedDecode(ctx, *whole.value(), whole.value(), t);
  }

  const plan p = planFor(*codec, info, t);
  if (t.Probed) t.Probed(p.full);
  outcome d;
  try {
    d = decodeFor(ctx, info, p, t.TrueColour, [&](decoders::RowSink& sink) {
      return decoders::DecodeStream(*codec, bytes, p.reduction, sink);
    });
  } catch (const std::bad_alloc&) {
    d = outcome{Status::OutOfMemory, {}, nullptr, nullptr};
  }
  base::Result<base::SharedBytes> whole = content.Rest();
  if (!whole.ok()) return failed(whole.error());
  // The picture cannot be decoded as it arrives after all: it is decoded whole, now it is in.
  if (d.status == Status::Unsupported) return guardedDecode(ctx, *whole.value(), whole.value(), t);
  // The header was probed as soon as it was in, perhaps before a PNG's profile arrived: the
  // colours go by the whole content's. (A JPEG's header, which libjpeg reads to its first scan,
  // holds every ICC chunk.)
  if (t.TrueColour) {
    decoders::Info all;
    if (codec->Probe(*whole.value(), all) == Status::Ok) {
      info.ColourProfile = std::move(all.ColourProfile);
    }
  }
  return finish(ctx, std::move(d), p, info, *whole.value(), whole.value(), t);
}

Decoded Decode(const base::CancelContext& ctx, std::span<const std::uint8_t> bytes) {
  return guardedDecode(ctx, bytes, nullptr, Target::Stored());
}

Decoded DecodeForView(const base::CancelContext& ctx, const base::SharedBytes& content,
                      PixelSize view) {
  return Decode(ctx, content, Target::ForView(view));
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

}  // namespace picture
