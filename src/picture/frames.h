#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "picture/picture.h"

// The frames of an animated picture (GIF, WebP, HEIF and AVIF sequences, JPEG XL) as its format
// composes them, one after another: the interface the formats' decoders implement and the
// animation plays.
namespace picture {

// Whether the bytes are an animation of more than one frame. Reads the block structure only
// (no pixels); never fails: damaged bytes are simply not an animation.
bool IsAnimation(std::span<const std::uint8_t> bytes);

// Composes an animation's frames in order onto a canvas of the logical screen's size, one pass
// at a time. Used by one thread; borrows the bytes, which must outlive it. Memory that cannot be
// had throws std::bad_alloc, from Open and from Next.
class FrameComposer {
 public:
  // The composer of an animation, by the codec the bytes' signature names; nullptr for other
  // bytes (IsAnimation), or when the animation cannot be opened or its canvas is beyond the
  // pixel limit. Once `stop` (if given) is set, a frame being composed is given up as soon as
  // its codec lets go: a GIF's between its rows, an image sequence's between its bands, a WebP's
  // or a JPEG XL's once its library decoded it.
  static std::unique_ptr<FrameComposer> Open(std::span<const std::uint8_t> bytes,
                                             const std::atomic<bool>* stop = nullptr);
  virtual ~FrameComposer() = default;

  // The canvas: the GIF's logical screen, the WebP's canvas, the sequence's sample size, the
  // JPEG XL's picture as shown.
  virtual PixelSize Size() const = 0;
  // Composes the next frame onto `canvas` (Size(), holding the frame before it, transparent black
  // before the first) and gives the file's delay in milliseconds; false at the end of the
  // frames or where the rest cannot be decoded (the frames so far are the animation).
  virtual bool Next(Picture& canvas, int& delayMs) = 0;
  // Back to before the first frame, for the next pass; the caller clears the canvas.
  virtual bool Rewind() = 0;
  // How many passes the file asks for, 0 for ever; known once the first pass was composed.
  virtual int Plays() const = 0;
};

}  // namespace picture
