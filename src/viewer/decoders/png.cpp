#include <spng.h>

#include "viewer/decoders/codecs.h"

namespace viewer::decoders {
namespace {

// Ancillary chunks (text, ICC profiles) are decompressed into the context's cache; these bound
// what a small file can make it allocate. The pixel data is bounded by the size check instead.
constexpr std::size_t kMaxChunkBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxChunkCache = 64 * 1024 * 1024;

struct ContextDeleter {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

Context open(std::span<const std::uint8_t> bytes) {
  Context ctx(spng_ctx_new(0));
  if (!ctx || spng_set_chunk_limits(ctx.get(), kMaxChunkBytes, kMaxChunkCache) != 0 ||
      spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()) != 0) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

bool ProbePng(std::span<const std::uint8_t> bytes, Header& out) {
  Context ctx = open(bytes);
  spng_ihdr ihdr{};
  if (!ctx || spng_get_ihdr(ctx.get(), &ihdr) != 0) return false;
  out = Header{"png", ihdr.width, ihdr.height};
  return true;
}

std::unique_ptr<Picture> DecodePng(std::span<const std::uint8_t> bytes, Allocator allocate) {
  Context ctx = open(bytes);
  spng_ihdr ihdr{};
  if (!ctx || spng_get_ihdr(ctx.get(), &ihdr) != 0) return nullptr;
  std::unique_ptr<Picture> pic = allocate(ihdr.width, ihdr.height);
  if (!pic) return nullptr;
  // Raw samples: no gamma correction; 16-bit samples keep their high byte.
  if (spng_decode_image(ctx.get(), pic->Pixels.get(), pic->ByteSize(), SPNG_FMT_RGBA8,
                        SPNG_DECODE_TRNS) != 0) {
    return nullptr;
  }
  return pic;
}

}  // namespace viewer::decoders
