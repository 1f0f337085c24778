#include <spng.h>

#include <algorithm>
#include <cstring>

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

// libspng's reads from bytes as they arrive: each read is filled from the pieces the source
// hands on, waiting for the next where one runs out. A source that ends before a read is filled
// ends the stream, as the end of a buffer does.
struct arriving {
  ByteSource& source;
  std::span<const std::uint8_t> piece;

  static int read(spng_ctx*, void* user, void* dest, std::size_t length) {
    auto& self = *static_cast<arriving*>(user);
    auto* out = static_cast<std::uint8_t*>(dest);
    while (length > 0) {
      if (self.piece.empty()) self.piece = self.source.Next();
      if (self.piece.empty()) return SPNG_IO_EOF;
      const std::size_t n = std::min(length, self.piece.size());
      std::memcpy(out, self.piece.data(), n);
      self.piece = self.piece.subspan(n);
      out += n;
      length -= n;
    }
    return 0;
  }
};

// Row by row, as libspng decodes a whole picture too. The rows of an interlaced picture come
// pass by pass, each pass touching rows all over the picture, so it goes out in one band.
Status decode(spng_ctx* ctx, RowSink& sink) {
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx, &ihdr) != 0) return Status::Damaged;
  // Raw samples: no gamma correction; 16-bit samples keep their high byte.
  if (spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGBA8,
                        SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE) != 0) {
    return Status::Damaged;
  }
  const std::int64_t width = ihdr.width;
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  const bool interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;
  BandWriter out(sink);
  if (Status st = out.start(width, ihdr.height, interlaced); st != Status::Ok) return st;
  // libspng says SPNG_EOI with the last row of a picture stored row after row. Of an interlaced
  // picture whose last passes are empty, it says so only when asked for the next row.
  int ret = 0;
  while (out.nextCount() > 0) {
    const std::int64_t count = out.nextCount();
    std::uint8_t* band = out.open();
    if (interlaced) {
      while (ret == 0) {
        spng_row_info row{};
        ret = spng_get_row_info(ctx, &row);
        if (ret != 0) break;
        ret = spng_decode_row(ctx, band + std::size_t{row.row_num} * rowBytes, rowBytes);
      }
    } else {
      // Data that breaks off or is damaged part way leaves the rows above it whole.
      for (std::int64_t i = 0; i < count; ++i) {
        if (ret == 0) {
          ret = spng_decode_row(ctx, band + static_cast<std::size_t>(i) * rowBytes, rowBytes);
          if (ret == 0 || ret == SPNG_EOI) continue;
        }
        out.cut(i);
        return Status::Damaged;
      }
    }
    if (ret != 0 && ret != SPNG_EOI) return Status::Damaged;
    if (Status st = out.close(); st != Status::Ok) return st;
  }
  return ret == SPNG_EOI ? Status::Ok : Status::Damaged;
}

}  // namespace

Status ProbePng(std::span<const std::uint8_t> bytes, Info& out) {
  Context ctx = open(bytes);
  spng_ihdr ihdr{};
  if (!ctx || spng_get_ihdr(ctx.get(), &ihdr) != 0) return Status::Unsupported;
  out = Info{};
  out.Format = "png";
  out.Width = ihdr.width;
  out.Height = ihdr.height;
  return Status::Ok;
}

Status DecodePng(std::span<const std::uint8_t> bytes, RowSink& sink) {
  Context ctx = open(bytes);
  if (!ctx) return Status::Damaged;
  return decode(ctx.get(), sink);
}

Status DecodePngArriving(ByteSource& bytes, RowSink& sink) {
  Context ctx(spng_ctx_new(0));
  arriving stream{bytes, {}};
  if (!ctx || spng_set_chunk_limits(ctx.get(), kMaxChunkBytes, kMaxChunkCache) != 0 ||
      spng_set_png_stream(ctx.get(), arriving::read, &stream) != 0) {
    return Status::Damaged;
  }
  return decode(ctx.get(), sink);
}

}  // namespace viewer::decoders
