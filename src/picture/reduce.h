#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "picture/picture.h"

namespace picture {

// The reduction's filter: the Lanczos window of three lobes, sinc(t)·sinc(t / 3) for |t| < 3
// and 0 beyond, t counted in pixels of the result. Stretched by the reduction factor it passes
// what the result can hold nearly untouched and keeps out what it cannot, which a box lets
// through as moiré.
double ReductionKernel(double t);

// Reduces a straight-alpha RGBA picture to a smaller size with a separable windowed-sinc filter
// (ReductionKernel) whose support grows with the reduction factor: each pixel of the result is
// the weighted sum of the source pixels within three of its own widths, taps beyond the picture's
// edges dropped and the rest renormalised. Colours are filtered premultiplied by alpha, so
// transparent pixels lend no colour to the ones they border. Every sample is clamped to the range
// after each pass, so a hard step rings only within what the filter's lobes leave inside the
// range (a black/white step by a few levels). Arithmetic is fixed point, within a level of the
// exact filter; the inner loops use AVX2 or SSE2 where the processor has them.
//
// The source comes band by band, top to bottom, so a decoder can reduce each band as it decodes
// and the source never needs to exist whole: each source row is reduced across at once, and the
// reducer keeps only the rows of the result's width that the next row of the result needs. Used
// by one thread at a time; owns its result until Take.
class Reducer {
 public:
  // The instructions the inner loops may use: the best the processor has, or fewer (the tests
  // run every kind on the same pictures).
  enum class Kernels { Fastest, Sse2, Plain };

  // A reducer from `sourceWidth` × `sourceHeight` to `width` × `height`, each side of the
  // result at least 1 and at most the source's. nullptr for any other sizes, and when the
  // memory cannot be had.
  static std::unique_ptr<Reducer> Create(std::int64_t sourceWidth, std::int64_t sourceHeight,
                                         std::int64_t width, std::int64_t height,
                                         Kernels kernels = Kernels::Fastest);
  // A reducer whose source is a picture of `fullWidth` × `fullHeight` decoded at 1/reduction,
  // each side divided and rounded up (a JPEG's reduced decode): where a side does not divide,
  // the source's last column or row stands for fewer pixels of the picture than the others, and
  // is weighed as the strip of the picture it covers (its centre where that strip's is, its
  // weight by its width), so the result is the reduction of the picture itself. Each side of the
  // result at least 1 and at most the source's; nullptr otherwise, and when the memory cannot be
  // had.
  static std::unique_ptr<Reducer> CreateOfReduced(std::int64_t fullWidth, std::int64_t fullHeight,
                                                  int reduction, std::int64_t width,
                                                  std::int64_t height,
                                                  Kernels kernels = Kernels::Fastest);

  // Takes source rows [y, y + rows.Height), rows.Width wide (the source's width). Bands come
  // in order from y = 0, each row once; a band out of order is ignored and leaves the result
  // unfinished.
  void Add(const PixelRows& rows, std::int64_t y);

  // The result once every source row was added; nullptr before.
  std::unique_ptr<Picture> Take();

  // The filter's taps along one side, fixed point: output i takes Count source samples from
  // Start[i], weighted by Weights[i·Count + k] / 2^14 (zero for taps padded in so that every
  // output takes the same number, which the vector loops want).
  struct Taps {
    std::int64_t Count = 0;
    std::vector<std::int64_t> Start;
    std::vector<std::int16_t> Weights;
  };

 private:
  Reducer() = default;
  void reduceAcross(const std::uint8_t* row);
  void emitRow();

  std::int64_t sourceWidth_ = 0;
  std::int64_t sourceHeight_ = 0;
  std::int64_t width_ = 0;
  std::int64_t height_ = 0;
  Kernels kernels_ = Kernels::Fastest;
  Taps across_;
  Taps down_;
  // across_'s weights as the AVX2 loops load them, when they run.
  std::vector<std::int32_t> wide_;
  // Until the first pixel that is not opaque, rows are filtered as they are: premultiplied by an
  // alpha of 255 they are the same samples, so rows filtered before stay right after.
  bool opaque_ = true;
  // A translucent source row premultiplied (samples ×128/255 of colour × alpha, alpha × 128).
  std::vector<std::int16_t> premultiplied_;
  // The last down_.Count rows reduced across (samples ×128), row y at y % down_.Count.
  std::vector<std::int16_t> ring_;
  // One row of the result, premultiplied, before it is written out.
  std::vector<std::int16_t> pending_;
  // Where in ring_ the rows of the result's row being made are, in order.
  std::vector<const std::int16_t*> rows_;
  std::int64_t nextSourceRow_ = 0;
  std::int64_t nextRow_ = 0;
  std::unique_ptr<Picture> out_;
};

// `source` reduced to `width` × `height` (Reducer); nullptr for sizes Reducer refuses or when the
// memory cannot be had.
std::unique_ptr<Picture> Reduce(const Picture& source, std::int64_t width, std::int64_t height);

}  // namespace picture
