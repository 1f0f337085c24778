/*
 * Builds animated GIF and WebP files in memory by driving giflib and libwebp. The GIF goes out
 * piece by piece through a callback that appends to the result, so the order of the calls is the
 * order of the blocks in the file. The WebP is assembled whole by its encoder, and goes through
 * the muxer once more when it carries a colour profile. A checked library call that fails aborts
 * the process instead of returning a partial file.
 */
#include "support/animation_bytes.h"

#include <gif_lib.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace testsupport {
namespace {

// Returning `n` reports a full write; giflib takes a smaller count as an error.
int writeGif(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

}  // namespace

GifAnimFrame SolidGifFrame(int left, int top, int width, int height, std::uint8_t index) {
  GifAnimFrame f;
  f.Left = left;
  f.Top = top;
  f.Width = width;
  f.Height = height;
  f.Indexes.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), index);
  return f;
}

Bytes AnimatedGif(int screenW, int screenH, const std::vector<std::array<std::uint8_t, 3>>& palette,
                  const std::vector<GifAnimFrame>& frames, int loops) {
  Bytes out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, writeGif, &err);
  if (!gif) std::abort();
  GifColorType colours[256] = {};
  for (std::size_t i = 0; i < palette.size() && i < 256; ++i) {
    colours[i] = {palette[i][0], palette[i][1], palette[i][2]};
  }
  ColorMapObject* map = GifMakeMapObject(256, colours);
  // Must come before the screen descriptor, which writes the version; true selects GIF89a, which
  // has the extensions used below.
  EGifSetGifVersion(gif, true);
  bool ok = EGifPutScreenDesc(gif, screenW, screenH, 8, 0, map) == GIF_OK;
  if (loops >= 0) {
    // Sub-block id 1, then the count with its low byte first: 300 loops give 1, 44, 1.
    const GifByteType count[3] = {1, static_cast<GifByteType>(loops & 0xFF),
                                  static_cast<GifByteType>(loops >> 8)};
    ok = ok && EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
         EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") == GIF_OK &&
         EGifPutExtensionBlock(gif, 3, count) == GIF_OK && EGifPutExtensionTrailer(gif) == GIF_OK;
  }
  for (const GifAnimFrame& f : frames) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = f.Disposal;
    gcb.DelayTime = f.DelayCs;
    gcb.TransparentColor = f.Transparent;
    GifByteType ext[4];
    const std::size_t n = EGifGCBToExtension(&gcb, ext);
    // A control extension applies to the image that follows it, so it goes out before the
    // descriptor.
    ok = ok && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext) == GIF_OK;
    // With no colour map of its own, the frame's indexes refer to the global table.
    ok = ok && EGifPutImageDesc(gif, f.Left, f.Top, f.Width, f.Height, false, nullptr) == GIF_OK;
    std::vector<GifPixelType> line(static_cast<std::size_t>(f.Width));
    for (int y = 0; ok && y < f.Height; ++y) {
      std::memcpy(line.data(), f.Indexes.data() + static_cast<std::size_t>(y) * line.size(),
                  line.size());
      ok = EGifPutLine(gif, line.data(), f.Width) == GIF_OK;
    }
  }
  // The close stands before `&& ok` so that it runs, and frees `gif`, after a failure too.
  ok = EGifCloseFile(gif, &err) == GIF_OK && ok;
  GifFreeMapObject(map);
  if (!ok) std::abort();
  return out;
}

Bytes AnimatedWebp(int width, int height, const std::vector<WebpAnimFrame>& frames, int loops,
                   const std::vector<std::uint8_t>& iccProfile) {
  WebPAnimEncoderOptions options;
  if (!WebPAnimEncoderOptionsInit(&options)) std::abort();
  options.anim_params.loop_count = loops;
  // Every frame a key frame, so that the file holds them as given.
  options.kmax = 1;
  options.allow_mixed = 0;
  WebPAnimEncoder* enc = WebPAnimEncoderNew(width, height, &options);
  WebPConfig config;
  if (!enc || !WebPConfigInit(&config)) std::abort();
  config.lossless = 1;
  // Each frame is added with its start time in milliseconds: delays of 100 and 50 put frames at 0
  // and 100, and the end at 150.
  int timestamp = 0;
  for (const WebpAnimFrame& f : frames) {
    WebPPicture pic;
    if (!WebPPictureInit(&pic)) std::abort();
    // Set before the import, which fills the ARGB or the YUV planes according to it.
    pic.use_argb = 1;
    pic.width = width;
    pic.height = height;
    if (!WebPPictureImportRGBA(&pic, f.Rgba.data(), width * 4)) std::abort();
    const bool added = WebPAnimEncoderAdd(enc, &pic, timestamp, &config);
    WebPPictureFree(&pic);
    if (!added) std::abort();
    timestamp += f.DelayMs;
  }
  WebPData data;
  WebPDataInit(&data);
  // The null frame marks the end time, which gives the last frame its duration.
  if (!WebPAnimEncoderAdd(enc, nullptr, timestamp, nullptr) ||
      !WebPAnimEncoderAssemble(enc, &data)) {
    std::abort();
  }
  WebPAnimEncoderDelete(enc);
  if (!iccProfile.empty()) {
    WebPMux* mux = WebPMuxCreate(&data, 1);
    const WebPData icc{iccProfile.data(), iccProfile.size()};
    WebPData tagged;
    WebPDataInit(&tagged);
    if (!mux || WebPMuxSetChunk(mux, "ICCP", &icc, 1) != WEBP_MUX_OK ||
        WebPMuxAssemble(mux, &tagged) != WEBP_MUX_OK) {
      std::abort();
    }
    WebPMuxDelete(mux);
    WebPDataClear(&data);
    // The struct copy takes over the buffer of `tagged`, so the one clear below frees it.
    data = tagged;
  }
  Bytes out(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  return out;
}

}  // namespace testsupport
