#include "picture/animation.h"

#include <gif_lib.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "picture/colour.h"
#include "picture/decoders/gif_input.h"
#include "picture/limits.h"
#include "picture/reduce.h"

namespace picture {
namespace {

// Frames ready ahead of the screen: enough that a frame late to compose does not show, few
// enough that a paused animation holds little.
constexpr std::size_t kReadyAhead = 3;

// The pixels of one GIF frame, as the frame claims them: a frame may be far larger than its
// screen, and only the screen is bounded by the size check. A frame beyond this ends the
// animation before any of its data is decoded.
constexpr std::int64_t kMaxFramePixels = kMaxPixels;

// GIF blocks are length-prefixed sub-blocks ended by an empty one: skipped by their lengths.
bool skipSubBlocks(std::span<const std::uint8_t> b, std::size_t& pos) {
  while (pos < b.size()) {
    const std::size_t n = b[pos];
    pos += 1 + n;
    if (n == 0) return pos <= b.size();
  }
  return false;
}

bool gifHasFrames(std::span<const std::uint8_t> b, int wanted) {
  if (b.size() < 13) return false;
  std::size_t pos = 13;
  if (b[10] & 0x80) pos += 3 * (std::size_t{2} << (b[10] & 7));
  int frames = 0;
  while (pos < b.size()) {
    const std::uint8_t kind = b[pos++];
    if (kind == 0x21) {
      if (++pos > b.size() || !skipSubBlocks(b, pos)) return false;
    } else if (kind == 0x2C) {
      if (pos + 9 > b.size()) return false;
      const std::uint8_t flags = b[pos + 8];
      pos += 9;
      if (flags & 0x80) pos += 3 * (std::size_t{2} << (flags & 7));
      // The LZW minimum code size, then the data.
      if (++pos > b.size() || !skipSubBlocks(b, pos)) return false;
      if (++frames >= wanted) return true;
    } else {
      return false;
    }
  }
  return false;
}

struct webpDemuxDeleter {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};

bool webpHasFrames(std::span<const std::uint8_t> b) {
  WebPBitstreamFeatures f{};
  if (WebPGetFeatures(b.data(), b.size(), &f) != VP8_STATUS_OK || !f.has_animation) return false;
  const WebPData data{b.data(), b.size()};
  std::unique_ptr<WebPDemuxer, webpDemuxDeleter> demux(WebPDemux(&data));
  return demux && WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT) > 1;
}

// --- GIF --------------------------------------------------------------------------------------

using decoders::GifInput;
using decoders::ReadGifInput;

// A rectangle of the canvas, clipped to it.
struct area {
  std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// GIF frames composed as browsers show them: each frame drawn over the canvas where its pixels
// are not transparent; afterwards, by its disposal, left (0, 1), cleared to transparent (2) or
// put back as it was before the frame (3). The loop count is the NETSCAPE2.0 (or ANIMEXTS1.0)
// extension's: absent, the animation plays once; 0, for ever; n, once and then n times more.
class gifFrames : public FrameComposer {
 public:
  gifFrames(std::span<const std::uint8_t> bytes, const std::atomic<bool>* stop)
      : in_{bytes}, stop_(stop) {}

  bool open() {
    in_.pos = 0;
    int err = 0;
    gif_.reset(DGifOpen(&in_, ReadGifInput, &err));
    if (!gif_) return false;
    size_ = {gif_->SWidth, gif_->SHeight};
    pending_ = {};
    disposal_ = 0;
    return WithinPixelLimit(size_.Width, size_.Height);
  }

  PixelSize Size() const override { return size_; }
  int Plays() const override {
    if (loops_ < 0) return 1;
    return loops_ == 0 ? 0 : loops_ + 1;
  }
  bool Rewind() override { return open(); }

  bool Next(Picture& canvas, int& delayMs) override {
    dispose(canvas);
    int transparent = NO_TRANSPARENT_COLOR;
    int disposal = 0;
    delayMs = 0;
    for (;;) {
      GifRecordType type;
      if (DGifGetRecordType(gif_.get(), &type) == GIF_ERROR) return false;
      if (type == TERMINATE_RECORD_TYPE) return false;
      if (type == IMAGE_DESC_RECORD_TYPE) break;
      if (type != EXTENSION_RECORD_TYPE) continue;
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif_.get(), &code, &ext) == GIF_ERROR) return false;
      if (code == GRAPHICS_EXT_FUNC_CODE && ext) {
        GraphicsControlBlock gcb{};
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) {
          transparent = gcb.TransparentColor;
          disposal = gcb.DisposalMode;
          delayMs = gcb.DelayTime * 10;
        }
      }
      bool looping = code == APPLICATION_EXT_FUNC_CODE && ext && ext[0] == 11 &&
                     (std::memcmp(ext + 1, "NETSCAPE2.0", 11) == 0 ||
                      std::memcmp(ext + 1, "ANIMEXTS1.0", 11) == 0);
      while (ext) {
        if (DGifGetExtensionNext(gif_.get(), &ext) == GIF_ERROR) return false;
        if (looping && ext && ext[0] >= 3 && ext[1] == 1) loops_ = ext[2] | ext[3] << 8;
        looping = false;
      }
    }
    if (DGifGetImageDesc(gif_.get()) == GIF_ERROR) return false;
    return draw(canvas, transparent, disposal);
  }

 private:
  // Undoes the previous frame as its disposal says, before the next is drawn.
  void dispose(Picture& canvas) {
    if (pending_.empty()) return;
    const std::size_t rowBytes = static_cast<std::size_t>((pending_.x1 - pending_.x0) * 4);
    for (std::int64_t y = pending_.y0; y < pending_.y1; ++y) {
      std::uint8_t* row = canvas.Row(y) + pending_.x0 * 4;
      if (disposal_ == DISPOSE_BACKGROUND) {
        std::memset(row, 0, rowBytes);
      } else {
        std::memcpy(row, saved_.data() + (y - pending_.y0) * static_cast<std::int64_t>(rowBytes),
                    rowBytes);
      }
    }
    pending_ = {};
  }

  bool draw(Picture& canvas, int transparent, int disposal) {
    const GifImageDesc& frame = gif_->Image;
    const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : gif_->SColorMap;
    const std::int64_t fw = frame.Width, fh = frame.Height;
    if (!colours || fw < 1 || fh < 1 || fw * fh > kMaxFramePixels) return false;
    const area on{std::max<std::int64_t>(frame.Left, 0), std::max<std::int64_t>(frame.Top, 0),
                  std::min<std::int64_t>(frame.Left + fw, size_.Width),
                  std::min<std::int64_t>(frame.Top + fh, size_.Height)};

    if (!on.empty() && (disposal == DISPOSE_BACKGROUND || disposal == DISPOSE_PREVIOUS)) {
      pending_ = on;
      disposal_ = disposal;
      if (disposal == DISPOSE_PREVIOUS) {
        const std::size_t rowBytes = static_cast<std::size_t>((on.x1 - on.x0) * 4);
        saved_.resize(rowBytes * static_cast<std::size_t>(on.y1 - on.y0));
        for (std::int64_t y = on.y0; y < on.y1; ++y) {
          std::memcpy(saved_.data() + (y - on.y0) * static_cast<std::int64_t>(rowBytes),
                      canvas.Row(y) + on.x0 * 4, rowBytes);
        }
      }
    }
    if (on.empty()) return skipData();

    line_.resize(static_cast<std::size_t>(fw));
    auto put = [&](std::int64_t fy) {
      const std::int64_t y = frame.Top + fy;
      if (y < on.y0 || y >= on.y1) return;
      std::uint8_t* row = canvas.Row(y);
      for (std::int64_t x = on.x0; x < on.x1; ++x) {
        const int index = line_[static_cast<std::size_t>(x - frame.Left)];
        if (index == transparent || index >= colours->ColorCount) continue;
        const GifColorType& c = colours->Colors[index];
        std::uint8_t* px = row + x * 4;
        px[0] = c.Red;
        px[1] = c.Green;
        px[2] = c.Blue;
        px[3] = 255;
      }
    };
    auto read = [&] {
      if (stop_ && stop_->load(std::memory_order_relaxed)) return false;
      return DGifGetLine(gif_.get(), line_.data(), static_cast<int>(fw)) != GIF_ERROR;
    };
    if (frame.Interlace) {
      constexpr int kStart[] = {0, 4, 2, 1};
      constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (std::int64_t fy = kStart[pass]; fy < fh; fy += kStep[pass]) {
          if (!read()) return false;
          put(fy);
        }
      }
      return true;
    }
    // Rows below the canvas are never shown: their data is skipped, not decoded.
    const std::int64_t lastVisible = on.y1 - frame.Top;
    for (std::int64_t fy = 0; fy < lastVisible; ++fy) {
      if (!read()) return false;
      put(fy);
    }
    return lastVisible == fh || skipRest();
  }

  // Steps over a frame's image data without decoding it.
  bool skipData() {
    int codeSize = 0;
    GifByteType* block = nullptr;
    if (DGifGetCode(gif_.get(), &codeSize, &block) == GIF_ERROR) return false;
    while (block) {
      if (DGifGetCodeNext(gif_.get(), &block) == GIF_ERROR) return false;
    }
    return true;
  }

  // Steps over the rest of a frame's data once the rows that show were decoded.
  bool skipRest() {
    GifByteType* block = nullptr;
    do {
      if (DGifGetCodeNext(gif_.get(), &block) == GIF_ERROR) return false;
    } while (block);
    return true;
  }

  GifInput in_;
  const std::atomic<bool>* stop_;
  decoders::GifFile gif_;
  PixelSize size_;
  // -1 without a loop extension.
  int loops_ = -1;
  // The previous frame's area on the canvas and its disposal, to undo before the next frame;
  // what lay there before it, for disposal 3.
  area pending_;
  int disposal_ = 0;
  std::vector<std::uint8_t> saved_;
  std::vector<GifByteType> line_;
};

// --- WebP -------------------------------------------------------------------------------------

struct webpAnimDeleter {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

// libwebp composes the frames itself (blending and disposal as WebP defines them); its
// loop_count is the number of passes, 0 for ever.
class webpFrames : public FrameComposer {
 public:
  bool open(std::span<const std::uint8_t> bytes) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return false;
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    const WebPData data{bytes.data(), bytes.size()};
    dec_.reset(WebPAnimDecoderNew(&data, &options));
    if (!dec_ || !WebPAnimDecoderGetInfo(dec_.get(), &info_)) return false;
    return WithinPixelLimit(info_.canvas_width, info_.canvas_height);
  }

  PixelSize Size() const override { return {info_.canvas_width, info_.canvas_height}; }
  int Plays() const override {
    return static_cast<int>(std::min<std::uint32_t>(info_.loop_count, 1 << 30));
  }
  bool Rewind() override {
    WebPAnimDecoderReset(dec_.get());
    last_ = 0;
    return true;
  }

  bool Next(Picture& canvas, int& delayMs) override {
    if (!WebPAnimDecoderHasMoreFrames(dec_.get())) return false;
    std::uint8_t* pixels = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(dec_.get(), &pixels, &timestamp)) return false;
    std::memcpy(canvas.Pixels.get(), pixels, canvas.ByteSize());
    delayMs = std::max(timestamp - last_, 0);
    last_ = timestamp;
    return true;
  }

 private:
  std::unique_ptr<WebPAnimDecoder, webpAnimDeleter> dec_;
  WebPAnimInfo info_{};
  int last_ = 0;
};

}  // namespace

int DisplayDelay(int fileMs) {
  if (fileMs <= 10) return 100;
  return std::max(fileMs, 20);
}

bool IsAnimation(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 6 && std::memcmp(bytes.data(), "GIF8", 4) == 0 && bytes[5] == 'a') {
    return gifHasFrames(bytes, 2);
  }
  if (bytes.size() >= 15 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
      std::memcmp(bytes.data() + 8, "WEBPVP8", 7) == 0) {
    return webpHasFrames(bytes);
  }
  return false;
}

std::unique_ptr<FrameComposer> FrameComposer::Open(std::span<const std::uint8_t> bytes,
                                                   const std::atomic<bool>* stop) {
  if (!IsAnimation(bytes)) return nullptr;
  if (bytes[0] == 'G') {
    auto gif = std::make_unique<gifFrames>(bytes, stop);
    if (!gif->open()) return nullptr;
    return gif;
  }
  auto webp = std::make_unique<webpFrames>();
  if (!webp->open(bytes)) return nullptr;
  return webp;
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
      frame = AreaReduce(canvas, shown.Width, shown.Height);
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
      for (const AnimationStep& step : kept) {
        if (!put(step)) return;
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
        AnimationStep step{AnimationStep::Kind::Frame, std::move(frame), DisplayDelay(delay)};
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
