#pragma once

#include <cstdint>
#include <memory>

#include "base/cancel.h"
#include "base/error.h"
#include "picture/colour.h"
#include "picture/decoders/decoder.h"
#include "picture/picture.h"
#include "picture/reduce.h"

namespace picture {

// Builds the upright picture of a decode as it comes: each band of decoded rows goes straight to
// its place in the upright picture, turned by the picture's orientation, so the picture as
// stored never exists whole; with orientation 1 the codec writes its rows into the picture
// itself. Turned pixels get alpha 255, as orientJPEG gives them. Polls the load's context before
// each band and stops the decode once it is cancelled. Used by one decode on the load task.
class UprightSink : public decoders::RowSink {
 public:
  // For a decode of the picture `info` describes, at 1/reduction of its probed size (as
  // DecodeRows makes it), turned by its orientation (1 for anything outside 2 to 8). With
  // `colour`, CMYK samples are converted by the picture's profile (ConvertCmyk); `info` must
  // then outlive the sink.
  UprightSink(const base::CancelContext& ctx, const decoders::Info& info, int reduction = 1,
              bool colour = false);

  decoders::Status Start(std::int64_t width, std::int64_t height) override;
  std::uint8_t* Place(std::int64_t y, std::int64_t count) override;
  // Takes the picture over when it needs no turning.
  bool Adopt(PixelBuffer& pixels, std::int64_t width, std::int64_t height) override;
  decoders::Status Band(const PixelRows& rows, std::int64_t y) override;
  bool ConvertCmyk(std::uint8_t* pixels, std::size_t count, bool inverted) override {
    return cmyk_(pixels, count, inverted);
  }

  // The error that stopped the decode, if this sink stopped it.
  base::Error Err() const { return err_; }
  // The upright picture, whole once the decode succeeded.
  std::unique_ptr<Picture> Take() { return std::move(upright_); }
  // The upright picture of a decode that failed part way: the rows it handed on, the rest
  // transparent black; nullptr when no row came.
  std::unique_ptr<Picture> TakePart();

 private:
  // A handle of its own: copies share the context, so no caller has to keep one alive.
  const base::CancelContext ctx_;
  const std::int64_t width_;
  const std::int64_t height_;
  const int orientation_;
  CmykConversion cmyk_;
  std::unique_ptr<Picture> upright_;
  // The rows of the decode handed on so far, from the top.
  std::int64_t rows_ = 0;
  base::Error err_;
};

// Builds the upright reduction of a decode to a smaller size as it comes: each band of decoded
// rows is reduced at once (Reducer), in the picture's stored orientation,
// so the decode is never held whole; the small result is turned upright at the end (Finish), at
// a fraction of what turning the decode would cost. A separable reduction and turning commute (the
// filter across becomes the filter down), so the result is the reduction of the upright decode.
// Polls the load's context before each band, stopping the decode once it is cancelled, and while it
// turns the result. Used by one decode on the load task.
class ReducingSink : public decoders::RowSink {
 public:
  // For a decode of the picture `info` describes at 1/reduction of its probed size, reduced to
  // `size` upright: each side at least 1 and at most the decode's (sides exchanged for
  // orientations 5 to 8). `colour` as for UprightSink.
  ReducingSink(const base::CancelContext& ctx, const decoders::Info& info, int reduction,
               PixelSize size, bool colour = false);
  // Also reduces the same rows to `also` upright (smaller than `size`; ignored when not), as a
  // second reduction of the decode itself rather than of the first: a reduction of a reduction
  // keeps what the first let through above its own half sample rate. Before Start.
  void AlsoReduceTo(PixelSize also);

  decoders::Status Start(std::int64_t width, std::int64_t height) override;
  decoders::Status Band(const PixelRows& rows, std::int64_t y) override;
  bool ConvertCmyk(std::uint8_t* pixels, std::size_t count, bool inverted) override {
    return cmyk_(pixels, count, inverted);
  }

  // The error that stopped the decode or the turn, if it was this sink's context.
  base::Error Err() const { return err_; }
  // The upright reduction once the decode succeeded; nullptr when the context was cancelled
  // meanwhile (Err tells), or when a row never came.
  std::unique_ptr<Picture> Finish();
  // Finish for a decode that failed part way: the rows it did not hand on count as transparent
  // black. nullptr also when no row came.
  std::unique_ptr<Picture> FinishPart();
  // The second reduction (AlsoReduceTo), upright, once Finish gave the first; nullptr when
  // none was asked for or it could not be made.
  std::unique_ptr<Picture> TakeAlso();

 private:
  // A handle of its own: copies share the context, so no caller has to keep one alive.
  const base::CancelContext ctx_;
  const std::int64_t fullWidth_;
  const std::int64_t fullHeight_;
  const int reduction_;
  const std::int64_t width_;
  const std::int64_t height_;
  const int orientation_;
  const PixelSize stored_;
  CmykConversion cmyk_;
  std::unique_ptr<Reducer> reducer_;
  PixelSize alsoStored_;
  std::unique_ptr<Reducer> alsoReducer_;
  std::unique_ptr<Picture> also_;
  // The rows of the decode handed on so far, from the top.
  std::int64_t rows_ = 0;
  base::Error err_;
};

}  // namespace picture
