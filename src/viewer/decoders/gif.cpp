#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "viewer/decoders/codecs.h"

namespace viewer::decoders {
namespace {

// A frame may be larger than its screen, and only the screen is bounded by the size check;
// this bounds the LZW work that a tiny file can ask for.
constexpr std::int64_t kMaxFramePixels = 33554432;

struct Input {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
};

int readInput(GifFileType* gif, GifByteType* buf, int n) {
  auto* in = static_cast<Input*>(gif->UserData);
  const std::size_t k = std::min(static_cast<std::size_t>(n), in->bytes.size() - in->pos);
  std::memcpy(buf, in->bytes.data() + in->pos, k);
  in->pos += k;
  return static_cast<int>(k);
}

struct GifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};
using Gif = std::unique_ptr<GifFileType, GifCloser>;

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

}  // namespace

bool ProbeGif(std::span<const std::uint8_t> bytes, Header& out) {
  // The logical screen descriptor follows the 6-byte signature.
  if (bytes.size() < 13) return false;
  out = Header{"gif", bytes[6] | bytes[7] << 8, bytes[8] | bytes[9] << 8};
  return true;
}

std::unique_ptr<Picture> DecodeGif(std::span<const std::uint8_t> bytes, Allocator allocate) {
  Input in{bytes};
  int err = 0;
  Gif gif(DGifOpen(&in, readInput, &err));
  if (!gif) return nullptr;
  int transparent = NO_TRANSPARENT_COLOR;
  if (!seekFirstFrame(gif.get(), transparent)) return nullptr;

  const GifImageDesc& frame = gif->Image;
  const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
  const std::int64_t fw = frame.Width, fh = frame.Height;
  if (!colours || fw < 1 || fh < 1 || fw * fh > kMaxFramePixels) return nullptr;

  std::unique_ptr<Picture> canvas = allocate(gif->SWidth, gif->SHeight);
  if (!canvas) return nullptr;
  std::memset(canvas->Pixels.get(), 0, canvas->ByteSize());

  // The part of the frame that lies on the screen.
  const std::int64_t x0 = std::max<std::int64_t>(frame.Left, 0);
  const std::int64_t x1 = std::min<std::int64_t>(frame.Left + fw, canvas->Width);
  const std::int64_t lastVisible = std::min<std::int64_t>(fh, canvas->Height - frame.Top);

  std::vector<GifByteType> line(static_cast<std::size_t>(fw));
  auto putRow = [&](std::int64_t fy) {
    const std::int64_t y = frame.Top + fy;
    if (y < 0 || y >= canvas->Height) return;
    std::uint8_t* dst = canvas->Row(y);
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
    constexpr int kStart[] = {0, 4, 2, 1};
    constexpr int kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (std::int64_t fy = kStart[pass]; fy < fh; fy += kStep[pass]) {
        // The last pass runs top to bottom, so it may stop at the screen's bottom edge.
        if (pass == 3 && fy >= lastVisible) break;
        if (!readRow()) return nullptr;
        putRow(fy);
      }
    }
  } else {
    // Rows below the screen are never shown, so their data need not be decoded.
    for (std::int64_t fy = 0; fy < lastVisible; ++fy) {
      if (!readRow()) return nullptr;
      putRow(fy);
    }
  }
  return canvas;
}

}  // namespace viewer::decoders
