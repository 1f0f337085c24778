#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "picture/decoders/bmp.h"
#include "picture/decoders/codecs.h"
#include "picture/decoders/decoder.h"

namespace picture::decoders {
namespace {

// Rows of one band. A sink that turns the picture a quarter writes each band as a strip across
// every row of its destination, a page each, so fewer and taller bands walk the destination's
// pages fewer times: a 6000 × 4000 photo decodes about an eighth faster in bands of 128 rows
// than of 32.
constexpr std::int64_t kBandRows = 128;
// A picture so wide that kBandRows rows would take more gets fewer rows per band.
constexpr std::int64_t kMaxBandBytes = 4L * 1024 * 1024;

bool startsWith(std::span<const std::uint8_t> bytes, std::size_t at, const char* text) {
  const std::size_t n = std::strlen(text);
  return bytes.size() >= at + n && std::memcmp(bytes.data() + at, text, n) == 0;
}

bool sniffGif(std::span<const std::uint8_t> b) {
  return startsWith(b, 0, "GIF8") && b.size() >= 6 && b[5] == 'a';
}

bool sniffJpeg(std::span<const std::uint8_t> b) {
  return b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8;
}

bool sniffPng(std::span<const std::uint8_t> b) {
  return startsWith(b, 0, "\x89PNG\r\n\x1A\n");
}

bool sniffBmp(std::span<const std::uint8_t> b) {
  return startsWith(b, 0, "BM") && b.size() >= 10 && b[6] == 0 && b[7] == 0 && b[8] == 0 &&
         b[9] == 0;
}

bool sniffTiff(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return false;
  return (b[0] == 'I' && b[1] == 'I' && b[2] == '*' && b[3] == 0) ||
         (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == '*');
}

bool sniffWebp(std::span<const std::uint8_t> b) {
  return startsWith(b, 0, "RIFF") && startsWith(b, 8, "WEBPVP8");
}

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
         std::uint32_t{p[3]};
}

// The ISO-BMFF family libheif reads: an ftyp box first whose major brand, or one of whose
// compatible brands, is an AVIF or HEIF brand. The box's size must be one a real file gives it;
// the brands are read as far as the bytes go.
bool sniffHeif(std::span<const std::uint8_t> b) {
  constexpr std::size_t kMinBox = 16, kMaxBox = 4096;
  if (b.size() < kMinBox || !startsWith(b, 4, "ftyp")) return false;
  const std::size_t size = be32(b.data());
  if (size < kMinBox || size > kMaxBox) return false;
  static constexpr std::array<const char*, 10> kBrands{"avif", "avis", "heic", "heix", "hevc",
                                                       "hevx", "heim", "heis", "mif1", "msf1"};
  auto known = [&](std::size_t at) {
    return std::any_of(kBrands.begin(), kBrands.end(),
                       [&](const char* brand) { return startsWith(b, at, brand); });
  };
  if (known(8)) return true;
  // Bytes 12 to 15 are the minor version.
  for (std::size_t at = 16; at + 4 <= std::min(size, b.size()); at += 4) {
    if (known(at)) return true;
  }
  return false;
}

// JPEG XL: a bare codestream, or the container's signature box.
bool sniffJxl(std::span<const std::uint8_t> b) {
  constexpr std::uint8_t kBox[] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  return (b.size() >= 2 && b[0] == 0xFF && b[1] == 0x0A) ||
         (b.size() >= sizeof kBox && std::memcmp(b.data(), kBox, sizeof kBox) == 0);
}

// The decode of a codec that decodes at full size only; DecodeRows never asks it for another.
template <Status (*Decode)(std::span<const std::uint8_t>, RowSink&)>
Status fullSize(std::span<const std::uint8_t> bytes, int, RowSink& sink) {
  return Decode(bytes, sink);
}

template <Status (*Decode)(ByteSource&, RowSink&)>
Status fullSizeArriving(ByteSource& bytes, int, RowSink& sink) {
  return Decode(bytes, sink);
}

constexpr FrameOpener kGifFrames{GifAnimated, OpenGifFrames};
constexpr FrameOpener kWebpFrames{WebpAnimated, OpenWebpFrames};
constexpr FrameOpener kHeifFrames{HeifAnimated, OpenHeifFrames};
constexpr FrameOpener kJxlFrames{JxlAnimated, OpenJxlFrames};

constexpr std::array kCodecs{
    Codec{"gif", sniffGif, ProbeGif, 1, fullSize<DecodeGif>, nullptr, &kGifFrames},
    Codec{"jpeg", sniffJpeg, ProbeJpeg, 8, DecodeJpeg, DecodeJpegArriving, nullptr},
    Codec{"png", sniffPng, ProbePng, 1, fullSize<DecodePng>, fullSizeArriving<DecodePngArriving>,
          nullptr},
    Codec{"bmp", sniffBmp, ProbeBmp, 1, fullSize<DecodeBmp>, nullptr, nullptr},
    Codec{"tiff", sniffTiff, ProbeTiff, 1, fullSize<DecodeTiff>, nullptr, nullptr},
    Codec{"webp", sniffWebp, ProbeWebp, 1, fullSize<DecodeWebp>, nullptr, &kWebpFrames},
    Codec{"heif", sniffHeif, ProbeHeif, 1, fullSize<DecodeHeif>, nullptr, &kHeifFrames},
    Codec{"jxl", sniffJxl, ProbeJxl, 1, fullSize<DecodeJxl>, nullptr, &kJxlFrames},
};

}  // namespace

Status BandWriter::Start(std::int64_t width, std::int64_t height, bool whole) {
  if (width < 1 || height < 1) return Status::Damaged;
  width_ = width;
  height_ = height;
  next_ = 0;
  bandRows_ =
      whole ? height
            : std::clamp<std::int64_t>(kMaxBandBytes / (width * 4), 1, std::min(kBandRows, height));
  return sink_.Start(width, height);
}

std::uint8_t* BandWriter::Open() {
  band_ = sink_.Place(next_, NextCount());
  if (band_) return band_;
  // Allocated as a picture, so that a large buffer reuses memory already touched.
  if (!buffer_) buffer_ = Picture::Uninitialised(width_, bandRows_);
  band_ = buffer_->Pixels.get();
  return band_;
}

Status BandWriter::Close() {
  const std::int64_t y = next_;
  const std::int64_t count = NextCount();
  next_ += count;
  return sink_.Band(PixelRows{band_, width_, count}, y);
}

Status BandWriter::Cut(std::int64_t count) {
  count = std::min(count, NextCount());
  if (count <= 0) return Status::Ok;
  const std::int64_t y = next_;
  next_ += count;
  return sink_.Band(PixelRows{band_, width_, count}, y);
}

Status BandWriter::Pass(const std::uint8_t* pixels) {
  const std::int64_t y = next_;
  const std::int64_t count = NextCount();
  if (std::uint8_t* place = sink_.Place(y, count)) {
    std::memcpy(place, pixels, static_cast<std::size_t>(width_ * count * 4));
    pixels = place;
  }
  next_ += count;
  return sink_.Band(PixelRows{pixels, width_, count}, y);
}

const Codec* FindCodec(std::span<const std::uint8_t> bytes) {
  for (const Codec& c : kCodecs) {
    if (c.Sniff(bytes)) return &c;
  }
  return nullptr;
}

int CoveringReduction(const Codec& codec, const Info& info, std::int64_t width,
                      std::int64_t height) {
  for (int r = codec.MaxReduction; r > 1; r /= 2) {
    if (ReducedSide(info.Width, r) >= width && ReducedSide(info.Height, r) >= height) return r;
  }
  return 1;
}

namespace {

bool validReduction(const Codec& codec, int reduction) {
  return reduction >= 1 && reduction <= codec.MaxReduction && (reduction & (reduction - 1)) == 0;
}

}  // namespace

Status DecodeRows(const Codec& codec, std::span<const std::uint8_t> bytes, int reduction,
                  RowSink& sink) {
  if (!validReduction(codec, reduction)) return Status::Unsupported;
  try {
    return codec.Decode(bytes, reduction, sink);
  } catch (const std::bad_alloc&) {
    return Status::OutOfMemory;
  }
}

Status DecodeStream(const Codec& codec, ByteSource& bytes, int reduction, RowSink& sink) {
  if (!codec.DecodeArriving || !validReduction(codec, reduction)) return Status::Unsupported;
  try {
    return codec.DecodeArriving(bytes, reduction, sink);
  } catch (const std::bad_alloc&) {
    return Status::OutOfMemory;
  }
}

}  // namespace picture::decoders
