#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "picture/decoders/codecs.h"

namespace picture::decoders {
namespace {

// No single allocation inside libtiff (directory arrays, codec state) may exceed this, nor may
// one of our strip buffers: a 32-megapixel RGBA picture of 16-bit samples in a single strip
// just fits.
constexpr tmsize_t kMaxLibraryAlloc = 256 * 1024 * 1024;
constexpr std::uint64_t kMaxStripBytes = 256 * 1024 * 1024;

// The bytes libtiff reads through the client procedures; mapped, so strips are read in place.
struct Memory {
  std::span<const std::uint8_t> bytes;
  toff_t pos = 0;
};

tmsize_t readProc(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<Memory*>(h);
  if (n < 0 || m->pos >= m->bytes.size()) return 0;
  const std::size_t k =
      std::min<std::size_t>(static_cast<std::size_t>(n), m->bytes.size() - m->pos);
  std::memcpy(buf, m->bytes.data() + m->pos, k);
  m->pos += k;
  return static_cast<tmsize_t>(k);
}

tmsize_t writeProc(thandle_t, void*, tmsize_t) {
  return -1;
}

toff_t seekProc(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<Memory*>(h);
  toff_t base = 0;
  if (whence == SEEK_CUR) base = m->pos;
  if (whence == SEEK_END) base = m->bytes.size();
  // libtiff passes negative offsets as their two's complement.
  const toff_t next = base + off;
  if (whence != SEEK_SET && static_cast<std::int64_t>(off) < 0 && next > base) {
    return static_cast<toff_t>(-1);
  }
  m->pos = next;
  return next;
}

int closeProc(thandle_t) {
  return 0;
}

toff_t sizeProc(thandle_t h) {
  return static_cast<Memory*>(h)->bytes.size();
}

int mapProc(thandle_t h, void** base, toff_t* size) {
  auto* m = static_cast<Memory*>(h);
  // libtiff only reads through the mapping of a file opened for reading.
  *base = const_cast<std::uint8_t*>(m->bytes.data());
  *size = m->bytes.size();
  return 1;
}

void unmapProc(thandle_t, void*, toff_t) {}

// Handled: libtiff then passes nothing on to its process-wide handlers, which would print.
int silence(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using Tiff = std::unique_ptr<TIFF, TiffCloser>;

struct OptionsDeleter {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

// `memory` must outlive the handle.
Tiff open(Memory& memory) {
  std::unique_ptr<TIFFOpenOptions, OptionsDeleter> opts(TIFFOpenOptionsAlloc());
  if (!opts) return nullptr;
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), kMaxLibraryAlloc);
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), silence, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), silence, nullptr);
  return Tiff(TIFFClientOpenExt("memory", "r", &memory, readProc, writeProc, seekProc, closeProc,
                                sizeProc, mapProc, unmapProc, opts.get()));
}

std::uint8_t unpremultiply(unsigned c, unsigned a) {
  return static_cast<std::uint8_t>(std::min(255u, (c * 255 + a / 2) / a));
}

// Turns n pixels of premultiplied RGBA into straight alpha in place.
void unpremultiplyAll(std::uint8_t* px, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i, px += 4) {
    const unsigned a = px[3];
    if (a == 255) continue;
    if (a == 0) {
      px[0] = px[1] = px[2] = 0;
      continue;
    }
    px[0] = unpremultiply(px[0], a);
    px[1] = unpremultiply(px[1], a);
    px[2] = unpremultiply(px[2], a);
  }
}

// The layout of the first directory, as far as the direct reader below handles it.
struct Layout {
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 1, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG;
  int channels = 0;  // colour samples per pixel: 1 (grey, palette) or 3 (RGB)
  int alpha = -1;    // index of the alpha sample, or -1
  bool premultiplied = false;
  const std::uint16_t* palette[3] = {};
  bool palette16 = false;  // colour map entries use 16 bits (else they are 8-bit values)
};

// Fills `l` when the picture is grey, palette or RGB with unsigned samples in a layout that
// direct reading covers; false sends it to libtiff's general RGBA reader.
bool directLayout(TIFF* tif, Layout& l) {
  std::uint16_t format = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &l.planar);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l.photometric)) return false;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width) ||
      !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height)) {
    return false;
  }
  if (format != SAMPLEFORMAT_UINT) return false;
  switch (l.photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_PALETTE:
      l.channels = 1;
      break;
    case PHOTOMETRIC_RGB:
      l.channels = 3;
      break;
    default:
      return false;
  }
  if (l.samples < l.channels) return false;
  const bool whole = l.bits == 8 || l.bits == 16;
  const bool packed = l.bits == 1 || l.bits == 2 || l.bits == 4;
  if (!whole && !(packed && l.samples == 1 && l.channels == 1)) return false;
  if (l.photometric == PHOTOMETRIC_PALETTE) {
    if (l.bits == 16 ||
        !TIFFGetField(tif, TIFFTAG_COLORMAP, &l.palette[0], &l.palette[1], &l.palette[2])) {
      return false;
    }
    const std::size_t n = std::size_t{1} << l.bits;
    for (const std::uint16_t* channel : l.palette) {
      l.palette16 =
          l.palette16 || std::any_of(channel, channel + n, [](auto v) { return v > 255; });
    }
  }

  std::uint16_t extraCount = 0;
  const std::uint16_t* extra = nullptr;
  const bool hasExtra = TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) && extraCount;
  if (l.samples > l.channels) {
    // Like libtiff's own reader: an RGB picture's unexplained fourth sample is associated alpha.
    const std::uint16_t kind =
        hasExtra ? extra[0] : (l.channels == 3 ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNSPECIFIED);
    if (kind == EXTRASAMPLE_UNASSALPHA) {
      l.alpha = l.channels;
    } else if (kind == EXTRASAMPLE_ASSOCALPHA ||
               (kind == EXTRASAMPLE_UNSPECIFIED && l.channels == 3)) {
      l.alpha = l.channels;
      l.premultiplied = true;
    }
  }
  return true;
}

// Reads samples of decoded rows, any bit depth that directLayout accepts.
unsigned sampleAt(const std::uint8_t* row, std::size_t index, int bits) {
  switch (bits) {
    case 8:
      return row[index];
    case 16: {
      std::uint16_t v;  // libtiff has already put 16-bit samples into the machine's byte order
      std::memcpy(&v, row + index * 2, 2);
      return v;
    }
    default: {
      const std::size_t bit = index * static_cast<std::size_t>(bits);
      return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
    }
  }
}

std::uint8_t to8(unsigned v, int bits) {
  if (bits == 16) return static_cast<std::uint8_t>(v >> 8);
  if (bits == 8) return static_cast<std::uint8_t>(v);
  return static_cast<std::uint8_t>(v * 255 / ((1u << bits) - 1));
}

// A strip of decoded rows (one strip, or one row of tiles), one buffer per sample plane.
class Strips {
 public:
  Strips(TIFF* tif, const Layout& l) : tif_(tif), l_(l) {
    planes_ = l.planar == PLANARCONFIG_SEPARATE ? l.samples : 1;
    const std::uint64_t perPlane = l.planar == PLANARCONFIG_SEPARATE ? 1 : l.samples;
    rowBytes_ = (std::uint64_t{l.width} * perPlane * l.bits + 7) / 8;
    tiled_ = TIFFIsTiled(tif);
    if (tiled_) {
      TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth_);
      TIFFGetField(tif, TIFFTAG_TILELENGTH, &stripRows_);
    } else {
      TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &stripRows_);
    }
    stripRows_ = std::min(stripRows_, l.height);
  }

  bool ok() const {
    return stripRows_ > 0 && rowBytes_ * stripRows_ <= kMaxStripBytes &&
           (!tiled_ || (tileWidth_ > 0 && tileWidth_ % 8 == 0)) &&
           (l_.planar == PLANARCONFIG_CONTIG || l_.planar == PLANARCONFIG_SEPARATE);
  }
  std::uint32_t rows() const { return stripRows_; }

  // Decodes the strip that starts at row y0; false when the data is damaged.
  bool read(std::uint32_t y0) {
    const std::uint32_t n = std::min(stripRows_, l_.height - y0);
    data_.resize(planes_);
    for (std::uint16_t p = 0; p < planes_; ++p) {
      data_[p].resize(static_cast<std::size_t>(rowBytes_ * stripRows_));
      if (!(tiled_ ? readTiles(y0, n, p) : readStrip(y0, n, p))) return false;
    }
    return true;
  }

  const std::uint8_t* row(std::uint16_t plane, std::uint32_t i) const {
    return data_[plane].data() + i * rowBytes_;
  }

 private:
  bool readStrip(std::uint32_t y0, std::uint32_t n, std::uint16_t plane) {
    const tmsize_t want = static_cast<tmsize_t>(rowBytes_ * n);
    return TIFFReadEncodedStrip(tif_, TIFFComputeStrip(tif_, y0, plane), data_[plane].data(),
                                want) == want;
  }

  bool readTiles(std::uint32_t y0, std::uint32_t n, std::uint16_t plane) {
    const tmsize_t tileSize = TIFFTileSize(tif_);
    const std::uint64_t tileRowBytes = static_cast<std::uint64_t>(TIFFTileRowSize(tif_));
    if (tileSize <= 0 || std::uint64_t(tileSize) > kMaxStripBytes || tileRowBytes == 0 ||
        tileRowBytes * stripRows_ > std::uint64_t(tileSize)) {
      return false;
    }
    tile_.resize(static_cast<std::size_t>(tileSize));
    for (std::uint32_t x = 0; x < l_.width; x += tileWidth_) {
      if (TIFFReadEncodedTile(tif_, TIFFComputeTile(tif_, x, y0, 0, plane), tile_.data(),
                              tileSize) != tileSize) {
        return false;
      }
      // Tile widths are multiples of 16, so every tile starts on a byte.
      const std::uint64_t offset =
          std::uint64_t{x} * l_.bits * (l_.planar == PLANARCONFIG_SEPARATE ? 1 : l_.samples) / 8;
      const std::uint64_t len = std::min(tileRowBytes, rowBytes_ - offset);
      for (std::uint32_t i = 0; i < n; ++i) {
        std::memcpy(data_[plane].data() + i * rowBytes_ + offset, tile_.data() + i * tileRowBytes,
                    static_cast<std::size_t>(len));
      }
    }
    return true;
  }

  TIFF* tif_;
  const Layout& l_;
  std::uint16_t planes_ = 1;
  std::uint64_t rowBytes_ = 0;
  bool tiled_ = false;
  std::uint32_t tileWidth_ = 0;
  std::uint32_t stripRows_ = 0;
  std::vector<std::vector<std::uint8_t>> data_;
  std::vector<std::uint8_t> tile_;
};

// Grey, palette and RGB pictures with unsigned samples, read strip by strip and handed on in
// bands. Straight alpha is kept byte for byte; associated alpha is divided out.
Status decodeDirect(TIFF* tif, const Layout& l, RowSink& sink) {
  Strips strips(tif, l);
  if (!strips.ok()) return Status::Damaged;
  BandWriter out(sink);
  if (Status st = out.Start(l.width, l.height); st != Status::Ok) return st;

  const bool separate = l.planar == PLANARCONFIG_SEPARATE;
  const std::uint16_t planes = separate ? l.samples : 1;
  std::vector<const std::uint8_t*> rowOf(planes);
  // Sample s of pixel x in the current strip row.
  auto sample = [&](std::uint32_t x, int s) {
    return separate ? sampleAt(rowOf[static_cast<std::size_t>(s)], x, l.bits)
                    : sampleAt(rowOf[0], std::size_t{x} * l.samples + static_cast<std::size_t>(s),
                               l.bits);
  };

  // The strip read last holds rows [stripTop, stripTop + strips.rows()).
  std::uint32_t stripTop = 0;
  bool stripRead = false;
  while (out.NextCount() > 0) {
    const auto top = static_cast<std::uint32_t>(out.Next());
    const auto count = static_cast<std::uint32_t>(out.NextCount());
    std::uint8_t* band = out.Open();
    for (std::uint32_t y = top; y < top + count; ++y) {
      if (!stripRead || y == stripTop + strips.rows()) {
        stripTop = y;
        stripRead = true;
        if (!strips.read(stripTop)) {
          // The strips above the damaged one are whole.
          const std::uint32_t whole = y - top;
          if (l.premultiplied) unpremultiplyAll(band, std::size_t{whole} * l.width);
          out.Cut(whole);
          return Status::Damaged;
        }
      }
      for (std::uint16_t p = 0; p < planes; ++p)
        rowOf[p] = strips.row(p, y - stripTop);
      std::uint8_t* px = band + std::size_t{y - top} * l.width * 4;
      for (std::uint32_t x = 0; x < l.width; ++x, px += 4) {
        if (l.photometric == PHOTOMETRIC_PALETTE) {
          const unsigned index = sample(x, 0);
          for (int c = 0; c < 3; ++c) {
            const unsigned v = l.palette[c][index];
            px[c] = static_cast<std::uint8_t>(l.palette16 ? (v * 255 + 32767) / 65535 : v);
          }
        } else if (l.channels == 1) {
          std::uint8_t g = to8(sample(x, 0), l.bits);
          if (l.photometric == PHOTOMETRIC_MINISWHITE) g = static_cast<std::uint8_t>(255 - g);
          px[0] = px[1] = px[2] = g;
        } else {
          for (int c = 0; c < 3; ++c)
            px[c] = to8(sample(x, c), l.bits);
        }
        px[3] = l.alpha < 0 ? 255 : to8(sample(x, l.alpha), l.bits);
      }
    }
    if (l.premultiplied) unpremultiplyAll(band, std::size_t{count} * l.width);
    if (Status st = out.Close(); st != Status::Ok) return st;
  }
  return Status::Ok;
}

// Everything else libtiff can turn into RGBA (YCbCr, CMYK, JPEG-compressed, ...), which its
// reader writes as a whole raster, so it goes out in one band. That reader would honour the
// orientation tag, which this viewer never does for TIFF.
Status decodeGeneral(TIFF* tif, RowSink& sink) {
  char message[1024] = {};
  if (!TIFFRGBAImageOK(tif, message)) return Status::Damaged;
  TIFFRGBAImage img{};
  if (!TIFFRGBAImageBegin(&img, tif, 0, message)) return Status::Damaged;
  struct End {
    TIFFRGBAImage* img;
    ~End() { TIFFRGBAImageEnd(img); }
  } end{&img};
  img.orientation = ORIENTATION_TOPLEFT;
  img.req_orientation = ORIENTATION_TOPLEFT;
  BandWriter out(sink);
  if (Status st = out.Start(img.width, img.height, true); st != Status::Ok) return st;
  // The raster holds one 32-bit word per pixel with red in the lowest byte.
  auto* raster = reinterpret_cast<std::uint32_t*>(out.Open());
  if (!TIFFRGBAImageGet(&img, raster, img.width, img.height)) return Status::Damaged;
  const std::size_t n = std::size_t{img.width} * img.height;
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t i = 0; i < n; ++i) {
      raster[i] = __builtin_bswap32(raster[i]);
    }
  }
  // The reader hands out alpha premultiplied, whichever kind the file stores.
  if (img.alpha) unpremultiplyAll(reinterpret_cast<std::uint8_t*>(raster), n);
  return out.Close();
}

}  // namespace

Status ProbeTiff(std::span<const std::uint8_t> bytes, Info& out) {
  Memory memory{bytes};
  Tiff tif = open(memory);
  std::uint32_t w = 0, h = 0;
  if (!tif || !TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) ||
      !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h)) {
    return Status::Unsupported;
  }
  out = Info{};
  out.Format = "tiff";
  out.Width = w;
  out.Height = h;
  std::uint32_t profileBytes = 0;
  const void* profile = nullptr;
  if (TIFFGetField(tif.get(), TIFFTAG_ICCPROFILE, &profileBytes, &profile) && profile &&
      profileBytes > 0 && profileBytes <= kMaxColourProfileBytes) {
    const auto* p = static_cast<const std::uint8_t*>(profile);
    out.ColourProfile.assign(p, p + profileBytes);
  }
  std::uint16_t photometric = 0;
  out.Cmyk = TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric) &&
             photometric == PHOTOMETRIC_SEPARATED;
  std::uint16_t bits = 0, extras = 0;
  const std::uint16_t* extraKinds = nullptr;
  if (TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits)) out.BitDepth = bits;
  out.Alpha = TIFFGetField(tif.get(), TIFFTAG_EXTRASAMPLES, &extras, &extraKinds) && extras > 0;
  return Status::Ok;
}

Status DecodeTiff(std::span<const std::uint8_t> bytes, RowSink& sink) {
  Memory memory{bytes};
  Tiff tif = open(memory);
  if (!tif) return Status::Damaged;
  Layout layout;
  if (directLayout(tif.get(), layout)) return decodeDirect(tif.get(), layout, sink);
  return decodeGeneral(tif.get(), sink);
}

}  // namespace picture::decoders
