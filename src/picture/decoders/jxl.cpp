#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/stderr.h"
#include "picture/decoders/cicp.h"
#include "picture/decoders/codecs.h"
#include "picture/frames.h"
#include "picture/limits.h"

namespace picture::decoders {
namespace {

// What libjxl may allocate through its memory manager for one decode: its own working state,
// bounded whatever the file claims, and room for a few copies of the picture it decodes.
constexpr std::size_t kLibraryBaseBytes = std::size_t{1} << 30;
constexpr std::size_t kLibraryBytesPerPixel = 16;

// Counts what libjxl allocates through it and refuses what would pass the cap. libjxl calls it
// from its worker threads at once, hence the atomic count. Each block carries its size in a
// header ahead of what libjxl sees, kept at malloc's alignment.
struct Budget {
  std::atomic<std::size_t> used{0};
  std::atomic<std::size_t> cap{kLibraryBaseBytes};
};

constexpr std::size_t kHeader = alignof(std::max_align_t);

void* budgetAlloc(void* opaque, std::size_t size) {
  auto* b = static_cast<Budget*>(opaque);
  if (size > b->cap.load() || size + kHeader < size) return nullptr;
  if (b->used.fetch_add(size) + size > b->cap.load()) {
    b->used.fetch_sub(size);
    return nullptr;
  }
  auto* block = static_cast<std::uint8_t*>(std::malloc(size + kHeader));
  if (!block) {
    b->used.fetch_sub(size);
    return nullptr;
  }
  *reinterpret_cast<std::size_t*>(block) = size;
  return block + kHeader;
}

void budgetFree(void* opaque, void* address) {
  if (!address) return;
  auto* block = static_cast<std::uint8_t*>(address) - kHeader;
  static_cast<Budget*>(opaque)->used.fetch_sub(*reinterpret_cast<std::size_t*>(block));
  std::free(block);
}

struct DecoderDeleter {
  void operator()(JxlDecoder* d) const { JxlDecoderDestroy(d); }
};
struct RunnerDeleter {
  void operator()(void* r) const { JxlThreadParallelRunnerDestroy(r); }
};
using DecoderPtr = std::unique_ptr<JxlDecoder, DecoderDeleter>;

// A decoder over all the bytes, whose allocations count against `budget` (which outlives it).
DecoderPtr makeDecoder(std::span<const std::uint8_t> bytes, Budget& budget, int events) {
  const JxlMemoryManager manager{&budget, budgetAlloc, budgetFree};
  DecoderPtr dec(JxlDecoderCreate(&manager));
  if (!dec || JxlDecoderSubscribeEvents(dec.get(), events) != JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(dec.get(), bytes.data(), bytes.size()) != JXL_DEC_SUCCESS) {
    return nullptr;
  }
  JxlDecoderCloseInput(dec.get());
  return dec;
}

// The size shown: libjxl turns the picture upright itself, and orientations 5 to 8 exchange
// its sides.
void displayedSize(const JxlBasicInfo& basic, std::int64_t& width, std::int64_t& height) {
  const bool exchanged = basic.orientation >= JXL_ORIENT_TRANSPOSE;
  width = exchanged ? basic.ysize : basic.xsize;
  height = exchanged ? basic.xsize : basic.ysize;
}

bool isWhite(const JxlColorEncoding& e, JxlWhitePoint w) {
  return e.white_point == w;
}

// The code points of a colour encoding, or false where H.273 has none for it.
bool toCicp(const JxlColorEncoding& e, Cicp& out) {
  if (e.color_space != JXL_COLOR_SPACE_RGB && e.color_space != JXL_COLOR_SPACE_GRAY) return false;
  Cicp c;
  if (e.color_space == JXL_COLOR_SPACE_GRAY) {
    // Grey levels carry no primaries; with D65 white they are sRGB's greys.
    if (!isWhite(e, JXL_WHITE_POINT_D65)) return false;
    c.Primaries = 1;
  } else if (e.primaries == JXL_PRIMARIES_SRGB && isWhite(e, JXL_WHITE_POINT_D65)) {
    c.Primaries = 1;
  } else if (e.primaries == JXL_PRIMARIES_2100 && isWhite(e, JXL_WHITE_POINT_D65)) {
    c.Primaries = 9;
  } else if (e.primaries == JXL_PRIMARIES_P3 && isWhite(e, JXL_WHITE_POINT_DCI)) {
    c.Primaries = 11;
  } else if (e.primaries == JXL_PRIMARIES_P3 && isWhite(e, JXL_WHITE_POINT_D65)) {
    c.Primaries = 12;
  } else {
    return false;
  }
  switch (e.transfer_function) {
    case JXL_TRANSFER_FUNCTION_709:
      c.Transfer = 1;
      break;
    case JXL_TRANSFER_FUNCTION_SRGB:
      c.Transfer = 13;
      break;
    case JXL_TRANSFER_FUNCTION_LINEAR:
      c.Transfer = 8;
      break;
    case JXL_TRANSFER_FUNCTION_PQ:
      c.Transfer = kTransferPq;
      break;
    case JXL_TRANSFER_FUNCTION_HLG:
      c.Transfer = kTransferHlg;
      break;
    case JXL_TRANSFER_FUNCTION_DCI:
      c.Transfer = 17;
      break;
    case JXL_TRANSFER_FUNCTION_GAMMA:
      // libjxl holds the exponent's inverse: 1 / 2.2 for a gamma of 2.2.
      if (std::abs(e.gamma * 2.2 - 1) < 1e-3) {
        c.Transfer = 4;
      } else if (std::abs(e.gamma * 2.8 - 1) < 1e-3) {
        c.Transfer = 5;
      } else {
        return false;
      }
      break;
    default:
      return false;
  }
  out = c;
  return true;
}

// The colours of the pixels libjxl will give, read at the colour encoding event. A lossy
// (XYB) picture tagged with a profile would come out in linear sRGB, too coarse for 8 bits, so
// libjxl is asked for sRGB itself; a lossy picture tagged by code points comes out in them.
// Code points where they describe the pixels, else the ICC profile libjxl has for them (the
// embedded one, or one it makes from the encoding). The probe and the decode both call this, so
// what the probe says is what the decode gives.
void readColours(JxlDecoder* dec, const JxlBasicInfo& basic, Info& out) {
  JxlColorEncoding original{};
  if (!basic.uses_original_profile &&
      JxlDecoderGetColorAsEncodedProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                         &original) != JXL_DEC_SUCCESS) {
    JxlColorEncoding srgb{};
    srgb.color_space = basic.num_color_channels == 1 ? JXL_COLOR_SPACE_GRAY : JXL_COLOR_SPACE_RGB;
    srgb.white_point = JXL_WHITE_POINT_D65;
    srgb.primaries = JXL_PRIMARIES_SRGB;
    srgb.transfer_function = JXL_TRANSFER_FUNCTION_SRGB;
    srgb.rendering_intent = JXL_RENDERING_INTENT_PERCEPTUAL;
    JxlDecoderSetPreferredColorProfile(dec, &srgb);
  }
  JxlColorEncoding data{};
  if (JxlDecoderGetColorAsEncodedProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &data) ==
          JXL_DEC_SUCCESS &&
      toCicp(data, out.Colours)) {
    return;
  }
  std::size_t size = 0;
  if (JxlDecoderGetICCProfileSize(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) !=
          JXL_DEC_SUCCESS ||
      size == 0 || size > kMaxColourProfileBytes) {
    return;
  }
  std::vector<std::uint8_t> icc(size);
  if (JxlDecoderGetColorAsICCProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, icc.data(),
                                     size) == JXL_DEC_SUCCESS) {
    out.ColourProfile = std::move(icc);
  }
}

// The extra channel holding a CMYK picture's black (K), or -1: libjxl gives the cyan, magenta
// and yellow as the colour channels and the black beside them.
int blackChannel(JxlDecoder* dec, const JxlBasicInfo& basic) {
  for (std::uint32_t i = 0; i < basic.num_extra_channels; ++i) {
    JxlExtraChannelInfo extra{};
    if (JxlDecoderGetExtraChannelInfo(dec, i, &extra) == JXL_DEC_SUCCESS &&
        extra.type == JXL_CHANNEL_BLACK)
      return static_cast<int>(i);
  }
  return -1;
}

// A picture with a black channel whose profile is a CMYK one; its samples, like Adobe's, are
// inverted (the largest value is no ink).
bool isCmyk(int black, const std::vector<std::uint8_t>& profile) {
  return black >= 0 && profile.size() >= 20 && std::memcmp(&profile[16], "CMYK", 4) == 0;
}

// Inverted CMYK to opaque RGB by the plain formula, for a picture whose profile cannot convert
// them.
void cmykToRgba(std::uint8_t* px, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i, px += 4) {
    const unsigned k = px[3];
    for (int c = 0; c < 3; ++c)
      px[c] = static_cast<std::uint8_t>((px[c] * k + 127) / 255);
    px[3] = 255;
  }
}

// An HDR picture comes from libjxl in 16 bits, a stretch of a row at a time and from several
// threads at once, and goes tone-mapped into the picture's 8-bit rows.
struct ToneMapped {
  const ToneMapper* mapper;
  std::uint8_t* pixels;
  std::size_t width;
};

void toneMapStretch(void* opaque, std::size_t x, std::size_t y, std::size_t count,
                    const void* pixels) {
  const auto* t = static_cast<const ToneMapped*>(opaque);
  t->mapper->Apply(static_cast<const std::uint16_t*>(pixels), t->pixels + (y * t->width + x) * 4,
                   count);
}

// The CMY samples libjxl gave in the pixels' colour channels, with their black, turned into RGB
// by the picture's profile (the sink's conversion), else by the plain formula; alpha is kept.
void toRgb(std::uint8_t* pixels, const std::vector<std::uint8_t>& blacks, bool alpha,
           RowSink& sink) {
  constexpr std::size_t kStep = 4096;
  std::uint8_t kept[kStep];
  for (std::size_t at = 0; at < blacks.size(); at += kStep) {
    const std::size_t n = std::min(kStep, blacks.size() - at);
    std::uint8_t* px = pixels + at * 4;
    for (std::size_t i = 0; i < n; ++i) {
      kept[i] = px[i * 4 + 3];
      px[i * 4 + 3] = blacks[at + i];
    }
    if (!sink.ConvertCmyk(px, n, true)) cmykToRgba(px, n);
    if (alpha) {
      for (std::size_t i = 0; i < n; ++i)
        px[i * 4 + 3] = kept[i];
    }
  }
}

// An animation's frames are counted up to this many: enough to tell one of more frames from a
// still, and few enough that counting the headers of a hostile file of tiny frames stays cheap.
constexpr std::int64_t kMaxCountedFrames = 1 << 16;

// The displayed frames (libjxl coalesces the layers of one into it), up to `most`, read from the
// frame headers alone: libjxl steps over the pixels of frames whose image is not asked for.
std::int64_t countFrames(std::span<const std::uint8_t> bytes, std::int64_t most) {
  Budget budget;
  DecoderPtr dec = makeDecoder(bytes, budget, JXL_DEC_FRAME);
  std::int64_t frames = 0;
  while (dec && frames < most && JxlDecoderProcessInput(dec.get()) == JXL_DEC_FRAME)
    ++frames;
  return frames;
}

// A frame's duration in ticks of tps_denominator / tps_numerator seconds, in milliseconds.
int durationMs(const JxlAnimationHeader& a, std::uint32_t ticks) {
  if (a.tps_numerator == 0) return 0;
  const double ms = 1000.0 * ticks * a.tps_denominator / a.tps_numerator;
  return static_cast<int>(std::clamp(std::round(ms), 0.0, double{1 << 30}));
}

// The frames of an animation as libjxl coalesces them (blending, each frame whole on the
// canvas), decoded on as many threads as the machine has into the canvas, an HDR one tone-mapped
// as it comes. The colours come as the probe says (readColours asks libjxl the same), so the
// animation converts every frame by the first frame's transform. libjxl decodes a frame whole:
// `stop` is looked at between frames.
class jxlFrames : public FrameComposer {
 public:
  jxlFrames(std::span<const std::uint8_t> bytes, const std::atomic<bool>* stop)
      : bytes_(bytes), stop_(stop) {}

  bool open() {
    runner_.reset(
        JxlThreadParallelRunnerCreate(nullptr, JxlThreadParallelRunnerDefaultNumWorkerThreads()));
    return runner_ && start();
  }

  PixelSize Size() const override { return {width_, height_}; }
  int Plays() const override {
    return static_cast<int>(std::min<std::uint32_t>(basic_.animation.num_loops, 1 << 30));
  }
  bool Rewind() override { return start(); }

  bool Next(Picture& canvas, int& delayMs) override {
    if (!dec_ || (stop_ && stop_->load())) return false;
    const base::QuietStderr quiet;
    std::uint32_t ticks = 0;
    for (;;) {
      switch (JxlDecoderProcessInput(dec_.get())) {
        case JXL_DEC_FRAME: {
          JxlFrameHeader header{};
          if (JxlDecoderGetFrameHeader(dec_.get(), &header) != JXL_DEC_SUCCESS) return fail();
          ticks = header.duration;
          break;
        }
        case JXL_DEC_NEED_IMAGE_OUT_BUFFER:
          if (canvas.Width != width_ || canvas.Height != height_ || !output(canvas)) return fail();
          break;
        case JXL_DEC_FULL_IMAGE:
          delayMs = durationMs(basic_.animation, ticks);
          return true;
        default:
          // The end of the frames, an error, or bytes that end early.
          return fail();
      }
    }
  }

 private:
  bool fail() {
    dec_.reset();
    return false;
  }

  // A fresh decoder up to the colours, as the probe reads them; false where the animation
  // cannot be played so.
  bool start() {
    const base::QuietStderr quiet;
    dec_.reset();
    budget_.cap = kLibraryBaseBytes;
    DecoderPtr dec = makeDecoder(
        bytes_, budget_,
        JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME | JXL_DEC_FULL_IMAGE);
    if (!dec ||
        JxlDecoderSetParallelRunner(dec.get(), JxlThreadParallelRunner, runner_.get()) !=
            JXL_DEC_SUCCESS ||
        JxlDecoderSetUnpremultiplyAlpha(dec.get(), JXL_TRUE) != JXL_DEC_SUCCESS)
      return false;
    for (;;) {
      const JxlDecoderStatus st = JxlDecoderProcessInput(dec.get());
      if (st == JXL_DEC_BASIC_INFO) {
        if (JxlDecoderGetBasicInfo(dec.get(), &basic_) != JXL_DEC_SUCCESS) return false;
        displayedSize(basic_, width_, height_);
        if (!basic_.have_animation || !WithinPixelLimit(width_, height_)) return false;
        budget_.cap =
            kLibraryBaseBytes + static_cast<std::size_t>(width_ * height_) * kLibraryBytesPerPixel;
      } else if (st == JXL_DEC_COLOR_ENCODING) {
        Info info;
        readColours(dec.get(), basic_, info);
        if (isCmyk(blackChannel(dec.get(), basic_), info.ColourProfile)) return false;
        mapper_.reset();
        if (IsHdr(info.Colours)) mapper_ = std::make_unique<ToneMapper>(info.Colours);
        dec_ = std::move(dec);
        return true;
      } else {
        return false;
      }
    }
  }

  // Where libjxl puts the next frame: the canvas, straight or through the tone mapping.
  bool output(Picture& canvas) {
    if (mapper_) {
      toneMapped_ = {mapper_.get(), canvas.Pixels.get(), static_cast<std::size_t>(width_)};
      const JxlPixelFormat format{4, JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0};
      return JxlDecoderSetImageOutCallback(dec_.get(), &format, toneMapStretch, &toneMapped_) ==
             JXL_DEC_SUCCESS;
    }
    const JxlPixelFormat format{4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    std::size_t wanted = 0;
    return JxlDecoderImageOutBufferSize(dec_.get(), &format, &wanted) == JXL_DEC_SUCCESS &&
           wanted == canvas.ByteSize() &&
           JxlDecoderSetImageOutBuffer(dec_.get(), &format, canvas.Pixels.get(), wanted) ==
               JXL_DEC_SUCCESS;
  }

  const std::span<const std::uint8_t> bytes_;
  const std::atomic<bool>* const stop_;
  std::unique_ptr<void, RunnerDeleter> runner_;
  // Outlives the decoder, whose allocations it counts.
  Budget budget_;
  DecoderPtr dec_;
  JxlBasicInfo basic_{};
  std::int64_t width_ = 0, height_ = 0;
  std::unique_ptr<ToneMapper> mapper_;
  ToneMapped toneMapped_{};
};

}  // namespace

// Debian's libjxl prints every failure it meets (a file cut short, a damaged one) to standard
// error, with no switch to turn it off, and the host may read the plug-in's standard error.
Status ProbeJxl(std::span<const std::uint8_t> bytes, Info& out) {
  const base::QuietStderr quiet;
  Budget budget;
  DecoderPtr dec = makeDecoder(bytes, budget, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING);
  if (!dec) return Status::Unsupported;
  Info info;
  info.Format = "jxl";
  JxlBasicInfo basic{};
  bool haveBasic = false;
  for (;;) {
    const JxlDecoderStatus st = JxlDecoderProcessInput(dec.get());
    if (st == JXL_DEC_BASIC_INFO) {
      if (JxlDecoderGetBasicInfo(dec.get(), &basic) != JXL_DEC_SUCCESS) return Status::Unsupported;
      haveBasic = true;
      displayedSize(basic, info.Width, info.Height);
      info.Animated = basic.have_animation != 0;
      info.BitDepth = static_cast<int>(basic.bits_per_sample);
      info.Alpha = basic.alpha_bits > 0;
    } else if (st == JXL_DEC_COLOR_ENCODING) {
      readColours(dec.get(), basic, info);
      info.Cmyk = isCmyk(blackChannel(dec.get(), basic), info.ColourProfile);
      // A CMYK animation's frames would need the sink's conversion, which no frame has: it
      // shows as its first frame.
      if (info.Animated && !info.Cmyk) info.Frames = countFrames(bytes, kMaxCountedFrames);
      info.Animated = info.Frames > 1;
      break;
    } else {
      // The header ends before its colours: the size still stands, the colours are absent.
      if (!haveBasic) return Status::Unsupported;
      break;
    }
  }
  out = std::move(info);
  return Status::Ok;
}

// libjxl decodes the first frame whole (an animation's first frame as shown, composed by
// libjxl) on as many threads as the machine has, straight into the sink's memory where it
// offers the whole picture. It reports no rows of a picture it could not finish.
Status DecodeJxl(std::span<const std::uint8_t> bytes, RowSink& sink) {
  const base::QuietStderr quiet;
  Budget budget;
  DecoderPtr dec =
      makeDecoder(bytes, budget, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE);
  if (!dec) return Status::Damaged;
  std::unique_ptr<void, RunnerDeleter> runner(
      JxlThreadParallelRunnerCreate(nullptr, JxlThreadParallelRunnerDefaultNumWorkerThreads()));
  if (!runner ||
      JxlDecoderSetParallelRunner(dec.get(), JxlThreadParallelRunner, runner.get()) !=
          JXL_DEC_SUCCESS ||
      JxlDecoderSetUnpremultiplyAlpha(dec.get(), JXL_TRUE) != JXL_DEC_SUCCESS) {
    return Status::OutOfMemory;
  }
  BandWriter out(sink);
  JxlBasicInfo basic{};
  Info info;
  std::int64_t width = 0, height = 0;
  std::unique_ptr<ToneMapper> mapper;
  ToneMapped toneMapped{};
  // A CMYK picture's black channel, and its samples.
  int black = -1;
  std::vector<std::uint8_t> blacks;
  // The whole picture's memory, which libjxl decodes into.
  std::uint8_t* image = nullptr;
  for (;;) {
    switch (JxlDecoderProcessInput(dec.get())) {
      case JXL_DEC_BASIC_INFO:
        if (JxlDecoderGetBasicInfo(dec.get(), &basic) != JXL_DEC_SUCCESS) return Status::Damaged;
        displayedSize(basic, width, height);
        if (!WithinPixelLimit(width, height)) return Status::TooManyPixels;
        budget.cap =
            kLibraryBaseBytes + static_cast<std::size_t>(width * height) * kLibraryBytesPerPixel;
        break;
      case JXL_DEC_COLOR_ENCODING:
        readColours(dec.get(), basic, info);
        if (IsHdr(info.Colours)) mapper = std::make_unique<ToneMapper>(info.Colours);
        black = blackChannel(dec.get(), basic);
        if (!isCmyk(black, info.ColourProfile)) black = -1;
        break;
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        // Asked once only: the decode ends with the first full image.
        if (out.Next() != 0 || out.BandRows() != 0) return Status::Damaged;
        if (Status st = out.Start(width, height, true); st != Status::Ok) return st;
        std::uint8_t* pixels = out.Open();
        image = pixels;
        if (mapper) {
          toneMapped = {mapper.get(), pixels, static_cast<std::size_t>(width)};
          const JxlPixelFormat format{4, JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0};
          if (JxlDecoderSetImageOutCallback(dec.get(), &format, toneMapStretch, &toneMapped) !=
              JXL_DEC_SUCCESS) {
            return Status::Damaged;
          }
        } else {
          const JxlPixelFormat format{4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
          const std::size_t size = static_cast<std::size_t>(width * height) * 4;
          std::size_t wanted = 0;
          if (JxlDecoderImageOutBufferSize(dec.get(), &format, &wanted) != JXL_DEC_SUCCESS ||
              wanted != size ||
              JxlDecoderSetImageOutBuffer(dec.get(), &format, pixels, size) != JXL_DEC_SUCCESS) {
            return Status::Damaged;
          }
          if (black >= 0) {
            const JxlPixelFormat one{1, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
            blacks.resize(size / 4);
            if (JxlDecoderSetExtraChannelBuffer(dec.get(), &one, blacks.data(), blacks.size(),
                                                static_cast<std::uint32_t>(black)) !=
                JXL_DEC_SUCCESS) {
              return Status::Damaged;
            }
          }
        }
        break;
      }
      case JXL_DEC_FULL_IMAGE:
        if (out.BandRows() == 0) return Status::Damaged;
        if (black >= 0) toRgb(image, blacks, basic.alpha_bits > 0, sink);
        return out.Close();
      default:
        // An error, bytes that end early, or a file with no frame.
        return Status::Damaged;
    }
  }
}

bool JxlAnimated(std::span<const std::uint8_t> bytes) {
  const base::QuietStderr quiet;
  return countFrames(bytes, 2) > 1;
}

std::unique_ptr<FrameComposer> OpenJxlFrames(std::span<const std::uint8_t> bytes,
                                             const std::atomic<bool>* stop) {
  auto frames = std::make_unique<jxlFrames>(bytes, stop);
  if (!frames->open()) return nullptr;
  return frames;
}

}  // namespace picture::decoders
