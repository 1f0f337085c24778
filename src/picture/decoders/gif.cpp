#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "picture/decoders/codecs.h"
#include "picture/decoders/gif_input.h"

namespace picture::decoders {
namespace {

// A frame may be larger than its screen, and only the screen is bounded by the size check;
// this bounds the LZW work that a tiny file can ask for.
constexpr std::int64_t kMaxFramePixels = 33554432;

// Reads up to the first image descriptor, keeping the transparent index of the graphic
// control extension that comes before it; false when the stream ends or breaks first.
bool seekFirstFrame(GifFileType* gif, int& transparent) {
  transparent = NO_TRANSPARENT_COLOR;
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
      if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
    }
    while (ext) {
      if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return false;
    }
  }
}

// The size of a colour table whose flags byte is `flags`: none unless its top bit is set.
std::size_t colourTableBytes(std::uint8_t flags) {
  return flags & 0x80 ? 3 * (std::size_t{2} << (flags & 7)) : 0;
}

// The number of image descriptors, counted by stepping over the blocks: the header and global
// colour table, then extensions (label, sub-blocks) and images (descriptor, local colour table,
// code size, sub-blocks) until the trailer. A stream that ends or breaks ends the count. Each
// step reads one byte of at most 256, so the count costs little even on a large file.
std::int64_t countFrames(std::span<const std::uint8_t> b) {
  constexpr std::size_t kScreen = 13;
  constexpr std::size_t kDescriptor = 10;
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
  std::int64_t frames = 0;
  while (p < b.size()) {
    const std::uint8_t introducer = b[p];
    if (introducer == 0x2C) {
      if (b.size() - p < kDescriptor) break;
      ++frames;
      p += kDescriptor + colourTableBytes(b[p + 9]) + 1;
      if (!subBlocks()) break;
    } else if (introducer == 0x21) {
      p += 2;
      if (!subBlocks()) break;
    } else {
      break;  // the trailer, or bytes that are no block
    }
  }
  return frames;
}

}  // namespace

Status ProbeGif(std::span<const std::uint8_t> bytes, Info& out) {
  // The logical screen descriptor follows the 6-byte signature.
  if (bytes.size() < 13) return Status::Unsupported;
  out = Info{};
  out.Format = "gif";
  out.Width = bytes[6] | bytes[7] << 8;
  out.Height = bytes[8] | bytes[9] << 8;
  out.Frames = countFrames(bytes);
  out.Animated = out.Frames > 1;
  return Status::Ok;
}

// The first frame on a canvas of the logical screen, transparent black where the frame does not
// reach. A frame stored row after row goes out in bands; an interlaced one, whose passes touch
// rows all over the frame, in one.
Status DecodeGif(std::span<const std::uint8_t> bytes, RowSink& sink) {
  GifInput in{bytes};
  int err = 0;
  GifFile gif(DGifOpen(&in, ReadGifInput, &err));
  if (!gif) return Status::Damaged;
  int transparent = NO_TRANSPARENT_COLOR;
  if (!seekFirstFrame(gif.get(), transparent)) return Status::Damaged;

  const GifImageDesc& frame = gif->Image;
  const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
  const std::int64_t fw = frame.Width, fh = frame.Height;
  if (!colours || fw < 1 || fh < 1 || fw * fh > kMaxFramePixels) return Status::Damaged;

  const std::int64_t width = gif->SWidth, height = gif->SHeight;
  BandWriter out(sink);
  if (Status st = out.Start(width, height, frame.Interlace); st != Status::Ok) return st;

  // The part of the frame that lies on the screen.
  const std::int64_t x0 = std::max<std::int64_t>(frame.Left, 0);
  const std::int64_t x1 = std::min<std::int64_t>(frame.Left + fw, width);
  const std::int64_t lastVisible = std::min<std::int64_t>(fh, height - frame.Top);

  std::vector<GifByteType> line(static_cast<std::size_t>(fw));
  // Frame row fy into the band that holds canvas rows from `top` on.
  auto putRow = [&](std::uint8_t* band, std::int64_t top, std::int64_t fy) {
    const std::int64_t y = frame.Top + fy;
    if (y < 0 || y >= height) return;
    std::uint8_t* dst = band + (y - top) * width * 4;
    for (std::int64_t x = x0; x < x1; ++x) {
      const int index = line[static_cast<std::size_t>(x - frame.Left)];
      // Indexes past the colour table stay transparent black, like the transparent index.
      if (index == transparent || index >= colours->ColorCount) continue;
      const GifColorType& c = colours->Colors[index];
      std::uint8_t* px = dst + x * 4;
      px[0] = c.Red;
      px[1] = c.Green;
      px[2] = c.Blue;
      px[3] = 255;
    }
  };
  auto readRow = [&] {
    return DGifGetLine(gif.get(), line.data(), static_cast<int>(fw)) != GIF_ERROR;
  };

  if (frame.Interlace) {
    std::uint8_t* canvas = out.Open();
    std::memset(canvas, 0, static_cast<std::size_t>(width * height * 4));
    constexpr int kStart[] = {0, 4, 2, 1};
    constexpr int kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (std::int64_t fy = kStart[pass]; fy < fh; fy += kStep[pass]) {
        // The last pass runs top to bottom, so it may stop at the screen's bottom edge.
        if (pass == 3 && fy >= lastVisible) break;
        if (!readRow()) return Status::Damaged;
        putRow(canvas, 0, fy);
      }
    }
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
      if (fy < 0 || fy >= lastVisible) continue;
      if (!readRow()) {
        // The rows above the damage are whole.
        out.Cut(y - top);
        return Status::Damaged;
      }
      putRow(band, top, fy);
    }
    if (Status st = out.Close(); st != Status::Ok) return st;
  }
  return Status::Ok;
}

}  // namespace picture::decoders
