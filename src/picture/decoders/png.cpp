#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "picture/decoders/codecs.h"

namespace picture::decoders {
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

// The bytes in memory as a stream. From a buffer libspng refuses a chunk that reaches past the
// end before it decodes any of it; from a stream it decodes the chunk's data up to where the
// bytes end, so a picture cut short inside its only IDAT chunk still gives the rows above the
// cut.
struct inMemory {
  std::span<const std::uint8_t> rest;

  static int read(spng_ctx*, void* user, void* dest, std::size_t length) {
    auto& self = *static_cast<inMemory*>(user);
    if (length > self.rest.size()) return SPNG_IO_EOF;
    std::memcpy(dest, self.rest.data(), length);
    self.rest = self.rest.subspan(length);
    return 0;
  }
};

// Row by row, as libspng decodes a whole picture too. The rows of an interlaced picture come
// pass by pass, each pass touching rows all over the picture, so it goes out in one band.
// `notBegun` is set when the decode failed before its sink was started.
Status decode(spng_ctx* ctx, RowSink& sink, bool* notBegun = nullptr) {
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx, &ihdr) != 0) return Status::Damaged;
  // Raw samples: no gamma correction; 16-bit samples keep their high byte.
  if (spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGBA8,
                        SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE) != 0) {
    if (notBegun) *notBegun = true;
    return Status::Damaged;
  }
  const std::int64_t width = ihdr.width;
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  const bool interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;
  BandWriter out(sink);
  if (Status st = out.Start(width, ihdr.height, interlaced); st != Status::Ok) return st;
  // libspng says SPNG_EOI with the last row of a picture stored row after row. Of an interlaced
  // picture whose last passes are empty, it says so only when asked for the next row.
  int ret = 0;
  while (out.NextCount() > 0) {
    const std::int64_t count = out.NextCount();
    std::uint8_t* band = out.Open();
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
        out.Cut(i);
        return Status::Damaged;
      }
    }
    if (ret != 0 && ret != SPNG_EOI) return Status::Damaged;
    if (Status st = out.Close(); st != Status::Ok) return st;
  }
  return ret == SPNG_EOI ? Status::Ok : Status::Damaged;
}

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

struct InflateEnd {
  void operator()(z_stream* z) const { inflateEnd(z); }
};

// A zlib stream inflated whole, or nothing when it is damaged, cut short or inflates to more
// than kMaxColourProfileBytes: the work is bounded by the cap, however the stream is made.
std::vector<std::uint8_t> inflateCapped(std::span<const std::uint8_t> in) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return {};
  std::unique_ptr<z_stream, InflateEnd> guard(&z);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  std::vector<std::uint8_t> out(std::min<std::size_t>(kMaxColourProfileBytes + 1,
                                                      std::max<std::size_t>(4096, in.size() * 4)));
  for (;;) {
    z.next_out = out.data() + z.total_out;
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    const int ret = inflate(&z, Z_NO_FLUSH);
    if (ret == Z_STREAM_END) break;
    if (ret != Z_OK && ret != Z_BUF_ERROR) return {};
    if (z.avail_out != 0) return {};  // the input ran out first
    if (out.size() > kMaxColourProfileBytes) return {};
    out.resize(std::min(out.size() * 2, kMaxColourProfileBytes + 1));
  }
  if (z.total_out > kMaxColourProfileBytes) return {};
  out.resize(z.total_out);
  return out;
}

// The colour metadata of the chunks before the pixel data: the profile of the first iCCP chunk
// (a name of 1 to 79 bytes, its zero byte, compression method 0, the zlib stream) and whether an
// sRGB chunk is there. A chunk whose CRC does not match is passed over; the walk ends at the
// pixel data or where the chunks are cut short.
void readColour(std::span<const std::uint8_t> bytes, Info& out) {
  bool profileSeen = false;
  for (std::size_t p = 8; bytes.size() - p >= 12;) {
    const std::uint32_t length = be32(bytes.data() + p);
    if (length > bytes.size() - p - 12) return;
    const std::uint8_t* type = bytes.data() + p + 4;
    const std::span<const std::uint8_t> data = bytes.subspan(p + 8, length);
    p += 12 + std::size_t{length};
    if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) return;
    const bool iccp = std::memcmp(type, "iCCP", 4) == 0;
    const bool srgb = std::memcmp(type, "sRGB", 4) == 0;
    if (!(iccp && !profileSeen) && !srgb) continue;
    if (crc32(0, type, length + 4) != be32(type + 4 + length)) continue;
    if (srgb) {
      out.Srgb = true;
      continue;
    }
    profileSeen = true;
    const auto* name = static_cast<const std::uint8_t*>(
        std::memchr(data.data(), 0, std::min<std::size_t>(data.size(), 80)));
    if (!name || name == data.data()) continue;
    const std::size_t method = static_cast<std::size_t>(name - data.data()) + 1;
    if (method >= data.size() || data[method] != 0) continue;
    out.ColourProfile = inflateCapped(data.subspan(method + 1));
  }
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
  readColour(bytes, out);
  return Status::Ok;
}

Status DecodePng(std::span<const std::uint8_t> bytes, RowSink& sink) {
  Context ctx = open(bytes);
  if (!ctx) return Status::Damaged;
  bool notBegun = false;
  const Status st = decode(ctx.get(), sink, &notBegun);
  if (!notBegun) return st;
  // Damaged before the first row from the buffer: perhaps only cut short inside a chunk.
  Context again(spng_ctx_new(0));
  inMemory stream{bytes};
  if (!again || spng_set_chunk_limits(again.get(), kMaxChunkBytes, kMaxChunkCache) != 0 ||
      spng_set_png_stream(again.get(), inMemory::read, &stream) != 0) {
    return st;
  }
  return decode(again.get(), sink);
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

}  // namespace picture::decoders
