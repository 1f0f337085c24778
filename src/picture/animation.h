#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "picture/frames.h"
#include "picture/picture.h"

// Animated pictures (GIF, WebP, HEIF and AVIF image sequences, JPEG XL): their frames composed
// as the formats define, in the order and for the time they are shown. The load decodes the
// first frame like any picture; what follows it is composed by the format's FrameComposer and
// played here, from the content the picture keeps, off the UI thread.
namespace picture {

// Composed frames are kept for replay while they fit in this many bytes per picture; an
// animation whose frames do not is composed again on every pass.
inline constexpr std::size_t kFrameCacheBytes = std::size_t{256} << 20;

// How long a frame whose file asks for `fileMs` milliseconds stays on screen: delays of 0 to 10
// ms are what animations made for browsers that slow them down say, and show as 100 ms as
// there; nothing is shown for less than 20 ms.
int DisplayDelay(int fileMs);

// One step of an animation for the screen.
struct AnimationStep {
  enum class Kind : std::uint8_t {
    // The next frame is not composed yet: ask again shortly.
    Pending,
    Frame,
    // Played to its end: the last frame stays.
    Ended,
  };
  Kind What = Kind::Pending;
  // The frame, at the size the picture is shown at; and how long it stays (DisplayDelay).
  PicturePtr Image;
  int DelayMs = 0;
  // The frame begins a pass after the first: the one before it ended a whole pass.
  bool Again = false;
};

// Plays an animated picture: a thread of its own composes its frames in display order, every
// pass the file asks for, each frame reduced (Reduce) to the size the picture is shown
// at, and keeps a few ready ahead of the screen. The first pass's frames are kept while they fit
// in the cache budget, and later passes replay them without composing; otherwise every pass is
// composed again. The thread waits while enough frames are ready, so an animation nobody takes
// frames from costs nothing.
//
// Contract: Start and Take are called from one thread (the UI thread), which never waits for
// the composition: the animation is opened on its own thread. The animation owns its thread and
// shares the content; the destructor stops the thread and waits for it, which a GIF frame being
// composed lets go of between its rows, an image sequence's between its bands (a WebP or JPEG
// XL frame, once its library decoded it).
class Animation {
 public:
  // The animation of `content` shown at `shown` (the canvas's size, or smaller; a larger size is
  // the canvas's); nullptr when the content is no animation (IsAnimation). An animation that
  // cannot be opened after all ends at once.
  // Each frame is shown through `colour` when given (the first frame's conversion to sRGB).
  static std::unique_ptr<Animation> Start(base::SharedBytes content, PixelSize shown,
                                          std::shared_ptr<const ColourTransform> colour = nullptr,
                                          std::size_t cacheBytes = kFrameCacheBytes);
  ~Animation();
  Animation(const Animation&) = delete;
  Animation& operator=(const Animation&) = delete;

  // The next step, without waiting. The first frame taken is the animation's first.
  AnimationStep Take();

  // Whether the first pass was kept whole for replay (once it was composed).
  bool Cached() const;

 private:
  Animation(base::SharedBytes content, PixelSize shown,
            std::shared_ptr<const ColourTransform> colour, std::size_t cacheBytes);
  void run();
  void play(FrameComposer& composer);
  // Hands a step on, waiting while enough are ready; false once stopped.
  bool put(AnimationStep step);

  const base::SharedBytes content_;
  const PixelSize shown_;
  const std::shared_ptr<const ColourTransform> colour_;
  const std::size_t cacheBytes_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<AnimationStep> ready_;
  bool stop_ = false;
  bool cached_ = false;
  std::thread worker_;
};

}  // namespace picture
