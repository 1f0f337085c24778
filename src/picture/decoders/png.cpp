#include <libdeflate.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "base/memory.h"
#include "picture/decoders/codecs.h"
#include "picture/decoders/unfilter.h"
#include "picture/limits.h"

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

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Deflate packs at most 258 bytes of output into a code of about two bits: pixel data that
// would inflate to more than this many times the compressed bytes is surely cut short.
constexpr std::size_t kMaxInflateRatio = 1032;

// The data of the run of IDAT chunks that follows the header chunks, each chunk's CRC checked as
// libspng checks it; empty where a chunk is damaged, cut short or missing.
std::vector<std::span<const std::uint8_t>> pixelData(std::span<const std::uint8_t> bytes) {
  std::vector<std::span<const std::uint8_t>> parts;
  for (std::size_t p = 8; bytes.size() - p >= 12;) {
    const std::uint32_t length = be32(bytes.data() + p);
    if (length > bytes.size() - p - 12) break;
    const std::uint8_t* type = bytes.data() + p + 4;
    const bool idat = std::memcmp(type, "IDAT", 4) == 0;
    if (!idat && !parts.empty()) return parts;
    if (idat) {
      if (libdeflate_crc32(0, type, length + 4) != be32(type + 4 + length)) break;
      parts.push_back(bytes.subspan(p + 8, length));
    }
    p += 12 + std::size_t{length};
  }
  return {};
}

// A picture stored row after row at 8 or 16 bits per sample, taken from libspng once it has read
// the header chunks: its pixel data inflated whole by libdeflate, the filters reversed on SIMD,
// and the rows turned into RGBA as libspng turns them (palette and tRNS applied, the high byte of
// 16-bit samples, no gamma). Used by one decode on its thread.
class WholeRows {
 public:
  WholeRows(spng_ctx* ctx, const spng_ihdr& ihdr) : ihdr_(ihdr) {
    constexpr std::array<int, 7> kChannels{1, 0, 3, 1, 2, 0, 4};
    channels_ = ihdr.color_type < kChannels.size() ? kChannels[ihdr.color_type] : 0;
    sampleBytes_ = ihdr.bit_depth / 8;
    pixelBytes_ = channels_ * sampleBytes_;
    spng_trns trns{};
    keyed_ = spng_get_trns(ctx, &trns) == 0;
    if (keyed_) {
      key_ = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE
                 ? std::array<unsigned, 3>{trns.gray, trns.gray, trns.gray}
                 : std::array<unsigned, 3>{trns.red, trns.green, trns.blue};
    }
    if (ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) {
      // An index past the palette's entries is opaque black, as libspng gives it.
      palette_.fill({0, 0, 0, 255});
      spng_plte plte{};
      paletteOk_ = spng_get_plte(ctx, &plte) == 0;
      for (std::uint32_t i = 0; paletteOk_ && i < std::min<std::uint32_t>(plte.n_entries, 256);
           ++i) {
        const std::uint8_t alpha =
            keyed_ && i < trns.n_type3_entries ? trns.type3_alpha[i] : std::uint8_t{255};
        palette_[i] = {plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue, alpha};
      }
    }
  }

  // Whether this decode applies to the picture at all.
  bool Applies() const {
    return ihdr_.interlace_method == SPNG_INTERLACE_NONE &&
           (ihdr_.bit_depth == 8 ||
            (ihdr_.bit_depth == 16 && ihdr_.color_type != SPNG_COLOR_TYPE_INDEXED)) &&
           channels_ > 0 && WithinPixelLimit(ihdr_.width, ihdr_.height) &&
           (ihdr_.color_type != SPNG_COLOR_TYPE_INDEXED || paletteOk_);
  }

  // Inflates and checks the pixel data; false where it is damaged, cut short or followed by more
  // data than the rows, or where the memory for it cannot be had: the picture is then left to
  // libspng's decode row by row, which gives the rows above the damage.
  bool Inflate(std::span<const std::uint8_t> bytes) {
    const std::vector<std::span<const std::uint8_t>> parts = pixelData(bytes);
    std::size_t compressed = 0;
    for (const auto& part : parts)
      compressed += part.size();
    stride_ = 1 + std::size_t{ihdr_.width} * static_cast<std::size_t>(pixelBytes_);
    const std::size_t size = stride_ * ihdr_.height;
    if (compressed == 0 || compressed * kMaxInflateRatio < size) return false;
    std::unique_ptr<std::uint8_t[]> joined;
    std::span<const std::uint8_t> in = parts.front();
    try {
      // Both blocks are written once from start to end: huge pages spare most of the faults.
      if (parts.size() > 1) {
        joined = std::make_unique_for_overwrite<std::uint8_t[]>(compressed);
        base::AdviseHugePages(joined.get(), compressed);
        std::size_t at = 0;
        for (const auto& part : parts) {
          std::memcpy(joined.get() + at, part.data(), part.size());
          at += part.size();
        }
        in = {joined.get(), compressed};
      }
      // The byte after the last row is read by Unfilter.
      filtered_ = std::make_unique_for_overwrite<std::uint8_t[]>(size + 1);
      base::AdviseHugePages(filtered_.get(), size + 1);
      filtered_[size] = 0;
      prior_.assign(stride_ + 1, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> inflater(
        libdeflate_alloc_decompressor());
    if (!inflater ||
        libdeflate_zlib_decompress(inflater.get(), in.data(), in.size(), filtered_.get(), size,
                                   nullptr) != LIBDEFLATE_SUCCESS) {
      return false;
    }
    for (std::size_t at = 0; at < size; at += stride_) {
      if (filtered_[at] > kPngFilterPaeth) return false;
    }
    return true;
  }

  // The rows, band by band into the sink.
  Status Decode(RowSink& sink) {
    BandWriter out(sink);
    if (Status st = out.Start(ihdr_.width, ihdr_.height); st != Status::Ok) return st;
    const std::size_t rowBytes = stride_ - 1;
    const std::size_t outBytes = std::size_t{ihdr_.width} * 4;
    const std::uint8_t* prior = prior_.data() + 1;
    std::uint8_t* row = filtered_.get();
    while (out.NextCount() > 0) {
      const std::int64_t count = out.NextCount();
      std::uint8_t* band = out.Open();
      for (std::int64_t i = 0; i < count; ++i, row += stride_) {
        Unfilter(row[0], row + 1, prior, rowBytes, pixelBytes_);
        expand(row + 1, band + static_cast<std::size_t>(i) * outBytes);
        prior = row + 1;
      }
      if (Status st = out.Close(); st != Status::Ok) return st;
    }
    return Status::Ok;
  }

 private:
  unsigned sample(const std::uint8_t* p) const {
    return sampleBytes_ == 2 ? unsigned{p[0]} << 8 | p[1] : p[0];
  }

  void expand(const std::uint8_t* in, std::uint8_t* out) const {
    const std::size_t width = ihdr_.width;
    if (sampleBytes_ == 1 && ihdr_.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA) {
      std::memcpy(out, in, width * 4);
      return;
    }
    if (sampleBytes_ == 1 && ihdr_.color_type == SPNG_COLOR_TYPE_TRUECOLOR && !keyed_) {
      RgbToRgba(in, out, width);
      return;
    }
    if (ihdr_.color_type == SPNG_COLOR_TYPE_INDEXED) {
      for (std::size_t x = 0; x < width; ++x)
        std::memcpy(out + x * 4, palette_[in[x]].data(), 4);
      return;
    }
    const std::size_t s = static_cast<std::size_t>(sampleBytes_);
    for (std::size_t x = 0; x < width; ++x, in += pixelBytes_, out += 4) {
      switch (ihdr_.color_type) {
        case SPNG_COLOR_TYPE_GRAYSCALE:
          out[0] = out[1] = out[2] = in[0];
          out[3] = keyed_ && sample(in) == key_[0] ? 0 : 255;
          break;
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
          out[0] = out[1] = out[2] = in[0];
          out[3] = in[s];
          break;
        case SPNG_COLOR_TYPE_TRUECOLOR:
          out[0] = in[0];
          out[1] = in[s];
          out[2] = in[2 * s];
          out[3] = keyed_ && sample(in) == key_[0] && sample(in + s) == key_[1] &&
                           sample(in + 2 * s) == key_[2]
                       ? 0
                       : 255;
          break;
        default:  // truecolour with alpha
          out[0] = in[0];
          out[1] = in[s];
          out[2] = in[2 * s];
          out[3] = in[3 * s];
          break;
      }
    }
  }

  const spng_ihdr ihdr_;
  int channels_ = 0;
  int sampleBytes_ = 0;
  int pixelBytes_ = 0;
  bool keyed_ = false;
  std::array<unsigned, 3> key_{};
  bool paletteOk_ = false;
  std::array<std::array<std::uint8_t, 4>, 256> palette_{};
  std::size_t stride_ = 0;
  std::unique_ptr<std::uint8_t[]> filtered_;
  // The row above the first: zeros.
  std::vector<std::uint8_t> prior_;
};

// Row by row, as libspng decodes a whole picture too. The rows of an interlaced picture come
// pass by pass, each pass touching rows all over the picture, so it goes out in one band.
// `notBegun` is set when the decode failed before its sink was started. With the `whole` bytes in
// memory, a picture stored row after row is decoded by WholeRows instead where it can be.
Status decode(spng_ctx* ctx, RowSink& sink, bool* notBegun = nullptr,
              std::span<const std::uint8_t> whole = {}) {
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx, &ihdr) != 0) return Status::Damaged;
  // Raw samples: no gamma correction; 16-bit samples keep their high byte.
  if (spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGBA8,
                        SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE) != 0) {
    if (notBegun) *notBegun = true;
    return Status::Damaged;
  }
  if (!whole.empty()) {
    WholeRows rows(ctx, ihdr);
    if (rows.Applies() && rows.Inflate(whole)) return rows.Decode(sink);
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
    if (std::memcmp(type, "tRNS", 4) == 0) out.Alpha = true;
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
  out.BitDepth = ihdr.bit_depth;
  out.Alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
              ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  readColour(bytes, out);
  return Status::Ok;
}

namespace {

Status decodePng(std::span<const std::uint8_t> bytes, RowSink& sink, bool inflateWhole) {
  Context ctx = open(bytes);
  if (!ctx) return Status::Damaged;
  bool notBegun = false;
  const Status st =
      decode(ctx.get(), sink, &notBegun, inflateWhole ? bytes : std::span<const std::uint8_t>{});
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

}  // namespace

Status DecodePng(std::span<const std::uint8_t> bytes, RowSink& sink) {
  return decodePng(bytes, sink, true);
}

Status DecodePngRowByRow(std::span<const std::uint8_t> bytes, RowSink& sink) {
  return decodePng(bytes, sink, false);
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
