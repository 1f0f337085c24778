#include "picture/animation.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "picture/colour.h"
#include "picture/reduce.h"

namespace picture {
namespace {

// Frames ready ahead of the screen: enough that a frame late to compose does not show, few
// enough that a paused animation holds little.
constexpr std::size_t kReadyAhead = 3;

}  // namespace

int DisplayDelay(int fileMs) {
  if (fileMs <= 10) return 100;
  return std::max(fileMs, 20);
}

std::unique_ptr<Animation> Animation::Start(base::SharedBytes content, PixelSize shown,
                                            std::shared_ptr<const ColourTransform> colour,
                                            std::size_t cacheBytes) {
  if (!content || !IsAnimation(*content)) return nullptr;
  auto animation = std::unique_ptr<Animation>(
      new Animation(std::move(content), shown, std::move(colour), cacheBytes));
  animation->worker_ = std::thread([a = animation.get()] { a->run(); });
  return animation;
}

Animation::Animation(base::SharedBytes content, PixelSize shown,
                     std::shared_ptr<const ColourTransform> colour, std::size_t cacheBytes)
    : content_(std::move(content)),
      shown_(shown),
      colour_(std::move(colour)),
      cacheBytes_(cacheBytes) {}

Animation::~Animation() {
  stopping_ = true;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  room_.notify_all();
  if (worker_.joinable()) worker_.join();
}

AnimationStep Animation::Take() {
  std::lock_guard lock(mu_);
  if (ready_.empty()) return {};
  AnimationStep step = std::move(ready_.front());
  // The end stays, for every later Take.
  if (step.What == AnimationStep::Kind::Ended) return step;
  ready_.pop_front();
  room_.notify_one();
  return step;
}

bool Animation::Cached() const {
  std::lock_guard lock(mu_);
  return cached_;
}

bool Animation::put(AnimationStep step) {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return stop_ || ready_.size() < kReadyAhead; });
  if (stop_) return false;
  ready_.push_back(std::move(step));
  return true;
}

void Animation::run() {
  try {
    if (std::unique_ptr<FrameComposer> composer = FrameComposer::Open(*content_, &stopping_)) {
      play(*composer);
    }
  } catch (const std::bad_alloc&) {
    // Frames that do not fit into memory end the animation where it is.
  }
  put(AnimationStep{AnimationStep::Kind::Ended, nullptr, 0});
}

void Animation::play(FrameComposer& composer) {
  const PixelSize size = composer.Size();
  // Never larger than the canvas, never empty.
  const PixelSize shown{std::clamp<std::int64_t>(shown_.Width, 1, size.Width),
                        std::clamp<std::int64_t>(shown_.Height, 1, size.Height)};
  // Reduced before it is converted: the conversion then costs the shown pixels only.
  auto sized = [&](const Picture& canvas) -> std::unique_ptr<Picture> {
    std::unique_ptr<Picture> frame;
    if (shown.Width < size.Width || shown.Height < size.Height) {
      frame = Reduce(canvas, shown.Width, shown.Height);
    } else {
      frame = Picture::Uninitialised(size.Width, size.Height);
      std::memcpy(frame->Pixels.get(), canvas.Pixels.get(), canvas.ByteSize());
    }
    if (frame && colour_) {
      colour_->Apply(frame->Pixels.get(), static_cast<std::size_t>(frame->Width * frame->Height));
    }
    return frame;
  };
  std::unique_ptr<Picture> canvas = Picture::Zeroed(size.Width, size.Height);
  std::vector<AnimationStep> kept;
  std::size_t keptBytes = 0;
  bool keeping = true;
  for (int pass = 0;; ++pass) {
    if (pass > 0 && keeping) {
      bool first = true;
      for (AnimationStep step : kept) {
        step.Again = std::exchange(first, false);
        if (!put(std::move(step))) return;
      }
    } else {
      if (pass > 0) {
        if (!composer.Rewind()) return;
        std::memset(canvas->Pixels.get(), 0, canvas->ByteSize());
      }
      std::size_t frames = 0;
      int delay = 0;
      while (composer.Next(*canvas, delay)) {
        std::unique_ptr<Picture> frame = sized(*canvas);
        if (!frame) return;
        const std::size_t bytes = frame->ByteSize();
        AnimationStep step{AnimationStep::Kind::Frame, std::move(frame), DisplayDelay(delay),
                           pass > 0 && frames == 0};
        if (pass == 0 && keeping) {
          keeping = keptBytes + bytes <= cacheBytes_;
          if (keeping) {
            keptBytes += bytes;
            kept.push_back(step);
          } else {
            kept = {};
          }
        }
        if (!put(std::move(step))) return;
        ++frames;
      }
      // A pass that shows nothing new ends the animation: one frame is a still picture, and
      // a pass that breaks at its start would only spin.
      if (frames < 2) return;
      if (pass == 0 && keeping) {
        std::lock_guard lock(mu_);
        cached_ = true;
      }
    }
    const int plays = composer.Plays();
    if (plays != 0 && pass + 1 >= plays) return;
  }
}

}  // namespace picture
