/*
 * Receives a decoder's rows band by band and yields an upright picture, at the decoded size or
 * reduced. UprightSink writes each band straight to its turned place, while ReducingSink filters
 * rows in stored orientation and turns only the small result. Start must succeed before Band, and
 * bands run from the top down, since rows_ is taken as the count of stored rows received. Both
 * check the context at each band and keep its error in err_. A decode that breaks off after some
 * rows can still give a picture, its missing rows transparent.
 */
#include "picture/upright.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "picture/orientation.h"
#include "picture/orientation_kernel.h"

namespace picture {

using decoders::Status;

namespace {

// Values outside 2 to 8 count as 1, so later tests need only `> 1` for turned and `>= 5` for sides
// exchanged.
int uprightTurn(const decoders::Info& info) {
  return info.Orientation >= 2 && info.Orientation <= 8 ? info.Orientation : 1;
}

}  // namespace

UprightSink::UprightSink(const base::CancelContext& ctx, const decoders::Info& info, int reduction,
                         bool colour)
    : ctx_(ctx),
      width_(decoders::ReducedSide(info.Width, reduction)),
      height_(decoders::ReducedSide(info.Height, reduction)),
      orientation_(uprightTurn(info)),
      cmyk_(colour ? std::span<const std::uint8_t>(info.ColourProfile)
                   : std::span<const std::uint8_t>()) {}

Status UprightSink::Start(std::int64_t width, std::int64_t height) {
  // Every codec decodes at the size its probe read (or its reduction); the pixel limit was
  // checked on that size.
  if (width != width_ || height != height_) return Status::Damaged;
  const bool exchanged = orientation_ >= 5;
  try {
    // Every pixel is written by the bands, so the memory needs no zero-filling first.
    upright_ = Picture::Uninitialised(exchanged ? height : width, exchanged ? width : height);
  } catch (const std::bad_alloc&) {
    return Status::OutOfMemory;
  }
  return Status::Ok;
}

// Takes a whole decoded buffer without copying, in place of Start and Band. The move comes after
// every check, so on false `pixels` is untouched; err_ tells a stop from a refusal.
bool UprightSink::Adopt(PixelBuffer& pixels, std::int64_t width, std::int64_t height) {
  if (orientation_ != 1 || upright_ || width != width_ || height != height_) return false;
  err_ = ctx_.Err();
  if (err_) return false;
  upright_ = std::make_unique<Picture>();
  upright_->Width = upright_->FullWidth = width;
  upright_->Height = upright_->FullHeight = height;
  upright_->Pixels = std::move(pixels);
  rows_ = height;
  return true;
}

// Offers the row's final memory to decode into; Band then finds the pointers equal and skips the
// copy. Turned pictures have no such row, hence nullptr.
std::uint8_t* UprightSink::Place(std::int64_t y, std::int64_t) {
  return orientation_ == 1 ? upright_->Row(y) : nullptr;
}

Status UprightSink::Band(const PixelRows& rows, std::int64_t y) {
  err_ = ctx_.Err();
  if (err_) return Status::Stopped;
  if (orientation_ > 1) {
    OrientBandInto(rows, y, orientation_, *upright_);
  } else if (rows.Pixels != upright_->Row(y)) {
    std::memcpy(upright_->Row(y), rows.Pixels, rows.ByteSize());
  }
  rows_ = y + rows.Height;
  return Status::Ok;
}

std::unique_ptr<Picture> UprightSink::TakePart() {
  if (!upright_ || rows_ < 1) return nullptr;
  // The stored rows from rows_ down make one block of the upright picture: rows at its bottom
  // (orientations 1, 2) or top (3, 4), columns at its right (5, 8) or left (6, 7).
  const std::int64_t missing = height_ - rows_;
  // Stored 400×300 with 200 rows received leaves 100 missing: orientation 6 (upright 300×400)
  // clears columns 0 to 99, orientation 8 columns 200 to 299. With nothing missing the block is
  // empty.
  std::int64_t x0 = 0, y0 = 0, x1 = upright_->Width, y1 = upright_->Height;
  switch (orientation_) {
    case 3:
    case 4:
      y1 = missing;
      break;
    case 5:
    case 8:
      x0 = rows_;
      break;
    case 6:
    case 7:
      x1 = missing;
      break;
    default:
      y0 = rows_;
      break;
  }
  // Start left this memory uninitialised, so whatever no band wrote must be cleared before the
  // picture is handed out.
  for (std::int64_t y = y0; y < y1; ++y)
    std::memset(upright_->Row(y) + x0 * 4, 0, static_cast<std::size_t>((x1 - x0) * 4));
  return std::move(upright_);
}

ReducingSink::ReducingSink(const base::CancelContext& ctx, const decoders::Info& info,
                           int reduction, PixelSize size, bool colour)
    : ctx_(ctx),
      fullWidth_(info.Width),
      fullHeight_(info.Height),
      reduction_(reduction),
      width_(decoders::ReducedSide(info.Width, reduction)),
      height_(decoders::ReducedSide(info.Height, reduction)),
      orientation_(uprightTurn(info)),
      stored_(orientation_ >= 5 ? PixelSize{size.Height, size.Width} : size),
      cmyk_(colour ? std::span<const std::uint8_t>(info.ColourProfile)
                   : std::span<const std::uint8_t>()) {}

// Must precede Start, which builds the second reducer. Sizes are compared as stored, before
// turning; one that is not narrower than the main result, or is taller, is ignored.
void ReducingSink::AlsoReduceTo(PixelSize also) {
  const PixelSize stored = orientation_ >= 5 ? PixelSize{also.Height, also.Width} : also;
  if (stored.Width < 1 || stored.Height < 1 || stored.Width >= stored_.Width ||
      stored.Height > stored_.Height) {
    return;
  }
  alsoStored_ = stored;
}

Status ReducingSink::Start(std::int64_t width, std::int64_t height) {
  if (width != width_ || height != height_) return Status::Damaged;
  // Without memory for the second, the decode goes on with the first alone.
  if (alsoStored_.Width > 0) {
    alsoReducer_ = Reducer::CreateOfReduced(fullWidth_, fullHeight_, reduction_, alsoStored_.Width,
                                            alsoStored_.Height);
  }
  // Refuses sizes it cannot reduce to, and fails only for want of memory otherwise. A JPEG's
  // reduced decode stands for the whole picture: its last column and row may cover less.
  reducer_ =
      Reducer::CreateOfReduced(fullWidth_, fullHeight_, reduction_, stored_.Width, stored_.Height);
  if (!reducer_) {
    // The reducer gives nullptr for both causes, so the sizes are checked again to tell them
    // apart.
    const bool fits = stored_.Width >= 1 && stored_.Height >= 1 && stored_.Width <= width &&
                      stored_.Height <= height;
    return fits ? Status::OutOfMemory : Status::Damaged;
  }
  return Status::Ok;
}

Status ReducingSink::Band(const PixelRows& rows, std::int64_t y) {
  err_ = ctx_.Err();
  if (err_) return Status::Stopped;
  reducer_->Add(rows, y);
  if (alsoReducer_) alsoReducer_->Add(rows, y);
  rows_ = y + rows.Height;
  return Status::Ok;
}

std::unique_ptr<Picture> ReducingSink::FinishPart() {
  if (!reducer_ || rows_ < 1) return nullptr;
  if (rows_ < height_) {
    // One clear block serves repeatedly: 300 missing rows go in as 128, 128 and 44. The reducer
    // needs every source row before Take yields anything.
    constexpr std::int64_t kClearRows = 128;
    const std::unique_ptr<Picture> clear =
        Picture::Zeroed(width_, std::min(height_ - rows_, kClearRows));
    for (std::int64_t y = rows_; y < height_; y += clear->Height) {
      reducer_->Add(PixelRows{clear->Pixels.get(), width_, std::min(clear->Height, height_ - y)},
                    y);
    }
  }
  return Finish();
}

std::unique_ptr<Picture> ReducingSink::Finish() {
  std::unique_ptr<Picture> stored = reducer_ ? reducer_->Take() : nullptr;
  if (!stored) return nullptr;
  // FinishPart leaves rows_ short of height_ and pads only the main reducer, so a partial decode
  // gives no second picture.
  std::unique_ptr<Picture> also = alsoReducer_ && rows_ >= height_ ? alsoReducer_->Take() : nullptr;
  alsoReducer_.reset();
  if (orientation_ == 1) {
    err_ = ctx_.Err();
    if (err_) return nullptr;
    also_ = std::move(also);
    return stored;
  }
  base::Result<std::unique_ptr<Picture>> upright = orientJPEG(ctx_, *stored, orientation_);
  if (!upright.ok()) {
    err_ = upright.error();
    return nullptr;
  }
  if (also) {
    // Failure here costs only the second picture; the main one is still returned and err_ stays as
    // it was.
    base::Result<std::unique_ptr<Picture>> alsoUpright = orientJPEG(ctx_, *also, orientation_);
    if (alsoUpright.ok()) also_ = std::move(alsoUpright).value();
  }
  return std::move(upright).value();
}

std::unique_ptr<Picture> ReducingSink::TakeAlso() {
  return std::move(also_);
}

}  // namespace picture
