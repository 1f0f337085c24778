#include <gif_lib.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "picture/decoders/codecs.h"
#include "picture/frames.h"
#include "picture/limits.h"

// GIF through giflib: the first frame as the picture, and the frames of an animation composed
// one after another. Both read the bytes in memory, and draw an image's rows onto a canvas of
// the logical screen's size in the same way.
namespace picture::decoders {
namespace {

// The pixels of one image, as its descriptor claims them: an image may be far larger than its
// screen, and only the screen is bounded by the size check. This bounds the LZW work that a tiny
// file can ask for; an image beyond it is refused before any of its data is decoded.
constexpr std::int64_t kMaxFramePixels = kMaxPixels;

// An interlaced image stores its rows in four passes, each from its first row in steps.
struct interlacePass {
  int first;
  int step;
};
constexpr interlacePass kInterlacePasses[] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};

// The bytes giflib reads from and how far it has read; giflib's UserData while a file is open.
// Must outlive the file.
struct gifInput {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
};

// giflib's read callback over a gifInput: never past the end of the bytes.
int readGifInput(GifFileType* gif, GifByteType* buf, int n) {
  auto* in = static_cast<gifInput*>(gif->UserData);
  const std::size_t k = std::min(static_cast<std::size_t>(n), in->bytes.size() - in->pos);
  std::memcpy(buf, in->bytes.data() + in->pos, k);
  in->pos += k;
  return static_cast<int>(k);
}

struct gifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};

using gifFile = std::unique_ptr<GifFileType, gifCloser>;

// The file read from its first byte; nullptr when its header cannot be read.
gifFile openGif(gifInput& in) {
  in.pos = 0;
  int err = 0;
  return gifFile(DGifOpen(&in, readGifInput, &err));
}

// What the graphic control extension before an image says of it.
struct frameControl {
  int transparent = NO_TRANSPARENT_COLOR;
  int disposal = DISPOSAL_UNSPECIFIED;
  int delayMs = 0;
};

// Reads up to the next image descriptor and the descriptor itself, taking the control of the
// graphic control extension before it, and the loop count of a NETSCAPE2.0 (or ANIMEXTS1.0)
// extension into `loops`; false when the stream ends or breaks first.
bool seekImage(GifFileType* gif, frameControl& control, int& loops) {
  control = {};
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return false;
    if (type == IMAGE_DESC_RECORD_TYPE) return DGifGetImageDesc(gif) != GIF_ERROR;
    if (type == TERMINATE_RECORD_TYPE) return false;
    if (type != EXTENSION_RECORD_TYPE) continue;
    int code = 0;
    GifByteType* ext = nullptr;
    if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return false;
    if (code == GRAPHICS_EXT_FUNC_CODE && ext) {
      GraphicsControlBlock gcb{};
      if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) {
        control.transparent = gcb.TransparentColor;
        control.disposal = gcb.DisposalMode;
        control.delayMs = gcb.DelayTime * 10;
      }
    }
    bool looping = code == APPLICATION_EXT_FUNC_CODE && ext && ext[0] == 11 &&
                   (std::memcmp(ext + 1, "NETSCAPE2.0", 11) == 0 ||
                    std::memcmp(ext + 1, "ANIMEXTS1.0", 11) == 0);
    while (ext) {
      if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return false;
      if (looping && ext && ext[0] >= 3 && ext[1] == 1) loops = ext[2] | ext[3] << 8;
      looping = false;
    }
  }
}

// The image whose descriptor giflib read last, decoded row by row and drawn onto a canvas of the
// logical screen's size (rows of 4 × the screen's width bytes) where its pixels are not
// transparent; indexes past the colour table are transparent too. What lies outside the screen
// is never drawn. Used by one thread; borrows the file.
class imageRows {
 public:
  // Once `stop` (if given) is set, reading gives up before the next row.
  explicit imageRows(const std::atomic<bool>* stop = nullptr) : stop_(stop) {}

  // Takes the image of the descriptor just read; false where it has no colour table, no pixels
  // or more than kMaxFramePixels.
  bool open(GifFileType* gif, int transparent) {
    gif_ = gif;
    const GifImageDesc& image = gif->Image;
    colours_ = image.ColorMap ? image.ColorMap : gif->SColorMap;
    transparent_ = transparent;
    if (!colours_ || image.Width < 1 || image.Height < 1 ||
        std::int64_t{image.Width} * image.Height > kMaxFramePixels) {
      return false;
    }
    const std::int64_t screenWidth = gif->SWidth, screenHeight = gif->SHeight;
    x0_ = std::max<std::int64_t>(image.Left, 0);
    x1_ = std::min<std::int64_t>(std::int64_t{image.Left} + image.Width, screenWidth);
    shownRows_ = std::min<std::int64_t>(image.Height, screenHeight - image.Top);
    return true;
  }

  // The canvas columns [x0, x1) the image covers.
  std::int64_t x0() const { return x0_; }
  std::int64_t x1() const { return x1_; }
  // The image rows from the top that lie above the screen's bottom edge: those that can show.
  std::int64_t shownRows() const { return shownRows_; }

  // Decodes the image's next row in the order the file stores them; false where the data is
  // damaged, or reading was stopped.
  bool read() {
    if (stop_ && stop_->load(std::memory_order_relaxed)) return false;
    line_.resize(static_cast<std::size_t>(gif_->Image.Width));
    return DGifGetLine(gif_, line_.data(), gif_->Image.Width) != GIF_ERROR;
  }

  // Draws the row read last onto `row`, the canvas row it lies on.
  void draw(std::uint8_t* row) const {
    // Held in locals, which the writes to the row cannot alias.
    const GifByteType* line = line_.data();
    const GifColorType* palette = colours_->Colors;
    const int colours = colours_->ColorCount, transparent = transparent_;
    const std::int64_t left = gif_->Image.Left, x1 = x1_;
    for (std::int64_t x = x0_; x < x1; ++x) {
      const int index = line[x - left];
      if (index == transparent || index >= colours) continue;
      const GifColorType& c = palette[index];
      std::uint8_t* px = row + x * 4;
      px[0] = c.Red;
      px[1] = c.Green;
      px[2] = c.Blue;
      px[3] = 255;
    }
  }

  // Reads an interlaced image pass by pass and draws each row onto the canvas; the last pass,
  // which runs top to bottom, stops before image row `lastPassEnd`. False where read fails.
  bool readInterlaced(std::uint8_t* canvas, std::int64_t lastPassEnd) {
    const std::int64_t top = gif_->Image.Top, height = gif_->Image.Height;
    const std::int64_t screenWidth = gif_->SWidth, screenHeight = gif_->SHeight;
    for (const interlacePass& pass : kInterlacePasses) {
      const bool last = &pass == &kInterlacePasses[3];
      for (std::int64_t fy = pass.first; fy < height; fy += pass.step) {
        if (last && fy >= lastPassEnd) break;
        if (!read()) return false;
        const std::int64_t y = top + fy;
        if (y >= 0 && y < screenHeight) draw(canvas + y * screenWidth * 4);
      }
    }
    return true;
  }

 private:
  const std::atomic<bool>* const stop_;
  GifFileType* gif_ = nullptr;
  const ColorMapObject* colours_ = nullptr;
  int transparent_ = NO_TRANSPARENT_COLOR;
  std::int64_t x0_ = 0, x1_ = 0;
  std::int64_t shownRows_ = 0;
  std::vector<GifByteType> line_;
};

// The size of a colour table whose flags byte is `flags`: none unless its top bit is set.
std::size_t colourTableBytes(std::uint8_t flags) {
  return flags & 0x80 ? 3 * (std::size_t{2} << (flags & 7)) : 0;
}

// The images of a stream, counted without decoding any.
struct imageCount {
  // Image descriptors, each counted as soon as the descriptor is there.
  std::int64_t described = 0;
  // Images whose data ends within the bytes.
  std::int64_t whole = 0;
};

// Counts the images by stepping over the blocks: the header and global colour table, then
// extensions (label, sub-blocks) and images (descriptor, local colour table, code size,
// sub-blocks) until the trailer, or until `enough` images were whole. A stream that ends or
// breaks ends the count. Each step reads one byte of at most 256, so the count costs little
// even on a large file.
imageCount countImages(std::span<const std::uint8_t> b, std::int64_t enough = INT64_MAX) {
  constexpr std::size_t kScreen = 13;
  constexpr std::size_t kDescriptor = 10;
  imageCount count;
  if (b.size() < kScreen) return count;
  std::size_t p = kScreen + colourTableBytes(b[10]);
  // Steps over a run of sub-blocks that ends with an empty one; false when the bytes end first.
  auto subBlocks = [&] {
    while (p < b.size()) {
      const std::size_t length = b[p];
      p += 1 + length;
      if (length == 0) return true;
    }
    return false;
  };
  while (p < b.size() && count.whole < enough) {
    const std::uint8_t introducer = b[p];
    if (introducer == 0x2C) {
      if (b.size() - p < kDescriptor) break;
      ++count.described;
      p += kDescriptor + colourTableBytes(b[p + 9]) + 1;
      if (!subBlocks()) break;
      ++count.whole;
    } else if (introducer == 0x21) {
      p += 2;
      if (!subBlocks()) break;
    } else {
      break;  // the trailer, or bytes that are no block
    }
  }
  return count;
}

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
      : in_{bytes}, image_(stop) {}

  bool open() {
    gif_ = openGif(in_);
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
    frameControl control;
    const bool found = seekImage(gif_.get(), control, loops_);
    delayMs = control.delayMs;
    return found && draw(canvas, control);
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

  bool draw(Picture& canvas, const frameControl& control) {
    if (!image_.open(gif_.get(), control.transparent)) return false;
    const GifImageDesc& frame = gif_->Image;
    const area on{image_.x0(), std::max<std::int64_t>(frame.Top, 0), image_.x1(),
                  std::min<std::int64_t>(std::int64_t{frame.Top} + frame.Height, size_.Height)};

    const int disposal = control.disposal;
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

    // Every row is read, so that the next frame's blocks follow.
    if (frame.Interlace) return image_.readInterlaced(canvas.Pixels.get(), frame.Height);
    // Rows below the canvas are never shown: their data is skipped, not decoded.
    const std::int64_t shown = image_.shownRows();
    for (std::int64_t fy = 0; fy < shown; ++fy) {
      if (!image_.read()) return false;
      image_.draw(canvas.Row(frame.Top + fy));
    }
    return shown == frame.Height || skipRest();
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

  gifInput in_;
  gifFile gif_;
  imageRows image_;
  PixelSize size_;
  // -1 without a loop extension.
  int loops_ = -1;
  // The previous frame's area on the canvas and its disposal, to undo before the next frame;
  // what lay there before it, for disposal 3.
  area pending_;
  int disposal_ = 0;
  std::vector<std::uint8_t> saved_;
};

}  // namespace

Status ProbeGif(std::span<const std::uint8_t> bytes, Info& out) {
  // The logical screen descriptor follows the 6-byte signature.
  if (bytes.size() < 13) return Status::Unsupported;
  out = Info{};
  out.Format = "gif";
  out.Width = bytes[6] | bytes[7] << 8;
  out.Height = bytes[8] | bytes[9] << 8;
  out.Frames = countImages(bytes).described;
  out.Animated = out.Frames > 1;
  // The global colour table's size, when there is one, is the bits of an index.
  if (bytes[10] & 0x80) out.BitDepth = (bytes[10] & 7) + 1;
  return Status::Ok;
}

// The first frame on a canvas of the logical screen, transparent black where the frame does not
// reach. A frame stored row after row goes out in bands; an interlaced one, whose passes touch
// rows all over the frame, in one.
Status DecodeGif(std::span<const std::uint8_t> bytes, RowSink& sink) {
  gifInput in{bytes};
  gifFile gif = openGif(in);
  if (!gif) return Status::Damaged;
  frameControl control;
  int loops = 0;  // a still picture has no use for it
  if (!seekImage(gif.get(), control, loops)) return Status::Damaged;
  imageRows image;
  if (!image.open(gif.get(), control.transparent)) return Status::Damaged;

  const GifImageDesc& frame = gif->Image;
  const std::int64_t width = gif->SWidth, height = gif->SHeight;
  BandWriter out(sink);
  if (Status st = out.Start(width, height, frame.Interlace); st != Status::Ok) return st;

  if (frame.Interlace) {
    std::uint8_t* canvas = out.Open();
    std::memset(canvas, 0, static_cast<std::size_t>(width * height * 4));
    // Rows below the screen are never shown, so the last pass may stop at its bottom edge.
    if (!image.readInterlaced(canvas, image.shownRows())) return Status::Damaged;
    return out.Close();
  }
  // Rows below the screen are never shown, so their data need not be decoded.
  while (out.NextCount() > 0) {
    const std::int64_t top = out.Next();
    const std::int64_t count = out.NextCount();
    std::uint8_t* band = out.Open();
    std::memset(band, 0, static_cast<std::size_t>(width * count * 4));
    for (std::int64_t y = top; y < top + count; ++y) {
      const std::int64_t fy = y - frame.Top;
      if (fy < 0 || fy >= image.shownRows()) continue;
      if (!image.read()) {
        // The rows above the damage are whole.
        out.Cut(y - top);
        return Status::Damaged;
      }
      image.draw(band + (y - top) * width * 4);
    }
    if (Status st = out.Close(); st != Status::Ok) return st;
  }
  return Status::Ok;
}

bool GifAnimated(std::span<const std::uint8_t> bytes) {
  return countImages(bytes, 2).whole >= 2;
}

std::unique_ptr<FrameComposer> OpenGifFrames(std::span<const std::uint8_t> bytes,
                                             const std::atomic<bool>* stop) {
  auto frames = std::make_unique<gifFrames>(bytes, stop);
  if (!frames->open()) return nullptr;
  return frames;
}

}  // namespace picture::decoders
