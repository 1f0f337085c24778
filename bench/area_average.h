#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "picture/picture.h"

// The area average the windowed-sinc reduction (picture::Reducer) replaced, kept for the
// benchmarks to compare with.

namespace benchsupport {

using picture::Picture;
using picture::PixelRows;

// Reduces a straight-alpha RGBA picture to a smaller size by area averaging: each pixel of the
// result is the mean of the source area it covers, source pixels that straddle its edges
// counting by the share they lie inside. Colours are averaged weighted by their alpha, so
// transparent pixels lend no colour to the ones they border. This is the box filter at any
// ratio, within a small fraction of a level of the exact mean.
//
// The source comes band by band, top to bottom, so a decoder can reduce each band as it
// decodes and the source never needs to exist whole: the reducer holds a few rows of sums the
// source's width. Used by one thread at a time; owns its result until Take.
class BoxReducer {
 public:
  // A reducer from `sourceWidth` × `sourceHeight` to `width` × `height`, each side of the
  // result at least 1 and at most the source's. nullptr for any other sizes, and when the
  // memory cannot be had.
  static std::unique_ptr<BoxReducer> Create(std::int64_t sourceWidth, std::int64_t sourceHeight,
                                            std::int64_t width, std::int64_t height);
  // A reducer whose source is a picture of `fullWidth` × `fullHeight` decoded at 1/reduction,
  // each side divided and rounded up (a JPEG's reduced decode): where a side does not divide,
  // the source's last column or row stands for fewer pixels of the picture than the others and
  // counts by what it stands for, so the result is the reduction of the picture itself. Each side
  // of the result at least 1 and at most the source's; nullptr otherwise, and when the memory
  // cannot be had.
  static std::unique_ptr<BoxReducer> CreateOfReduced(std::int64_t fullWidth,
                                                     std::int64_t fullHeight, int reduction,
                                                     std::int64_t width, std::int64_t height);

  // Takes source rows [y, y + rows.Height), rows.Width wide (the source's width). Bands come
  // in order from y = 0, each row once; a band out of order is ignored and leaves the result
  // unfinished.
  void Add(const PixelRows& rows, std::int64_t y);

  // The result once every source row was added; nullptr before.
  std::unique_ptr<Picture> Take();

 private:
  BoxReducer() = default;
  void addRow(const std::uint8_t* row);
  void addEdge(const std::uint8_t* row, float share);
  void foldWhole();
  void emitRow();

  // One output column's span of source columns: the first and last columns it touches and
  // the share of each that lies inside it (the columns between lie wholly inside).
  struct Span {
    std::int64_t first = 0;
    std::int64_t last = 0;
    float firstShare = 0;
    float lastShare = 0;
  };

  std::int64_t sourceWidth_ = 0;
  std::int64_t sourceHeight_ = 0;
  // The source's picture in its own pixels, and how many of them a source pixel's side covers.
  std::int64_t fullWidth_ = 0;
  std::int64_t fullHeight_ = 0;
  std::int64_t step_ = 1;
  std::int64_t width_ = 0;
  std::int64_t height_ = 0;
  std::vector<Span> spans_;
  // Until the first pixel that is not opaque, samples are summed as they are; from then on
  // colours are summed multiplied by their alpha (the sums so far are scaled to match).
  bool opaque_ = true;
  // Per source column and channel, the sums of the output row being gathered: source rows
  // that lie wholly inside it, summed exactly in integers so that the common row costs only
  // additions (folded into `edge_` before they could overflow), and rows that straddle its
  // top or bottom edge, weighted by the share that lies inside.
  std::vector<std::uint32_t> whole_;
  std::int64_t wholeRows_ = 0;
  std::vector<float> edge_;
  std::int64_t nextSourceRow_ = 0;
  std::int64_t nextRow_ = 0;
  std::unique_ptr<Picture> out_;
};

// `source` reduced to `width` × `height` by area averaging (BoxReducer); nullptr for sizes
// BoxReducer refuses or when the memory cannot be had.
std::unique_ptr<Picture> AreaAverage(const Picture& source, std::int64_t width,
                                     std::int64_t height);

}  // namespace benchsupport
