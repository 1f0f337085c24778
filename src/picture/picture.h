#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/bytes.h"

namespace picture {

class ColourTransform;
struct Details;

// Hands a picture's pixel memory back when the picture goes: large blocks are kept for the
// next picture (see Picture), others are freed; memory a library decoded into is given back to
// it.
struct PixelRelease {
  // The block's size as allocated; 0 for memory that was not allocated by Picture.
  std::size_t Capacity = 0;
  // What owns the memory when a library decoded into memory of its own and the picture took it
  // over (RowSink::Adopt); let go of when the pixels are released.
  mutable std::shared_ptr<void> Owner;

  PixelRelease() = default;
  explicit PixelRelease(std::shared_ptr<void> owner) : Owner(std::move(owner)) {}
  // Memory from a plain new[] (tests build pictures by hand) is freed with delete[].
  PixelRelease(std::default_delete<std::uint8_t[]>) {}  // NOLINT(google-explicit-constructor)
  void operator()(std::uint8_t* pixels) const;
};

using PixelBuffer = std::unique_ptr<std::uint8_t[], PixelRelease>;

// A size in pixels.
struct PixelSize {
  std::int64_t Width = 0;
  std::int64_t Height = 0;

  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// Rows of pixels laid out as a Picture's are (rows of 4 × Width bytes, one after another) in
// memory that something else owns, such as a band of a picture being decoded. Valid only as long
// as its owner keeps the memory.
struct PixelRows {
  const std::uint8_t* Pixels = nullptr;
  std::int64_t Width = 0;
  std::int64_t Height = 0;

  std::size_t ByteSize() const { return static_cast<std::size_t>(Width * Height * 4); }
  const std::uint8_t* Row(std::int64_t y) const { return Pixels + y * Width * 4; }
};

// A straight-alpha 8-bit RGBA raster, origin (0, 0), rows of 4 × Width bytes, each pixel
// R, G, B, A. Built by one thread; once handed out as std::shared_ptr<const Picture> it is
// never modified, and its holders (controller, snapshots, window) share it.
//
// A picture loaded for a view may be a reduction of the full upright picture to the size the
// view needs: it then says the size of the full picture it stands for, which is where the window
// places it (full-picture pixels), and keeps the entry's content so that the full resolution can
// be decoded again on demand, without reading the entry a second time.
struct Picture {
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  // Width * Height * 4 bytes. Allocated without zero-filling: the decoder writes every byte.
  PixelBuffer Pixels;
  // The size of the full upright picture this one shows: its own size (as Uninitialised and
  // Zeroed set it), or larger for a reduction. A picture built by hand may leave it 0, which
  // counts as its own size.
  std::int64_t FullWidth = 0;
  std::int64_t FullHeight = 0;
  // The entry's content, kept by a reduction and by an animation; none for a still picture at
  // full resolution.
  base::SharedBytes Source;
  // The first frame of an animation (GIF, WebP, HEIF or AVIF sequence, JPEG XL) whose later
  // frames are composed from Source.
  bool Animated = false;
  // The transform that turned an animation's first frame into sRGB, for the frames after it;
  // none when the frames are shown as stored.
  std::shared_ptr<const ColourTransform> FrameColour;
  // The size in bytes of the entry's content the picture was decoded from, whether kept or not;
  // 0 when not known (a picture built by hand, a level).
  std::int64_t ContentBytes = 0;
  // What the picture's header and metadata tell of it (picture/details.h), read with the
  // picture when its load asked for them (Target::Describe); none otherwise, and none on a
  // level.
  std::shared_ptr<const Details> Facts;

  // The size of the full upright picture this one shows: FullWidth × FullHeight, its own size
  // where they are 0.
  PixelSize Full() const { return {std::max(FullWidth, Width), std::max(FullHeight, Height)}; }
  // Whether this is a reduction: the full picture has more pixels than it.
  bool Reduced() const { return Full() != PixelSize{Width, Height}; }

  std::size_t ByteSize() const { return static_cast<std::size_t>(Width * Height * 4); }
  std::uint8_t* Row(std::int64_t y) { return Pixels.get() + y * Width * 4; }
  const std::uint8_t* Row(std::int64_t y) const { return Pixels.get() + y * Width * 4; }
  // Rows [y, y + count) of the picture.
  PixelRows Rows(std::int64_t y, std::int64_t count) const { return {Row(y), Width, count}; }

  // A picture of the given size with uninitialised pixels. A large picture gets the memory
  // of a picture that went before it when one of a fitting size was kept: a large block from
  // the allocator comes as fresh pages, and faulting in 96 MB of them one by one costs more
  // than decoding a JPEG into memory already touched. At most one such block is kept, of at
  // most 128 MiB (the largest picture the limits allow). Any thread may call it.
  static std::unique_ptr<Picture> Uninitialised(std::int64_t width, std::int64_t height);
  // A picture of the given size, all bytes zero (transparent black).
  static std::unique_ptr<Picture> Zeroed(std::int64_t width, std::int64_t height);

  // Smaller copies for drawing the picture reduced, largest first: each has half the width and
  // half the height of the one before (of the picture, for the first), rounded up, and is the
  // anti-aliased reduction of it (BuildLevels). Empty when nothing built them; a level has none of
  // its own. Declared after Pixels so that they go first, and the picture's own block is the one
  // kept for the next picture.
  std::vector<std::shared_ptr<const Picture>> Levels;
  // The picture fitted into the view it is to be shown in, when that is smaller than the
  // picture: its reduction (Reduce), so that a window smaller than the largest it may become
  // shows its final picture at once. It says the same full size as the picture. Made as the
  // picture is (Target::Shown), and made again for a picture kept while the view changes
  // (viewer::Controller): the one part of a shared picture that changes, under its own mutex,
  // from any thread. Null when none was made.
  std::shared_ptr<const Picture> Fitted() const {
    std::lock_guard lock(fitted_.Mu);
    return fitted_.Fit;
  }
  void SetFitted(std::shared_ptr<const Picture> fitted) const {
    std::lock_guard lock(fitted_.Mu);
    fitted_.Fit = std::move(fitted);
  }

 private:
  // Moved only with the picture, before anything shares it: the move takes no lock.
  struct fittedSlot {
    std::mutex Mu;
    std::shared_ptr<const Picture> Fit;
    fittedSlot() = default;
    fittedSlot(fittedSlot&& other) noexcept : Fit(std::move(other.Fit)) {}
    fittedSlot& operator=(fittedSlot&& other) noexcept {
      Fit = std::move(other.Fit);
      return *this;
    }
  };
  mutable fittedSlot fitted_;
};

using PicturePtr = std::shared_ptr<const Picture>;

// Frees the pixel memory kept for the next picture, and gives the memory the allocator holds
// free back to the system; for when no picture is expected soon (a session's end).
void ReleaseSparePixels();

}  // namespace picture
