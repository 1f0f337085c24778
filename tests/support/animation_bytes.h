#pragma once

// Animated GIFs and WebPs written by the formats' own encoders (giflib, libwebp's animation
// encoder), for tests of frame composition, delays and loop counts.

#include <array>
#include <cstdint>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

struct GifAnimFrame {
  int Left = 0, Top = 0, Width = 1, Height = 1;
  // The graphic control extension's disposal (0 to 3), delay in hundredths of a second and
  // transparent index (-1: none).
  int Disposal = 0;
  int DelayCs = 10;
  int Transparent = -1;
  // Width × Height palette indexes, rows top to bottom.
  std::vector<std::uint8_t> Indexes;
};

// A frame of one index all over.
GifAnimFrame SolidGifFrame(int left, int top, int width, int height, std::uint8_t index);

// A GIF89a with a 256-entry global colour table (`palette` first, the rest black) and the frames.
// `loops` is the NETSCAPE2.0 loop count; below 0, the file has no loop extension.
Bytes AnimatedGif(int screenW, int screenH, const std::vector<std::array<std::uint8_t, 3>>& palette,
                  const std::vector<GifAnimFrame>& frames, int loops = 0);

struct WebpAnimFrame {
  // Width × height straight RGBA pixels of the whole canvas.
  std::vector<std::uint8_t> Rgba;
  int DelayMs = 100;
};

// A lossless animated WebP of the frames on a `width` × `height` canvas; `loops` passes, 0 for
// ever; with the ICC profile in an ICCP chunk when one is given.
Bytes AnimatedWebp(int width, int height, const std::vector<WebpAnimFrame>& frames, int loops = 0,
                   const std::vector<std::uint8_t>& iccProfile = {});

}  // namespace testsupport
