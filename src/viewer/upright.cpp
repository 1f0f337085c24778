#include "viewer/upright.h"

#include <cstring>
#include <new>
#include <utility>

#include "viewer/orientation_kernel.h"

namespace viewer {

using decoders::Status;

UprightSink::UprightSink(const base::CancelContext& ctx, const decoders::Info& info)
    : ctx_(ctx),
      width_(info.Width),
      height_(info.Height),
      orientation_(info.Orientation >= 2 && info.Orientation <= 8 ? info.Orientation : 1) {}

Status UprightSink::Start(std::int64_t width, std::int64_t height) {
  // Every codec decodes at the size its probe read; the pixel limit was checked on that size.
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

std::uint8_t* UprightSink::Place(std::int64_t y, std::int64_t) {
  return orientation_ == 1 ? upright_->Row(y) : nullptr;
}

Status UprightSink::Band(const PixelRows& rows, std::int64_t y) {
  err_ = ctx_.Err();
  if (err_) return Status::Stopped;
  if (orientation_ > 1) {
    orientBandInto(rows, y, orientation_, *upright_);
  } else if (rows.Pixels != upright_->Row(y)) {
    std::memcpy(upright_->Row(y), rows.Pixels, rows.ByteSize());
  }
  return Status::Ok;
}

}  // namespace viewer
