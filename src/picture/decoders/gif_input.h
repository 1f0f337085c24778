#pragma once

#include <gif_lib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

// giflib reading from bytes in memory: what the first-frame decoder and the animation share.
namespace picture::decoders {

// The bytes giflib reads from and how far it has read; giflib's UserData while a file is open.
// Must outlive the file.
struct GifInput {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
};

// giflib's read callback over a GifInput: never past the end of the bytes.
inline int ReadGifInput(GifFileType* gif, GifByteType* buf, int n) {
  auto* in = static_cast<GifInput*>(gif->UserData);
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

using GifFile = std::unique_ptr<GifFileType, GifCloser>;

}  // namespace picture::decoders
