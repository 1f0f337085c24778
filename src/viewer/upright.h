#pragma once

#include <cstdint>
#include <memory>

#include "base/cancel.h"
#include "base/error.h"
#include "viewer/decoders/decoder.h"
#include "viewer/picture.h"

namespace viewer {

// Builds the upright picture of a decode as it comes: each band of decoded rows goes straight to
// its place in the upright picture, turned by the picture's orientation, so the picture as
// stored never exists whole; with orientation 1 the codec writes its rows into the picture
// itself. Turned pixels get alpha 255, as orientJPEG gives them. Polls the load's context before
// each band and stops the decode once it is cancelled. Used by one decode on the load task;
// borrows the context, which must outlive it.
class UprightSink : public decoders::RowSink {
 public:
  // For a decode at the probed size of `info`, turned by its orientation (1 for anything
  // outside 2 to 8).
  UprightSink(const base::CancelContext& ctx, const decoders::Info& info);

  decoders::Status Start(std::int64_t width, std::int64_t height) override;
  std::uint8_t* Place(std::int64_t y, std::int64_t count) override;
  decoders::Status Band(const PixelRows& rows, std::int64_t y) override;

  // The error that stopped the decode, if this sink stopped it.
  base::Error Err() const { return err_; }
  // The upright picture, whole once the decode succeeded.
  std::unique_ptr<Picture> Take() { return std::move(upright_); }

 private:
  const base::CancelContext& ctx_;
  const std::int64_t width_;
  const std::int64_t height_;
  const int orientation_;
  std::unique_ptr<Picture> upright_;
  base::Error err_;
};

}  // namespace viewer
