// The area average (a box filter) the window reduced pictures by before the windowed-sinc
// reduction replaced it: kept as the baseline the reduction's cost and quality are measured
// against, unchanged.

#include "area_average.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace benchsupport {

using picture::Picture;
using picture::PixelRows;
namespace {

// Whether every pixel of the row is opaque: the AND of every pixel keeps alpha 255 only then.
bool opaqueRow(const std::uint8_t* row, std::int64_t width) {
  // Pixel memory is bytes; this type may read it as words.
  using Word [[gnu::may_alias]] = std::uint32_t;
  const auto* pixels = reinterpret_cast<const Word*>(row);
  std::uint32_t all = 0xFFFFFFFFu;
  for (std::int64_t x = 0; x < width; ++x)
    all &= pixels[x];
  std::uint8_t bytes[4];
  std::memcpy(bytes, &all, 4);
  return bytes[3] == 255;
}

// Source sizes whose sums could overflow are refused; the pictures the limits allow are far
// below this.
constexpr std::int64_t kMaxSourcePixels = std::int64_t{1} << 40;
// Whole rows summed in 32 bits: each adds at most 255 × 255.
constexpr std::int64_t kMaxWholeRows = 0xFFFFFFFFu / (255 * 255);

}  // namespace

std::unique_ptr<BoxReducer> BoxReducer::Create(std::int64_t sourceWidth, std::int64_t sourceHeight,
                                               std::int64_t width, std::int64_t height) {
  return CreateOfReduced(sourceWidth, sourceHeight, 1, width, height);
}

std::unique_ptr<BoxReducer> BoxReducer::CreateOfReduced(std::int64_t fullWidth,
                                                        std::int64_t fullHeight, int reduction,
                                                        std::int64_t width, std::int64_t height) {
  if (reduction < 1 || fullWidth < 1 || fullHeight < 1) return nullptr;
  const std::int64_t step = reduction;
  const std::int64_t sourceWidth = (fullWidth + step - 1) / step;
  const std::int64_t sourceHeight = (fullHeight + step - 1) / step;
  if (width < 1 || height < 1 || width > sourceWidth || height > sourceHeight ||
      fullWidth > kMaxSourcePixels / fullHeight) {
    return nullptr;
  }
  try {
    std::unique_ptr<BoxReducer> r(new BoxReducer);
    r->sourceWidth_ = sourceWidth;
    r->sourceHeight_ = sourceHeight;
    r->fullWidth_ = fullWidth;
    r->fullHeight_ = fullHeight;
    r->step_ = step;
    r->width_ = width;
    r->height_ = height;
    // Output column d covers [d·F, (d+1)·F) in units where source column x covers
    // [x·s·W, (x+1)·s·W), cut off at F·W: F being the picture's width, s the step and W the
    // output width. Only the last source column can be cut off, and it is always the last of
    // its output column's span, so the shares at a span's ends take care of it.
    const std::int64_t column = step * width;
    r->spans_.resize(static_cast<std::size_t>(width));
    for (std::int64_t d = 0; d < width; ++d) {
      const std::int64_t lo = d * fullWidth, hi = lo + fullWidth;
      Span& s = r->spans_[static_cast<std::size_t>(d)];
      s.first = lo / column;
      s.last = (hi - 1) / column;
      const auto unit = static_cast<double>(column);
      s.firstShare =
          static_cast<float>(static_cast<double>(std::min((s.first + 1) * column, hi) - lo) / unit);
      s.lastShare = s.last > s.first
                        ? static_cast<float>(static_cast<double>(hi - s.last * column) / unit)
                        : 0;
    }
    const auto samples = static_cast<std::size_t>(sourceWidth) * 4;
    r->whole_.assign(samples, 0);
    r->edge_.assign(samples, 0);
    r->out_ = Picture::Uninitialised(width, height);
    return r;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void BoxReducer::addRow(const std::uint8_t* row) {
  if (wholeRows_ == kMaxWholeRows) foldWhole();
  ++wholeRows_;
  std::uint32_t* sum = whole_.data();
  const std::size_t n = whole_.size();
  if (opaque_) {
    for (std::size_t i = 0; i < n; ++i)
      sum[i] += row[i];
    return;
  }
  for (std::size_t i = 0; i < n; i += 4) {
    const std::uint32_t a = row[i + 3];
    sum[i] += row[i] * a;
    sum[i + 1] += row[i + 1] * a;
    sum[i + 2] += row[i + 2] * a;
    sum[i + 3] += a;
  }
}

void BoxReducer::addEdge(const std::uint8_t* row, float share) {
  float* sum = edge_.data();
  const std::size_t n = edge_.size();
  for (std::size_t i = 0; i < n; i += 4) {
    const float a = opaque_ ? share : static_cast<float>(row[i + 3]) * share;
    sum[i] += static_cast<float>(row[i]) * a;
    sum[i + 1] += static_cast<float>(row[i + 1]) * a;
    sum[i + 2] += static_cast<float>(row[i + 2]) * a;
    sum[i + 3] += static_cast<float>(row[i + 3]) * share;
  }
}

// Moves the whole rows' sums into the edge sums.
void BoxReducer::foldWhole() {
  for (std::size_t i = 0; i < whole_.size(); ++i)
    edge_[i] += static_cast<float>(whole_[i]);
  std::fill(whole_.begin(), whole_.end(), 0);
  wholeRows_ = 0;
}

void BoxReducer::emitRow() {
  // Each output pixel gathers (F / W)·(G / H) pixels of the picture, which is that divided by
  // s² source pixels' worth of weight. Colours summed plainly (all opaque so far) are the
  // alpha-weighted sums divided by 255.
  const auto step = static_cast<double>(step_);
  const float perArea =
      static_cast<float>(static_cast<double>(width_) * static_cast<double>(height_) * step * step /
                         (static_cast<double>(fullWidth_) * static_cast<double>(fullHeight_)));
  const float colourScale = opaque_ ? 255.0f : 1.0f;
  const float* edge = edge_.data();
  const std::uint32_t* whole = whole_.data();
  auto col = [edge, whole](std::int64_t i) { return edge[i] + static_cast<float>(whole[i]); };
  std::uint8_t* px = out_->Row(nextRow_);
  for (const Span& s : spans_) {
    float sum[4];
    for (int c = 0; c < 4; ++c)
      sum[c] = col(s.first * 4 + c) * s.firstShare;
    if (s.last > s.first) {
      for (std::int64_t x = s.first + 1; x < s.last; ++x) {
        for (int c = 0; c < 4; ++c)
          sum[c] += col(x * 4 + c);
      }
      for (int c = 0; c < 4; ++c)
        sum[c] += col(s.last * 4 + c) * s.lastShare;
    }
    if (sum[3] <= 0) {
      std::memset(px, 0, 4);
    } else {
      const float perAlpha = colourScale / sum[3];
      for (int c = 0; c < 3; ++c)
        px[c] = static_cast<std::uint8_t>(std::min(sum[c] * perAlpha + 0.5f, 255.0f));
      px[3] = static_cast<std::uint8_t>(std::min(sum[3] * perArea + 0.5f, 255.0f));
    }
    px += 4;
  }
  std::fill(edge_.begin(), edge_.end(), 0.0f);
  std::fill(whole_.begin(), whole_.end(), 0);
  wholeRows_ = 0;
  ++nextRow_;
}

void BoxReducer::Add(const PixelRows& rows, std::int64_t y) {
  if (y != nextSourceRow_ || rows.Width != sourceWidth_ || y + rows.Height > sourceHeight_) {
    nextSourceRow_ = -1;  // never finished
    return;
  }
  const auto h = static_cast<std::uint64_t>(height_);
  const auto fullHeight = static_cast<std::uint64_t>(fullHeight_);
  const auto step = static_cast<std::uint64_t>(step_);
  const std::uint64_t rowUnits = step * h;
  const auto unit = static_cast<double>(rowUnits);
  auto share = [unit](std::uint64_t units) {
    return static_cast<float>(static_cast<double>(units) / unit);
  };
  for (std::int64_t r = 0; r < rows.Height; ++r) {
    const std::uint8_t* row = rows.Row(r);
    if (opaque_ && !opaqueRow(row, sourceWidth_)) {
      // From now on colours are summed times their alpha; so far every alpha was 255.
      opaque_ = false;
      for (std::size_t i = 0; i < whole_.size(); ++i) {
        if (i % 4 != 3) {
          whole_[i] *= 255;
          edge_[i] *= 255.0f;
        }
      }
    }
    // Source row y covers [y·s·H, (y+1)·s·H), cut off at G·H, in units where output row n
    // covers [n·G, (n+1)·G): G being the picture's height, s the step and H the output height.
    // A row reaches into two output rows at most, or three where the output has as many rows as
    // the source and a row stands for fewer than s of the picture's.
    const auto at = static_cast<std::uint64_t>(nextSourceRow_);
    std::uint64_t lo = at * rowUnits;
    const std::uint64_t hi = std::min((at + 1) * step, fullHeight) * h;
    std::uint64_t rowEnd = static_cast<std::uint64_t>(nextRow_ + 1) * fullHeight;
    while (hi > rowEnd) {
      addEdge(row, share(rowEnd - lo));
      emitRow();
      lo = rowEnd;
      rowEnd += fullHeight;
    }
    if (lo == at * rowUnits && hi - lo == rowUnits) {
      addRow(row);
    } else {
      addEdge(row, share(hi - lo));
    }
    if (hi == rowEnd) emitRow();
    ++nextSourceRow_;
  }
}

std::unique_ptr<Picture> BoxReducer::Take() {
  if (nextSourceRow_ != sourceHeight_) return nullptr;
  return std::move(out_);
}

std::unique_ptr<Picture> AreaAverage(const Picture& source, std::int64_t width,
                                     std::int64_t height) {
  std::unique_ptr<BoxReducer> r = BoxReducer::Create(source.Width, source.Height, width, height);
  if (!r) return nullptr;
  r->Add(source.Rows(0, source.Height), 0);
  return r->Take();
}

}  // namespace benchsupport
