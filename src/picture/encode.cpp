/*
 * Writes pixels out through libspng and names the MIME type of encoded bytes through the decoders'
 * signature lookup. The two paths share no state: the encoder's context lives for one call, and
 * any failed check returns kCouldNotEncode with nothing half-written.
 */
#include "picture/encode.h"

#include <spng.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "picture/decoders/decoder.h"
#include "picture/decoders/isobmff.h"

namespace picture {
namespace {

struct contextDeleter {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

}  // namespace

base::Result<base::Bytes> EncodePng(const Picture& picture) {
  // PNG stores each side in 31 bits, so this also keeps the casts to uint32_t below lossless.
  if (picture.Width < 1 || picture.Height < 1 || picture.Width > 0x7fffffff ||
      picture.Height > 0x7fffffff) {
    return kCouldNotEncode;
  }
  std::unique_ptr<spng_ctx, contextDeleter> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return kCouldNotEncode;
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  // zlib's level 1 with its filters: a photo of 24 MP takes a second, not several.
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(picture.Width);
  ihdr.height = static_cast<std::uint32_t>(picture.Height);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (spng_set_ihdr(ctx.get(), &ihdr) != 0) return kCouldNotEncode;
  // With no pixels passed, this only starts a progressive encode; the rows follow one by one, and
  // the finalize flag ends the file after the last.
  if (spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG,
                        SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE) != 0) {
    return kCouldNotEncode;
  }
  for (std::int64_t y = 0; y < picture.Height; ++y) {
    const int st =
        spng_encode_row(ctx.get(), picture.Row(y), static_cast<std::size_t>(picture.Width) * 4);
    // The last row reports SPNG_EOI rather than 0: with a height of 3 it is success at y = 2 but a
    // failure at y = 0.
    if (st != 0 && !(st == SPNG_EOI && y + 1 == picture.Height)) return kCouldNotEncode;
  }
  std::size_t size = 0;
  int err = 0;
  void* png = spng_get_png_buffer(ctx.get(), &size, &err);
  if (!png || err != 0) return kCouldNotEncode;
  // The encoder's buffer is malloc'd and ours to free.
  std::unique_ptr<void, decltype(&std::free)> owned(png, &std::free);
  base::Bytes out(size);
  std::memcpy(out.data(), png, size);
  return out;
}

std::string_view MimeTypeOf(std::span<const std::uint8_t> bytes) {
  const decoders::Codec* codec = decoders::FindCodec(bytes);
  if (!codec) return {};
  const std::string_view name = codec->Name;
  // One codec reads both HEIC and AVIF, so only the brand in the bytes tells them apart.
  if (name == "heif") return decoders::isobmff::AvifBrand(bytes) ? "image/avif" : "image/heic";
  if (name == "jpeg") return "image/jpeg";
  if (name == "png") return "image/png";
  if (name == "gif") return "image/gif";
  if (name == "bmp") return "image/bmp";
  if (name == "tiff") return "image/tiff";
  if (name == "webp") return "image/webp";
  if (name == "jxl") return "image/jxl";
  return {};
}

}  // namespace picture
