#include "hostile/corpus.h"

#include "support/colour_profiles.h"
#include "support/heif_boxes.h"
#include "support/heif_writer.h"
#include "support/hevc_stream.h"
#include "support/jxl_bytes.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace hostile {
namespace {

const std::string kUnsupported = "unsupported or damaged picture";
const std::string kTooManyPixels = "picture exceeds the 32 megapixel limit";
const std::string kCouldNotDecode = "could not decode picture";

// The largest picture the size check lets through: 8192 x 4096 = 33554432 pixels.
constexpr std::uint32_t kBombWidth = 8192;
constexpr std::uint32_t kBombHeight = 4096;

// ---- byte helpers -------------------------------------------------------------------------

void be16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void be32(Bytes& b, std::uint32_t v) {
  be16(b, v >> 16);
  be16(b, v & 0xFFFF);
}
// Copied in after a resize, not inserted: GCC 12 warns falsely of an overflow
// (-Wstringop-overflow) on a range insert into an empty vector, inlined here, depending on
// what else the file holds.
void append(Bytes& b, std::string_view text) {
  const std::size_t at = b.size();
  b.resize(at + text.size());
  std::copy(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}
void append(Bytes& b, const Bytes& more) {
  b.insert(b.end(), more.begin(), more.end());
}
Bytes cut(const Bytes& b, std::size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
}

// zlib stream of `n` bytes that `fill` produces in pieces, compressed as hard as zlib can.
Bytes deflateStream(std::uint64_t n, const std::function<void(Bytes&)>& fill) {
  z_stream z{};
  if (deflateInit(&z, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit");
  Bytes out(64 * 1024);
  std::size_t used = 0;
  Bytes piece;
  auto pump = [&](int flush) {
    do {
      if (used == out.size()) out.resize(out.size() * 2);
      z.next_out = out.data() + used;
      z.avail_out = static_cast<uInt>(out.size() - used);
      deflate(&z, flush);
      used = out.size() - z.avail_out;
    } while (z.avail_out == 0);
  };
  while (n > 0) {
    piece.clear();
    fill(piece);
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), n));
    z.next_in = piece.data();
    z.avail_in = static_cast<uInt>(k);
    pump(Z_NO_FLUSH);
    n -= k;
  }
  z.next_in = nullptr;
  z.avail_in = 0;
  int r;
  do {
    if (used == out.size()) out.resize(out.size() * 2);
    z.next_out = out.data() + used;
    z.avail_out = static_cast<uInt>(out.size() - used);
    r = deflate(&z, Z_FINISH);
    used = out.size() - z.avail_out;
  } while (r != Z_STREAM_END);
  deflateEnd(&z);
  out.resize(used);
  return out;
}

Bytes deflateZeros(std::uint64_t n) {
  return deflateStream(n, [](Bytes& piece) { piece.assign(1 << 20, 0); });
}

Bytes deflateBytes(const Bytes& data) {
  bool given = false;
  return deflateStream(data.size(), [&](Bytes& piece) {
    if (!given) piece = data;
    given = true;
  });
}

// Bits packed from the least significant end (GIF, VP8L).
class LsbBits {
 public:
  void put(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      acc_ |= ((value >> i) & 1u) << fill_;
      if (++fill_ == 8) flushByte();
    }
  }
  Bytes finish() {
    if (fill_ > 0) flushByte();
    return std::move(out_);
  }

 private:
  void flushByte() {
    out_.push_back(static_cast<std::uint8_t>(acc_));
    acc_ = 0;
    fill_ = 0;
  }
  Bytes out_;
  std::uint32_t acc_ = 0;
  int fill_ = 0;
};

// ---- PNG ----------------------------------------------------------------------------------

void pngChunk(Bytes& b, std::string_view type, const Bytes& data) {
  be32(b, static_cast<std::uint32_t>(data.size()));
  const std::size_t from = b.size();
  append(b, type);
  append(b, data);
  const uLong crc = crc32(0, b.data() + from, static_cast<uInt>(b.size() - from));
  be32(b, static_cast<std::uint32_t>(crc));
}

Bytes pngIhdr(std::uint32_t w, std::uint32_t h, int depth, int colourType) {
  Bytes d;
  be32(d, w);
  be32(d, h);
  d.push_back(static_cast<std::uint8_t>(depth));
  d.push_back(static_cast<std::uint8_t>(colourType));
  d.push_back(0);
  d.push_back(0);
  d.push_back(0);
  return d;
}

Bytes png(const Bytes& ihdr, const Bytes& idat,
          const std::vector<std::pair<std::string, Bytes>>& before = {}) {
  Bytes b;
  append(b, "\x89PNG\r\n\x1A\n");
  pngChunk(b, "IHDR", ihdr);
  for (const auto& [type, data] : before)
    pngChunk(b, type, data);
  pngChunk(b, "IDAT", idat);
  pngChunk(b, "IEND", {});
  return b;
}

// A 32 x 32 RGB picture with a pattern, so that its data does not compress to nothing.
Bytes smallPng() {
  Bytes raw;
  for (int y = 0; y < 32; ++y) {
    raw.push_back(0);
    for (int x = 0; x < 32; ++x) {
      raw.push_back(static_cast<std::uint8_t>(x * 8));
      raw.push_back(static_cast<std::uint8_t>(y * 8));
      raw.push_back(static_cast<std::uint8_t>((x * y) & 0xFF));
    }
  }
  return png(pngIhdr(32, 32, 8, 2), deflateBytes(raw));
}

void addPng(std::vector<File>& files) {
  files.push_back({"png-header-40000x40000",
                   png(pngIhdr(40000, 40000, 8, 6), deflateZeros(64)),
                   {kTooManyPixels}});
  files.push_back({"png-row-one-pixel-too-wide",
                   png(pngIhdr(33554433, 1, 1, 0), deflateZeros(64)),
                   {kTooManyPixels}});
  // 128 MiB of RGBA zeros from about 130 KiB of zlib data.
  files.push_back({"png-zlib-bomb-rgba",
                   png(pngIhdr(kBombWidth, kBombHeight, 8, 6),
                       deflateZeros(std::uint64_t{kBombHeight} * (1 + kBombWidth * 4))),
                   {"picture 8192x4096 uniform 00000000"}});
  // The same pixel count from a 1-bit grey picture: 4 KiB of zlib data.
  files.push_back({"png-zlib-bomb-grey1",
                   png(pngIhdr(kBombWidth, kBombHeight, 1, 0),
                       deflateZeros(std::uint64_t{kBombHeight} * (1 + kBombWidth / 8))),
                   {"picture 8192x4096 uniform 000000ff"}});

  const Bytes good = smallPng();
  const std::size_t idatData = 8 + 25 + 8;  // signature, IHDR chunk, IDAT length and type
  const std::size_t iend = good.size() - 12;
  for (const auto& [at, outcome] :
       std::vector<std::pair<std::size_t, std::string>>{{8, kUnsupported},
                                                        {20, kUnsupported},
                                                        {33, kCouldNotDecode},
                                                        {idatData + 10, kCouldNotDecode},
                                                        {(idatData + iend) / 2, kCouldNotDecode}}) {
    files.push_back({"png-truncated-at-" + std::to_string(at), cut(good, at), {outcome}});
  }
  // Without IEND the picture is complete all the same.
  files.push_back(
      {"png-truncated-before-iend", cut(good, iend), {kCouldNotDecode, "picture 32x32 mixed"}});

  Bytes absurd = good;
  absurd[idatData - 8] = 0x7F;  // IDAT length 0x7Fxxxxxx: far past the end
  files.push_back({"png-idat-length-absurd", absurd, {kCouldNotDecode}});

  // An ancillary zTXt chunk that inflates to 32 MiB of text.
  Bytes ztxt;
  append(ztxt, "Comment");
  ztxt.push_back(0);
  ztxt.push_back(0);  // compression method: zlib
  append(ztxt, deflateZeros(32u << 20));
  Bytes raw(32 * (1 + 32 * 3), 0);
  files.push_back({"png-ztxt-bomb",
                   png(pngIhdr(32, 32, 8, 2), deflateBytes(raw), {{"zTXt", ztxt}}),
                   {"picture 32x32 uniform 000000ff", kCouldNotDecode}});
}

// ---- GIF ----------------------------------------------------------------------------------

// The GIF LZW coder as giflib decodes it: 8-bit literals, codes from 9 bits, one more bit each
// time the next free code passes the current width, at most 12 bits.
class GifCodes {
 public:
  void clear() {
    emit(kClear);
    running_ = kFirstFree;
    bits_ = 9;
    limit_ = 512;
  }
  void emit(std::uint32_t code) {
    bits.put(code, bits_);
    if (running_ < 4097 && ++running_ > limit_ && bits_ < 12) {
      limit_ <<= 1;
      ++bits_;
    }
  }
  // The codes since the last clear (the decoder's next free code less the first free one).
  std::uint32_t sinceClear() const { return running_ - kFirstFree; }

  static constexpr std::uint32_t kClear = 256;
  static constexpr std::uint32_t kEnd = 257;
  static constexpr std::uint32_t kFirstFree = 258;
  LsbBits bits;

 private:
  std::uint32_t running_ = kFirstFree;
  int bits_ = 9;
  std::uint32_t limit_ = 512;
};

// Every pixel as a literal code, with a clear code before the width would grow.
Bytes gifLiteral(const Bytes& pixels) {
  GifCodes c;
  c.clear();
  for (std::uint8_t p : pixels) {
    if (c.sinceClear() >= 250) c.clear();
    c.emit(p);
  }
  c.emit(GifCodes::kEnd);
  return c.bits.finish();
}

// `count` pixels of index 0: after each clear the codes stand for runs of 1, 2, 3, ... pixels,
// each code the one the decoder is about to define. About 25 KiB for 33554432 pixels.
Bytes gifRunBomb(std::uint64_t count) {
  GifCodes c;
  std::uint64_t done = 0;
  while (done < count) {
    c.clear();
    for (std::uint32_t n = 1; n <= 3800 && done < count; ++n) {
      c.emit(n == 1 ? 0 : 256 + n);
      done += n;
    }
  }
  c.emit(GifCodes::kEnd);
  return c.bits.finish();
}

// Header, logical screen with a two-colour table (red, green), extensions, one image.
Bytes gif(std::uint32_t sw, std::uint32_t sh, std::uint32_t left, std::uint32_t top,
          std::uint32_t fw, std::uint32_t fh, const Bytes& lzw, const Bytes& extensions = {}) {
  Bytes b;
  append(b, "GIF89a");
  le16(b, sw);
  le16(b, sh);
  b.push_back(0xF0);  // global colour table of 2 entries
  b.push_back(0);
  b.push_back(0);
  append(b, Bytes{0xFF, 0, 0, 0, 0xFF, 0});
  append(b, extensions);
  b.push_back(0x2C);
  le16(b, left);
  le16(b, top);
  le16(b, fw);
  le16(b, fh);
  b.push_back(0);
  b.push_back(8);  // LZW minimum code size
  for (std::size_t i = 0; i < lzw.size(); i += 255) {
    const std::size_t n = std::min<std::size_t>(255, lzw.size() - i);
    b.push_back(static_cast<std::uint8_t>(n));
    b.insert(b.end(), lzw.begin() + static_cast<std::ptrdiff_t>(i),
             lzw.begin() + static_cast<std::ptrdiff_t>(i + n));
  }
  b.push_back(0);
  b.push_back(0x3B);
  return b;
}

// One frame of an animation: its graphic control extension (delay 0, disposal 2) and image.
struct gifAnimFrame {
  std::uint32_t left = 0, top = 0, width = 0, height = 0;
  Bytes lzw;
};

// An animation on a screen with the two-colour table (red, green) that loops for ever.
Bytes gifAnimation(std::uint32_t sw, std::uint32_t sh, const std::vector<gifAnimFrame>& frames) {
  Bytes loop{0x21, 0xFF, 11};
  append(loop, "NETSCAPE2.0");
  append(loop, Bytes{3, 1, 0, 0, 0});
  Bytes b = gif(sw, sh, frames[0].left, frames[0].top, frames[0].width, frames[0].height,
                frames[0].lzw, loop);
  b.pop_back();  // the trailer
  for (std::size_t f = 1; f < frames.size(); ++f) {
    const gifAnimFrame& fr = frames[f];
    append(b, Bytes{0x21, 0xF9, 4, 0x08, 0, 0, 0, 0});
    b.push_back(0x2C);
    le16(b, fr.left);
    le16(b, fr.top);
    le16(b, fr.width);
    le16(b, fr.height);
    b.push_back(0);
    b.push_back(8);
    for (std::size_t i = 0; i < fr.lzw.size(); i += 255) {
      const std::size_t n = std::min<std::size_t>(255, fr.lzw.size() - i);
      b.push_back(static_cast<std::uint8_t>(n));
      b.insert(b.end(), fr.lzw.begin() + static_cast<std::ptrdiff_t>(i),
               fr.lzw.begin() + static_cast<std::ptrdiff_t>(i + n));
    }
    b.push_back(0);
  }
  b.push_back(0x3B);
  return b;
}

// Animations that ask for much: ten thousand frames shown for no time at all, for ever; frames
// far larger than the screen; frames that claim more pixels than any picture may have; a file
// that ends in the middle of its frames.
void addGifAnimations(std::vector<File>& files) {
  {
    std::vector<gifAnimFrame> frames(10000, gifAnimFrame{0, 0, 64, 64, gifRunBomb(64 * 64)});
    files.push_back({"gif-anim-10000-frames-zero-delays",
                     gifAnimation(64, 64, frames),
                     {"picture 64x64 uniform ff0000ff"}});
  }
  {
    std::vector<gifAnimFrame> frames(
        100, gifAnimFrame{0, 0, 4000, 4000, gifRunBomb(std::uint64_t{4000} * 4000)});
    files.push_back({"gif-anim-100-frames-4000x4000-on-16x16",
                     gifAnimation(16, 16, frames),
                     {"picture 16x16 uniform ff0000ff"}});
  }
  Bytes checker(16 * 16);
  for (std::size_t i = 0; i < checker.size(); ++i)
    checker[i] = static_cast<std::uint8_t>((i / 16 + i % 16) & 1);
  {
    std::vector<gifAnimFrame> frames(1000, gifAnimFrame{0, 0, 65535, 65535, gifRunBomb(4096)});
    frames[0] = gifAnimFrame{0, 0, 16, 16, gifLiteral(checker)};
    files.push_back({"gif-anim-frames-claim-65535x65535",
                     gifAnimation(16, 16, frames),
                     {"picture 16x16 mixed"}});
  }
  {
    std::vector<gifAnimFrame> frames(5, gifAnimFrame{0, 0, 16, 16, gifLiteral(checker)});
    const Bytes whole = gifAnimation(16, 16, frames);
    files.push_back({"gif-anim-ends-in-its-third-frame",
                     cut(whole, whole.size() * 3 / 5),
                     {"picture 16x16 mixed"}});
  }
}

void addGif(std::vector<File>& files) {
  Bytes checker(16 * 16);
  for (std::size_t i = 0; i < checker.size(); ++i)
    checker[i] = static_cast<std::uint8_t>((i / 16 + i % 16) & 1);
  const Bytes small = gif(16, 16, 0, 0, 16, 16, gifLiteral(checker));

  files.push_back({"gif-screen-65535x65535",
                   gif(65535, 65535, 0, 0, 16, 16, gifLiteral(checker)),
                   {kTooManyPixels}});
  files.push_back(
      {"gif-screen-0x0", gif(0, 0, 0, 0, 16, 16, gifLiteral(checker)), {kTooManyPixels}});
  files.push_back({"gif-lzw-bomb",
                   gif(kBombWidth, kBombHeight, 0, 0, kBombWidth, kBombHeight,
                       gifRunBomb(std::uint64_t{kBombWidth} * kBombHeight)),
                   {"picture 8192x4096 uniform ff0000ff"}});
  files.push_back({"gif-frame-far-outside-screen",
                   gif(16, 16, 65000, 65000, 16, 16, gifLiteral(checker)),
                   {"picture 16x16 uniform 00000000"}});
  // A frame of 65535 x 65535 pixels on a 16 x 16 screen: refused before any LZW work.
  files.push_back({"gif-frame-65535x65535-on-small-screen",
                   gif(16, 16, 0, 0, 65535, 65535, gifRunBomb(4096)),
                   {kCouldNotDecode}});
  // 100000 comment extensions before the image.
  Bytes comments;
  for (int i = 0; i < 100000; ++i)
    append(comments, Bytes{0x21, 0xFE, 1, 'x', 0});
  files.push_back({"gif-100000-extensions",
                   gif(16, 16, 0, 0, 16, 16, gifLiteral(checker), comments),
                   {"picture 16x16 mixed"}});
  // A code far beyond the table.
  GifCodes bad;
  bad.clear();
  bad.emit(0);
  bad.emit(500);
  bad.emit(GifCodes::kEnd);
  files.push_back({"gif-lzw-code-beyond-table",
                   gif(16, 16, 0, 0, 16, 16, bad.bits.finish()),
                   {kCouldNotDecode}});
  for (const auto& [at, outcome] :
       std::vector<std::pair<std::size_t, std::string>>{{6, kUnsupported},
                                                        {13, kCouldNotDecode},
                                                        {22, kCouldNotDecode},
                                                        {small.size() / 2, kCouldNotDecode},
                                                        {small.size() - 3, kCouldNotDecode}}) {
    files.push_back({"gif-truncated-at-" + std::to_string(at), cut(small, at), {outcome}});
  }
  addGifAnimations(files);
}

// ---- BMP ----------------------------------------------------------------------------------

// File header and 40-byte info header; the pixel data starts right after `palette`.
Bytes bmp(std::int32_t w, std::int32_t h, int bits, std::uint32_t compression,
          std::uint32_t coloursUsed, const Bytes& palette, const Bytes& pixels) {
  Bytes b;
  append(b, "BM");
  le32(b, static_cast<std::uint32_t>(14 + 40 + palette.size() + pixels.size()));
  le32(b, 0);
  le32(b, static_cast<std::uint32_t>(14 + 40 + palette.size()));
  le32(b, 40);
  le32(b, static_cast<std::uint32_t>(w));
  le32(b, static_cast<std::uint32_t>(h));
  le16(b, 1);
  le16(b, static_cast<std::uint32_t>(bits));
  le32(b, compression);
  le32(b, static_cast<std::uint32_t>(pixels.size()));
  le32(b, 2835);
  le32(b, 2835);
  le32(b, coloursUsed);
  le32(b, 0);
  append(b, palette);
  append(b, pixels);
  return b;
}

void addBmp(std::vector<File>& files) {
  Bytes rgb;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x)
      append(rgb, Bytes{static_cast<std::uint8_t>(x * 16), static_cast<std::uint8_t>(y * 16), 0});
  }
  const Bytes small = bmp(16, 16, 24, 0, 0, {}, rgb);
  const Bytes palette{0, 0, 255, 0, 0, 255, 0, 0};  // red, green

  files.push_back({"bmp-header-2147483647-square",
                   bmp(0x7FFFFFFF, 0x7FFFFFFF, 24, 0, 0, {}, rgb),
                   {kTooManyPixels}});
  files.push_back(
      {"bmp-height-int32-min", bmp(16, INT32_MIN, 24, 0, 0, {}, rgb), {kTooManyPixels}});
  files.push_back({"bmp-width-negative", bmp(-16, 16, 24, 0, 0, {}, rgb), {kTooManyPixels}});
  // RLE: one end-of-bitmap command for a whole 32-megapixel picture.
  files.push_back({"bmp-rle8-bomb",
                   bmp(kBombWidth, kBombHeight, 8, 1, 2, palette, Bytes{0, 1}),
                   {"picture 8192x4096 uniform 00000000"}});
  // RLE4: runs of 255 pixels, two bytes each, over the first rows, then deltas past the end.
  Bytes runs;
  for (int i = 0; i < 4096; ++i)
    append(runs, Bytes{255, 0x11});
  for (int i = 0; i < 64; ++i)
    append(runs, Bytes{0, 2, 255, 255});
  files.push_back({"bmp-rle4-bomb",
                   bmp(kBombWidth, kBombHeight, 4, 2, 2, palette, runs),
                   {"picture 8192x4096 mixed"}});
  // Declares 2^32 - 1 palette colours with room for two; pixels index past the palette.
  Bytes indexes(16 * 16);
  for (std::size_t i = 0; i < indexes.size(); ++i)
    indexes[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 200 : 1);
  files.push_back({"bmp-palette-count-overflow",
                   bmp(16, 16, 8, 0, 0xFFFFFFFF, palette, indexes),
                   {"picture 16x16 mixed"}});
  Bytes offsetPastEnd = small;
  putLe32(offsetPastEnd, 10, 0xFFFFFFF0);
  files.push_back({"bmp-pixel-offset-past-end", offsetPastEnd, {kCouldNotDecode}});
  Bytes headerSize = small;
  putLe32(headerSize, 14, 0xFFFFFFFF);
  files.push_back({"bmp-header-size-absurd", headerSize, {kUnsupported}});
  // Every colour mask covers the whole pixel: each channel reads the pixel's value scaled.
  Bytes masks = bmp(16, 16, 32, 3, 0, Bytes(12, 0xFF), Bytes(16 * 16 * 4, 0x5A));
  files.push_back({"bmp-bitfields-all-ones", masks, {"picture 16x16 uniform 5a5a5aff"}});
  for (const auto& [at, outcome] :
       std::vector<std::pair<std::size_t, std::string>>{{2, kUnsupported},
                                                        {14, kUnsupported},
                                                        {30, kUnsupported},
                                                        {54, kCouldNotDecode},
                                                        {54 + 300, kCouldNotDecode}}) {
    files.push_back({"bmp-truncated-at-" + std::to_string(at), cut(small, at), {outcome}});
  }
}

// ---- TIFF ---------------------------------------------------------------------------------

// A little-endian TIFF: the data blocks from offset 8, then IFD0.
class TiffBuilder {
 public:
  TiffBuilder() {
    append(b_, "II*");
    b_.push_back(0);
    le32(b_, 0);  // IFD0's offset, set in finish()
  }
  // Appends a data block; its offset.
  std::uint32_t data(const Bytes& block) {
    const auto at = static_cast<std::uint32_t>(b_.size());
    append(b_, block);
    if (b_.size() % 2) b_.push_back(0);
    return at;
  }
  void entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    entries_.push_back({tag, type, count, value});
  }
  void shortTag(std::uint16_t tag, std::uint32_t v) { entry(tag, 3, 1, v); }
  void longTag(std::uint16_t tag, std::uint32_t v) { entry(tag, 4, 1, v); }
  // IFD0 at the end; its link to a next directory is `next`, or its own offset when `loop`.
  Bytes finish(bool loop = false) {
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    const auto ifd = static_cast<std::uint32_t>(b_.size());
    putLe32(b_, 4, ifd);
    le16(b_, static_cast<std::uint32_t>(entries_.size()));
    for (const Entry& e : entries_) {
      le16(b_, e.tag);
      le16(b_, e.type);
      le32(b_, e.count);
      le32(b_, e.value);
    }
    le32(b_, loop ? ifd : 0);
    return b_;
  }

 private:
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  Bytes b_;
  std::vector<Entry> entries_;
};

enum : std::uint16_t {
  kWidth = 256,
  kLength = 257,
  kBits = 258,
  kCompression = 259,
  kPhotometric = 262,
  kStripOffsets = 273,
  kSamples = 277,
  kRowsPerStrip = 278,
  kStripByteCounts = 279,
  kTileWidth = 322,
  kTileLength = 323,
  kTileOffsets = 324,
  kTileByteCounts = 325,
};

// A 16 x 16 RGB picture in one uncompressed strip; `tweak` may change the tags before IFD0
// is written.
Bytes smallTiff(const std::function<void(TiffBuilder&, std::uint32_t strip)>& tweak = {},
                bool loop = false) {
  TiffBuilder t;
  Bytes pixels;
  for (int i = 0; i < 16 * 16; ++i)
    append(pixels, Bytes{static_cast<std::uint8_t>(i), 0x80, static_cast<std::uint8_t>(255 - i)});
  const std::uint32_t strip = t.data(pixels);
  const std::uint32_t bits = t.data(Bytes{8, 0, 8, 0, 8, 0});
  t.longTag(kWidth, 16);
  t.longTag(kLength, 16);
  t.entry(kBits, 3, 3, bits);
  t.shortTag(kCompression, 1);
  t.shortTag(kPhotometric, 2);
  t.shortTag(kSamples, 3);
  t.longTag(kRowsPerStrip, 16);
  t.longTag(kStripByteCounts, 16 * 16 * 3);
  if (tweak) {
    tweak(t, strip);
  } else {
    t.longTag(kStripOffsets, strip);
  }
  return t.finish(loop);
}

void addTiff(std::vector<File>& files) {
  // A directory that claims 100000 x 100000 pixels in one deflated strip: consistent, so the
  // size check refuses it.
  auto huge = [](std::uint32_t side, std::uint32_t rowsPerStrip) {
    TiffBuilder t;
    const std::uint32_t strip = t.data(Bytes(64, 0));
    t.longTag(kWidth, side);
    t.longTag(kLength, side);
    t.shortTag(kBits, 8);
    t.shortTag(kCompression, 8);
    t.shortTag(kPhotometric, 1);
    t.longTag(kStripOffsets, strip);
    t.longTag(kRowsPerStrip, rowsPerStrip);
    t.longTag(kStripByteCounts, 64);
    return t.finish();
  };
  files.push_back({"tiff-size-100000-square", huge(100000, 100000), {kTooManyPixels}});
  // Sides of 2^32 - 1: the size of a strip overflows libtiff's arithmetic, and it refuses the
  // directory; so it does for one strip where 2^32 - 1 are due.
  files.push_back({"tiff-size-4294967295-square", huge(0xFFFFFFFF, 0xFFFFFFFF), {kUnsupported}});
  files.push_back(
      {"tiff-size-4294967295-square-one-strip-of-many", huge(0xFFFFFFFF, 1), {kUnsupported}});
  {
    // 32 megapixels of 8-bit grey in one deflated strip: 32 MiB of samples from 33 KiB.
    TiffBuilder t;
    const Bytes z = deflateZeros(std::uint64_t{kBombWidth} * kBombHeight);
    const std::uint32_t strip = t.data(z);
    t.longTag(kWidth, kBombWidth);
    t.longTag(kLength, kBombHeight);
    t.shortTag(kBits, 8);
    t.shortTag(kCompression, 8);
    t.shortTag(kPhotometric, 1);
    t.longTag(kStripOffsets, strip);
    t.shortTag(kSamples, 1);
    t.longTag(kRowsPerStrip, kBombHeight);
    t.longTag(kStripByteCounts, static_cast<std::uint32_t>(z.size()));
    files.push_back({"tiff-deflate-bomb-grey", t.finish(), {"picture 8192x4096 uniform 000000ff"}});
  }
  {
    // CMYK goes through libtiff's general RGBA reader: 8 deflated strips of 16 MiB each.
    TiffBuilder t;
    constexpr std::uint32_t rows = 512;
    const Bytes z = deflateZeros(std::uint64_t{kBombWidth} * rows * 4);
    const std::uint32_t strip = t.data(z);
    Bytes offsets, counts;
    for (std::uint32_t i = 0; i < kBombHeight / rows; ++i) {
      le32(offsets, strip);
      le32(counts, static_cast<std::uint32_t>(z.size()));
    }
    t.longTag(kWidth, kBombWidth);
    t.longTag(kLength, kBombHeight);
    t.entry(kBits, 3, 4, t.data(Bytes{8, 0, 8, 0, 8, 0, 8, 0}));
    t.shortTag(kCompression, 8);
    t.shortTag(kPhotometric, 5);
    t.entry(kStripOffsets, 4, kBombHeight / rows, t.data(offsets));
    t.shortTag(kSamples, 4);
    t.longTag(kRowsPerStrip, rows);
    t.entry(kStripByteCounts, 4, kBombHeight / rows, t.data(counts));
    files.push_back({"tiff-deflate-bomb-cmyk", t.finish(), {"picture 8192x4096 uniform ffffffff"}});
  }
  files.push_back(
      {"tiff-strip-offset-past-end",
       smallTiff([](TiffBuilder& t, std::uint32_t) { t.longTag(kStripOffsets, 0xFFFFFF00); }),
       {kCouldNotDecode}});
  files.push_back({"tiff-strip-offsets-count-4294967295",
                   smallTiff([](TiffBuilder& t, std::uint32_t strip) {
                     t.entry(kStripOffsets, 4, 0xFFFFFFFF, strip);
                   }),
                   {kUnsupported, kCouldNotDecode}});
  files.push_back({"tiff-ifd-links-to-itself", smallTiff({}, true), {"picture 16x16 mixed"}});
  {
    Bytes b = smallTiff();
    putLe32(b, 4, 0xFFFFFFF0);
    files.push_back({"tiff-ifd-offset-past-end", b, {kUnsupported}});
  }
  {
    // IFD0 claims 65535 entries; the file ends after a few.
    Bytes b = smallTiff();
    const std::uint32_t ifd =
        b[4] | std::uint32_t{b[5]} << 8 | std::uint32_t{b[6]} << 16 | std::uint32_t{b[7]} << 24;
    b[ifd] = 0xFF;
    b[ifd + 1] = 0xFF;
    files.push_back({"tiff-entry-count-65535", b, {kUnsupported, kCouldNotDecode}});
  }
  files.push_back({"tiff-tile-2147483648-wide",
                   smallTiff([](TiffBuilder& t, std::uint32_t strip) {
                     t.longTag(kTileWidth, 0x80000000);
                     t.longTag(kTileLength, 16);
                     t.longTag(kTileOffsets, strip);
                     t.longTag(kTileByteCounts, 16 * 16 * 3);
                   }),
                   {kUnsupported, kCouldNotDecode}});
  const Bytes small = smallTiff();
  for (std::size_t at :
       {std::size_t{4}, std::size_t{8}, std::size_t{200}, small.size() - 40, small.size() - 6}) {
    files.push_back({"tiff-truncated-at-" + std::to_string(at),
                     cut(small, at),
                     {kUnsupported, kCouldNotDecode}});
  }
}

// ---- JPEG ---------------------------------------------------------------------------------

// A 64 x 48 quadrant picture through libjpeg-turbo's compressor.
Bytes smallJpeg(bool progressive) {
  std::vector<unsigned char> rgb(64 * 48 * 3);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      unsigned char* p = &rgb[static_cast<std::size_t>((y * 64 + x) * 3)];
      p[0] = (x < 32) == (y < 24) ? 255 : 0;
      p[1] = x >= 32 ? 255 : 0;
      p[2] = y >= 24 && x < 32 ? 255 : 0;
    }
  }
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int flags = progressive ? TJFLAG_PROGRESSIVE : 0;
  if (tjCompress2(h, rgb.data(), 64, 0, 48, TJPF_RGB, &out, &size, TJSAMP_420, 90, flags) != 0) {
    throw std::runtime_error("tjCompress2");
  }
  Bytes b(out, out + size);
  tjFree(out);
  tjDestroy(h);
  return b;
}

std::size_t findMarker(const Bytes& b, std::uint8_t marker) {
  for (std::size_t i = 2; i + 1 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] == marker) return i;
  }
  throw std::runtime_error("marker not found");
}

// An APP1 Exif segment right after SOI holding `tiff`.
Bytes withExif(const Bytes& jpeg, const Bytes& tiff) {
  Bytes seg{0xFF, 0xE1};
  be16(seg, static_cast<std::uint32_t>(2 + 6 + tiff.size()));
  append(seg, std::string_view("Exif\0\0", 6));
  append(seg, tiff);
  Bytes b(jpeg.begin(), jpeg.begin() + 2);
  append(b, seg);
  b.insert(b.end(), jpeg.begin() + 2, jpeg.end());
  return b;
}

// A little-endian TIFF structure for EXIF: IFD0 at `ifd` with `count` entries as given.
Bytes exifTiff(std::uint32_t ifd, std::uint16_t count, const Bytes& entries, std::uint32_t next) {
  Bytes t;
  append(t, "II");
  le16(t, 42);
  le32(t, ifd);
  while (t.size() < ifd && t.size() < 64)
    t.push_back(0);
  le16(t, count);
  append(t, entries);
  le32(t, next);
  return t;
}

Bytes orientationEntry(std::uint16_t type, std::uint32_t count, std::uint32_t value) {
  Bytes e;
  le16(e, 0x0112);
  le16(e, type);
  le32(e, count);
  le32(e, value);
  return e;
}

// MSB-first entropy-coded bits with 0xFF bytes stuffed (JPEG).
class JpegBits {
 public:
  void put(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      acc_ = (acc_ << 1) | ((value >> i) & 1u);
      if (++fill_ == 8) flushByte();
    }
  }
  Bytes finish() {
    while (fill_ != 0)
      put(1, 1);
    return std::move(out_);
  }

 private:
  void flushByte() {
    out_.push_back(static_cast<std::uint8_t>(acc_));
    if (acc_ == 0xFF) out_.push_back(0);
    acc_ = 0;
    fill_ = 0;
  }
  Bytes out_;
  std::uint32_t acc_ = 0;
  int fill_ = 0;
};

void segment(Bytes& b, std::uint8_t marker, const Bytes& data) {
  b.push_back(0xFF);
  b.push_back(marker);
  be16(b, static_cast<std::uint32_t>(data.size() + 2));
  append(b, data);
}

// The scans of a byte-built progressive JPEG.
enum class Scan {
  // AC coefficients 1 to 63 of one component, first pass: end-of-band runs only, so no
  // coefficient is ever set and the scan costs a few bytes however large the picture.
  AcFirst,
  // The same as a refinement pass, which makes libjpeg read every coefficient of the band in
  // every block; just as few bytes.
  AcRefinement,
  // The DC coefficients of every component at once, first pass: one bit (difference 0) for
  // each block.
  Dc,
};

// Entropy-coded end-of-band runs over `blocks` blocks. The AC table codes EOBr, for r = 0 to 14,
// as the four bits of r.
Bytes endOfBandRuns(std::uint64_t blocks) {
  JpegBits bits;
  while (blocks > 0) {
    const std::uint32_t run = static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks, 32767));
    std::uint32_t r = 0;
    while ((2u << r) <= run)
      ++r;
    bits.put(r, 4);
    bits.put(run - (1u << r), static_cast<int>(r));
    blocks -= run;
  }
  return bits.finish();
}

// A progressive JPEG of w x h whose components have the sampling factors `factors` (one byte
// each, horizontal << 4 | vertical; three components are taken as YCbCr), and whose `scans`
// scans are all of the kind `scan`, AC scans taking the components in turn. No DC value is
// ever set, so every pixel comes out mid-grey, after libjpeg's warnings for AC scans without
// a DC scan before them and for a refinement that refines nothing.
Bytes progressiveJpeg(std::uint32_t w, std::uint32_t h, const Bytes& factors, Scan scan, int scans,
                      const Bytes& exif = {}) {
  Bytes b{0xFF, 0xD8};
  if (!exif.empty()) {
    Bytes app1;
    append(app1, std::string_view("Exif\0\0", 6));
    append(app1, exif);
    segment(b, 0xE1, app1);
  }
  Bytes dqt{0};
  dqt.resize(65, 1);
  segment(b, 0xDB, dqt);
  Bytes sof{8};
  be16(sof, h);
  be16(sof, w);
  sof.push_back(static_cast<std::uint8_t>(factors.size()));
  std::uint32_t hMax = 1, vMax = 1, blocksInMcu = 0;
  for (std::size_t i = 0; i < factors.size(); ++i) {
    append(sof, Bytes{static_cast<std::uint8_t>(i + 1), factors[i], 0});
    hMax = std::max<std::uint32_t>(hMax, factors[i] >> 4);
    vMax = std::max<std::uint32_t>(vMax, factors[i] & 15);
    blocksInMcu += (factors[i] >> 4) * (factors[i] & 15);
  }
  segment(b, 0xC2, sof);
  // DC table 0: difference 0 as "0". AC table 0: EOB0 to EOB14, four bits each.
  Bytes dht{0x00, 1};
  dht.resize(17, 0);
  dht.push_back(0);
  append(dht, Bytes{0x10, 0, 0, 0, 15});
  dht.resize(dht.size() + 12, 0);
  for (std::uint8_t r = 0; r < 15; ++r)
    dht.push_back(static_cast<std::uint8_t>(r << 4));
  segment(b, 0xC4, dht);

  const auto ceilDiv = [](std::uint64_t a, std::uint64_t d) { return (a + d - 1) / d; };
  std::vector<Bytes> componentRuns;
  for (std::uint8_t f : factors) {
    const std::uint64_t cw = ceilDiv(std::uint64_t{w} * (f >> 4), hMax);
    const std::uint64_t ch = ceilDiv(std::uint64_t{h} * (f & 15), vMax);
    componentRuns.push_back(endOfBandRuns(ceilDiv(cw, 8) * ceilDiv(ch, 8)));
  }
  const std::uint64_t dcBlocks = factors.size() == 1
                                     ? ceilDiv(w, 8) * ceilDiv(h, 8)
                                     : ceilDiv(w, 8 * hMax) * ceilDiv(h, 8 * vMax) * blocksInMcu;
  Bytes dcSos{static_cast<std::uint8_t>(factors.size())};
  for (std::size_t i = 0; i < factors.size(); ++i)
    append(dcSos, Bytes{static_cast<std::uint8_t>(i + 1), 0x00});
  append(dcSos, Bytes{0, 0, 0});
  for (int i = 0; i < scans; ++i) {
    if (scan == Scan::Dc) {
      segment(b, 0xDA, dcSos);
      b.resize(b.size() + ceilDiv(dcBlocks, 8), 0);
    } else {
      const std::size_t c = static_cast<std::size_t>(i) % factors.size();
      const std::uint8_t approximation = scan == Scan::AcRefinement ? 0x10 : 0x00;
      segment(b, 0xDA, Bytes{1, static_cast<std::uint8_t>(c + 1), 0x00, 1, 63, approximation});
      append(b, componentRuns[c]);
    }
  }
  append(b, Bytes{0xFF, 0xD9});
  return b;
}

Bytes progressiveGrey(std::uint32_t w, std::uint32_t h, int scans, const Bytes& exif = {}) {
  return progressiveJpeg(w, h, {0x11}, Scan::AcFirst, scans, exif);
}

void addJpeg(std::vector<File>& files) {
  const Bytes baseline = smallJpeg(false);
  const Bytes progressive = smallJpeg(true);
  {
    Bytes b = baseline;
    const std::size_t sof = findMarker(b, 0xC0);
    // 65500 is the largest side libjpeg reads; beyond it the header itself is refused.
    b[sof + 5] = b[sof + 7] = 0xFF;
    b[sof + 6] = b[sof + 8] = 0xDC;
    files.push_back({"jpeg-sof-65500x65500", b, {kTooManyPixels}});
    b[sof + 5] = b[sof + 6] = b[sof + 7] = b[sof + 8] = 0xFF;
    files.push_back({"jpeg-sof-65535x65535", b, {kUnsupported}});
    b[sof + 7] = b[sof + 8] = 0;
    files.push_back({"jpeg-sof-width-0", b, {kUnsupported, kTooManyPixels}});
  }
  files.push_back({"jpeg-progressive-bomb",
                   progressiveGrey(kBombWidth, kBombHeight, 1),
                   {"picture 8192x4096 uniform 808080ff"}});
  // Orientation 6 on the bomb: decoded, then turned into a second 32-megapixel picture.
  files.push_back(
      {"jpeg-progressive-bomb-orientation-6",
       progressiveGrey(kBombWidth, kBombHeight, 1, exifTiff(8, 1, orientationEntry(3, 1, 6), 0)),
       {"picture 4096x8192 uniform 808080ff"}});
  files.push_back({"jpeg-3000-progressive-scans",
                   progressiveGrey(kBombWidth, kBombHeight, 3000),
                   {kCouldNotDecode}});
  files.push_back(
      {"jpeg-3000-progressive-scans-small", progressiveGrey(64, 64, 3000), {kCouldNotDecode}});
  // Far fewer scans, each far dearer: a refinement scan reads all 63 AC coefficients of each
  // block, and a DC scan touches the blocks of every component.
  files.push_back({"jpeg-300-refinement-scans",
                   progressiveJpeg(kBombWidth, kBombHeight, {0x11}, Scan::AcRefinement, 300),
                   {kCouldNotDecode}});
  files.push_back(
      {"jpeg-300-refinement-scans-444",
       progressiveJpeg(kBombWidth, kBombHeight, {0x11, 0x11, 0x11}, Scan::AcRefinement, 300),
       {kCouldNotDecode}});
  files.push_back({"jpeg-24-dc-scans-420",
                   progressiveJpeg(kBombWidth, kBombHeight, {0x22, 0x11, 0x11}, Scan::Dc, 24),
                   {kCouldNotDecode}});
  // As many refinement scans as the work allowed for a picture lets through: the dearest picture
  // a stream of such scans can still give.
  files.push_back({"jpeg-8-refinement-scans",
                   progressiveJpeg(kBombWidth, kBombHeight, {0x11}, Scan::AcRefinement, 8),
                   {"picture 8192x4096 uniform 808080ff"}});

  const std::size_t sos = findMarker(baseline, 0xDA);
  for (const auto& [at, outcome] :
       std::vector<std::pair<std::size_t, std::string>>{{2, kUnsupported},
                                                        {20, kUnsupported},
                                                        {sos, kUnsupported},
                                                        {sos + 40, kCouldNotDecode},
                                                        {baseline.size() - 2, kCouldNotDecode}}) {
    files.push_back({"jpeg-truncated-at-" + std::to_string(at), cut(baseline, at), {outcome}});
  }
  files.push_back({"jpeg-progressive-truncated",
                   cut(progressive, progressive.size() * 2 / 3),
                   {kCouldNotDecode}});
  {
    // In place of the end marker, a comment segment that claims to run 65000 bytes past the end.
    Bytes b(progressive.begin(), progressive.end() - 2);
    append(b, Bytes{0xFF, 0xFE, 0xFF, 0xF0, 'x'});
    files.push_back({"jpeg-progressive-segment-past-end", b, {kCouldNotDecode}});
  }

  // Malformed EXIF: every variant must leave the picture as stored, 64 x 48.
  const std::string upright = "picture 64x48 mixed";
  const Bytes six = orientationEntry(3, 1, 6);
  files.push_back({"jpeg-exif-ifd-offset-past-end",
                   withExif(baseline, exifTiff(0xFFFFFFF0, 1, six, 0)),
                   {upright}});
  files.push_back(
      {"jpeg-exif-entry-count-65535", withExif(baseline, exifTiff(8, 65535, six, 0)), {upright}});
  files.push_back({"jpeg-exif-ifd-loop-without-orientation",
                   withExif(baseline, exifTiff(8, 1, orientationEntry(0x0110, 2, 8), 8)),
                   {upright}});
  files.push_back({"jpeg-exif-orientation-as-long",
                   withExif(baseline, exifTiff(8, 1, orientationEntry(4, 1, 6), 0)),
                   {upright}});
  files.push_back({"jpeg-exif-orientation-count-4294967295",
                   withExif(baseline, exifTiff(8, 1, orientationEntry(3, 0xFFFFFFFF, 6), 0)),
                   {upright}});
  files.push_back(
      {"jpeg-exif-directory-offset-7", withExif(baseline, exifTiff(7, 1, six, 0)), {upright}});
  {
    // The APP1 segment claims to run 65000 bytes past the end of the file.
    Bytes b = withExif(baseline, exifTiff(8, 1, six, 0));
    b[4] = 0xFF;
    b[5] = 0xF0;
    files.push_back({"jpeg-exif-segment-past-end", b, {kUnsupported, kCouldNotDecode}});
  }
}

// ---- WebP ---------------------------------------------------------------------------------

Bytes riff(const std::vector<std::pair<std::string, Bytes>>& chunks) {
  Bytes body;
  append(body, "WEBP");
  for (const auto& [fourcc, data] : chunks) {
    append(body, fourcc);
    le32(body, static_cast<std::uint32_t>(data.size()));
    append(body, data);
    if (data.size() % 2) body.push_back(0);
  }
  Bytes b;
  append(b, "RIFF");
  le32(b, static_cast<std::uint32_t>(body.size()));
  append(b, body);
  return b;
}

// A lossless bitstream of one colour: five prefix codes of a single symbol each, so that the
// pixels cost no bits at all.
Bytes vp8lSolid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t bl,
                std::uint8_t a) {
  LsbBits bits;
  bits.put(0x2F, 8);
  bits.put(w - 1, 14);
  bits.put(h - 1, 14);
  bits.put(1, 1);  // alpha is used
  bits.put(0, 3);  // version
  bits.put(0, 1);  // no transform
  bits.put(0, 1);  // no colour cache
  bits.put(0, 1);  // no meta prefix codes
  auto single = [&](std::uint32_t symbol, int width) {
    bits.put(1, 1);  // simple code
    bits.put(0, 1);  // one symbol
    bits.put(width == 8 ? 1 : 0, 1);
    bits.put(symbol, width);
  };
  single(g, 8);
  single(r, 8);
  single(bl, 8);
  single(a, 8);
  single(0, 1);  // distance
  return bits.finish();
}

Bytes vp8x(std::uint8_t flags, std::uint32_t cw, std::uint32_t ch) {
  Bytes d{flags, 0, 0, 0};
  for (std::uint32_t v : {cw - 1, ch - 1}) {
    d.push_back(static_cast<std::uint8_t>(v));
    d.push_back(static_cast<std::uint8_t>(v >> 8));
    d.push_back(static_cast<std::uint8_t>(v >> 16));
  }
  return d;
}

// An animation frame at (x, y) holding a lossless picture.
Bytes anmf(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, const Bytes& vp8l) {
  Bytes d;
  for (std::uint32_t v : {x / 2, y / 2, w - 1, h - 1, 100u}) {
    d.push_back(static_cast<std::uint8_t>(v));
    d.push_back(static_cast<std::uint8_t>(v >> 8));
    d.push_back(static_cast<std::uint8_t>(v >> 16));
  }
  d.push_back(0);
  append(d, "VP8L");
  le32(d, static_cast<std::uint32_t>(vp8l.size()));
  append(d, vp8l);
  if (vp8l.size() % 2) d.push_back(0);
  return d;
}

void addWebp(std::vector<File>& files) {
  files.push_back({"webp-lossless-16384x16384",
                   riff({{"VP8L", vp8lSolid(16384, 16384, 1, 2, 3, 255)}}),
                   {kTooManyPixels}});
  files.push_back({"webp-lossless-bomb",
                   riff({{"VP8L", vp8lSolid(kBombWidth, kBombHeight, 0x40, 0x80, 0x20, 0xFF)}}),
                   {"picture 8192x4096 uniform 408020ff"}});
  files.push_back(
      {"webp-vp8x-canvas-16777216-square",
       riff({{"VP8X", vp8x(0, 1u << 24, 1u << 24)}, {"VP8L", vp8lSolid(16, 16, 1, 2, 3, 255)}}),
       {kTooManyPixels, kUnsupported}});
  const Bytes frame = vp8lSolid(16, 16, 0xFF, 0, 0, 0xFF);
  files.push_back({"webp-frame-far-outside-canvas",
                   riff({{"VP8X", vp8x(0x02, 16, 16)},
                         {"ANIM", Bytes{0, 0, 0, 0, 0, 0}},
                         {"ANMF", anmf(1 << 22, 1 << 22, 16, 16, frame)}}),
                   {kCouldNotDecode, kUnsupported}});
  {
    std::vector<std::pair<std::string, Bytes>> chunks{{"VP8X", vp8x(0x02, 16, 16)},
                                                      {"ANIM", Bytes{0, 0, 0, 0, 0, 0}}};
    for (int i = 0; i < 5000; ++i)
      chunks.push_back({"ANMF", anmf(0, 0, 16, 16, frame)});
    files.push_back({"webp-5000-frames", riff(chunks), {"picture 16x16 uniform ff0000ff"}});
  }
  {
    Bytes b = riff({{"VP8L", vp8lSolid(16, 16, 1, 2, 3, 255)}});
    putLe32(b, 4, 0xFFFFFFFF);
    files.push_back(
        {"webp-riff-size-4294967295", b, {kUnsupported, kCouldNotDecode, "picture 16x16 *"}});
  }
  const Bytes bomb = riff({{"VP8L", vp8lSolid(kBombWidth, kBombHeight, 0x40, 0x80, 0x20, 0xFF)}});
  for (const auto& [at, outcome] :
       std::vector<std::pair<std::size_t, std::string>>{{12, kUnsupported},
                                                        {20, kUnsupported},
                                                        {24, kUnsupported},
                                                        {25, kCouldNotDecode},
                                                        {bomb.size() - 3, kCouldNotDecode}}) {
    files.push_back({"webp-truncated-at-" + std::to_string(at), cut(bomb, at), {outcome}});
  }
}

// ---- HEIF (HEIC and AVIF) ----------------------------------------------------------------

// A box: its size, its type, its payload.
Bytes box(const char* type, const Bytes& payload) {
  Bytes b;
  be32(b, static_cast<std::uint32_t>(8 + payload.size()));
  append(b, std::string_view(type, 4));
  append(b, payload);
  return b;
}
// A full box: version and flags before the payload.
Bytes fullBox(const char* type, std::uint8_t version, const Bytes& payload) {
  Bytes p{version, 0, 0, 0};
  append(p, payload);
  return box(type, p);
}

// The first box of the type, whole, found by its name; empty when there is none.
Bytes findBox(const Bytes& b, const char* type) {
  for (std::size_t i = 4; i + 4 <= b.size(); ++i) {
    if (std::memcmp(&b[i], type, 4) != 0) continue;
    const std::size_t size = std::size_t{b[i - 4]} << 24 | std::size_t{b[i - 3]} << 16 |
                             std::size_t{b[i - 2]} << 8 | b[i - 1];
    if (size >= 8 && i - 4 + size <= b.size())
      return Bytes(b.begin() + static_cast<std::ptrdiff_t>(i - 4),
                   b.begin() + static_cast<std::ptrdiff_t>(i - 4 + size));
  }
  return {};
}

// A HEIC whose primary image is a grid of columns × rows tiles of a tile's size, every tile
// the same coded bytes: a file of a few kilobytes that decodes to the grid's whole size. The
// grid says it is `gridW` × `gridH`; `refs` tiles are referenced (columns × rows, unless less).
Bytes heifGrid(const Bytes& tileFile, int tileSide, int columns, int rows, std::uint32_t gridW,
               std::uint32_t gridH, int refs) {
  const Bytes hvcC = findBox(tileFile, "hvcC");
  const Bytes mdat = findBox(tileFile, "mdat");
  const Bytes data(mdat.begin() + 8, mdat.end());
  const int tiles = columns * rows;
  const std::uint16_t gridId = 1;
  auto meta = [&](std::uint32_t dataOffset) {
    Bytes hdlr(4, 0);
    append(hdlr, "pict");
    hdlr.resize(hdlr.size() + 13, 0);
    Bytes pitm;
    be16(pitm, gridId);
    // Version 1: the grid's description lies in idat (construction method 1).
    Bytes iloc{0x44, 0x00};
    be16(iloc, static_cast<std::uint32_t>(tiles + 1));
    be16(iloc, gridId);
    be16(iloc, 1);
    be16(iloc, 0);
    be16(iloc, 1);
    be32(iloc, 0);
    be32(iloc, 8);
    for (int t = 0; t < tiles; ++t) {
      be16(iloc, static_cast<std::uint32_t>(gridId + 1 + t));
      be16(iloc, 0);
      be16(iloc, 0);
      be16(iloc, 1);
      be32(iloc, dataOffset);
      be32(iloc, static_cast<std::uint32_t>(data.size()));
    }
    Bytes iinf;
    be16(iinf, static_cast<std::uint32_t>(tiles + 1));
    auto infe = [&](std::uint16_t id, const char* type) {
      Bytes e;
      be16(e, id);
      be16(e, 0);
      append(e, std::string_view(type, 4));
      e.push_back(0);
      append(iinf, fullBox("infe", 2, e));
    };
    infe(gridId, "grid");
    for (int t = 0; t < tiles; ++t)
      infe(static_cast<std::uint16_t>(gridId + 1 + t), "hvc1");
    Bytes dimg;
    be16(dimg, gridId);
    be16(dimg, static_cast<std::uint32_t>(refs));
    for (int t = 0; t < refs; ++t)
      be16(dimg, static_cast<std::uint32_t>(gridId + 1 + t % tiles));
    auto ispe = [](std::uint32_t w, std::uint32_t h) {
      Bytes p;
      be32(p, w);
      be32(p, h);
      return fullBox("ispe", 0, p);
    };
    Bytes ipco = hvcC;
    append(ipco, ispe(static_cast<std::uint32_t>(tileSide), static_cast<std::uint32_t>(tileSide)));
    append(ipco, ispe(gridW, gridH));
    Bytes ipma;
    be32(ipma, static_cast<std::uint32_t>(tiles + 1));
    be16(ipma, gridId);
    ipma.push_back(1);
    ipma.push_back(3);
    for (int t = 0; t < tiles; ++t) {
      be16(ipma, static_cast<std::uint32_t>(gridId + 1 + t));
      ipma.push_back(2);
      ipma.push_back(0x81);  // hvcC, essential
      ipma.push_back(2);
    }
    Bytes iprp = box("ipco", ipco);
    append(iprp, fullBox("ipma", 0, ipma));
    // Version 0, 16-bit sizes.
    Bytes grid{0, 0, static_cast<std::uint8_t>(rows - 1), static_cast<std::uint8_t>(columns - 1)};
    be16(grid, gridW);
    be16(grid, gridH);
    Bytes m = fullBox("hdlr", 0, hdlr);
    append(m, fullBox("pitm", 0, pitm));
    append(m, fullBox("iloc", 1, iloc));
    append(m, fullBox("iinf", 0, iinf));
    append(m, fullBox("iref", 0, box("dimg", dimg)));
    append(m, box("iprp", iprp));
    append(m, box("idat", grid));
    return fullBox("meta", 0, m);
  };
  Bytes ftyp;
  append(ftyp, "heic");
  be32(ftyp, 0);
  append(ftyp, "mif1heic");
  Bytes out = box("ftyp", ftyp);
  const std::size_t metaSize = meta(0).size();
  append(out, meta(static_cast<std::uint32_t>(out.size() + metaSize + 8)));
  append(out, box("mdat", data));
  return out;
}

// Replaces the width and height of the file's first ispe box.
Bytes withIspe(Bytes b, std::uint32_t w, std::uint32_t h) {
  for (std::size_t i = 4; i + 16 <= b.size(); ++i) {
    if (std::memcmp(&b[i], "ispe", 4) != 0) continue;
    Bytes size;
    be32(size, w);
    be32(size, h);
    std::copy(size.begin(), size.end(), b.begin() + static_cast<std::ptrdiff_t>(i + 8));
    break;
  }
  return b;
}

void addSequences(std::vector<File>& files);

void addHeif(std::vector<File>& files) {
  using testsupport::EncodeHeif;
  auto uniform = [](int side) {
    return std::vector<std::uint16_t>(static_cast<std::size_t>(side * side * 3), 128);
  };
  const Bytes tile = EncodeHeif(512, 512, uniform(512), {});
  // 16 × 8 tiles of 512: 8192 × 4096, just within the limit, from one tile's bytes.
  files.push_back({"heif-grid-bomb-of-128-tiles-8192x4096",
                   heifGrid(tile, 512, 16, 8, kBombWidth, kBombHeight, 128),
                   {"picture 8192x4096 *"}});
  files.push_back({"heif-grid-claiming-8193x4096",
                   heifGrid(tile, 512, 16, 8, kBombWidth + 1, kBombHeight, 128),
                   {kTooManyPixels}});
  files.push_back({"heif-grid-with-fewer-tiles-than-cells",
                   heifGrid(tile, 512, 16, 8, kBombWidth, kBombHeight, 4),
                   {kCouldNotDecode, kUnsupported}});
  files.push_back({"heif-grid-larger-than-its-tiles",
                   heifGrid(tile, 512, 2, 1, 4096, 4096, 2),
                   {kCouldNotDecode, kUnsupported, "picture 4096x4096 *"}});
  const Bytes small = EncodeHeif(64, 64, uniform(64), {});
  testsupport::HeifSettings av1;
  av1.Avif = true;
  const Bytes avif = EncodeHeif(64, 64, uniform(64), av1);
  files.push_back({"heif-ispe-65535x65535", withIspe(small, 65535, 65535), {kTooManyPixels}});
  files.push_back({"heif-ispe-2147483648x1", withIspe(small, 1u << 31, 1), {kUnsupported}});
  files.push_back({"avif-ispe-0x0", withIspe(avif, 0, 0), {kUnsupported}});
  for (const auto& [name, bytes] : {std::pair{"heif", small}, std::pair{"avif", avif}}) {
    // The boxes claim less than the coded image holds. An AVIF's size is its coded AV1 picture's
    // where the two disagree.
    files.push_back({std::string(name) + "-ispe-16x16-over-64x64",
                     withIspe(bytes, 16, 16),
                     {kCouldNotDecode, "picture 16x16 *", "picture 64x64 *"}});
    for (std::size_t at : {std::size_t{12}, std::size_t{40}, bytes.size() / 2, bytes.size() - 3})
      files.push_back({std::string(name) + "-truncated-at-" + std::to_string(at),
                       cut(bytes, at),
                       {kUnsupported, kCouldNotDecode}});
  }
  {
    // The meta box claims the whole address space.
    Bytes b = small;
    const std::size_t meta = 8 + (std::size_t{b[2]} << 8 | b[3]) - 8;
    b[meta] = b[meta + 1] = b[meta + 2] = b[meta + 3] = 0xFF;
    files.push_back({"heif-meta-size-4294967295", b, {kUnsupported, kCouldNotDecode}});
  }
  {
    // Every extent of the coded data reaches 2 GiB past the file.
    const Bytes grid = heifGrid(tile, 512, 2, 1, 1024, 512, 2);
    Bytes b = grid;
    const Bytes data = findBox(tile, "mdat");
    const std::uint32_t length = static_cast<std::uint32_t>(data.size() - 8);
    for (std::size_t i = 0; i + 4 <= b.size(); ++i) {
      if (b[i] == (length >> 24 & 0xFF) && b[i + 1] == (length >> 16 & 0xFF) &&
          b[i + 2] == (length >> 8 & 0xFF) && b[i + 3] == (length & 0xFF)) {
        b[i] = 0x7F;
        b[i + 1] = b[i + 2] = b[i + 3] = 0xFF;
      }
    }
    files.push_back({"heif-extents-of-2GiB", b, {kUnsupported, kCouldNotDecode}});
  }
  {
    // The coded AV1 data is empty: the AV1 decoder's own input check, which prints, fails.
    Bytes b = avif;
    const Bytes data = findBox(avif, "mdat");
    const std::uint32_t length = static_cast<std::uint32_t>(data.size() - 8);
    for (std::size_t i = 0; i + 4 <= b.size(); ++i) {
      if (b[i] == (length >> 24 & 0xFF) && b[i + 1] == (length >> 16 & 0xFF) &&
          b[i + 2] == (length >> 8 & 0xFF) && b[i + 3] == (length & 0xFF)) {
        b[i] = b[i + 1] = b[i + 2] = b[i + 3] = 0;
      }
    }
    files.push_back({"avif-extents-of-0-bytes", b, {kUnsupported, kCouldNotDecode}});
  }
  addSequences(files);
}

// ---- HEIF and AVIF image sequences ----------------------------------------------------------

namespace hb = testsupport::heifboxes;

// The tables of a sequence's picture track, each box's body after its version and flags.
struct SampleTables {
  Bytes stts, stsc, stsz, stco, stss;
};

Bytes tableBody(std::initializer_list<std::uint32_t> words) {
  Bytes b;
  for (std::uint32_t w : words)
    hb::put(b, w, 4);
  return b;
}

// A sequence of one coded 64 × 64 AVIF still, its data four times over the only bytes of its
// mdat, which comes before the moov box: the picture track's sample table is `tables`, which
// place samples at offsets of the file (the data begins at kSequenceDataAt), whatever they
// claim.
constexpr std::uint32_t kSequenceDataAt = 28 + 8;
constexpr int kSequenceCopies = 4;
Bytes sequenceWithTables(const Bytes& still, const SampleTables& tables) {
  const Bytes made = hb::asSequence({still}, "avis", {}, 1, 0);
  const auto moov = hb::iso::Child(made, hb::iso::FourCc("moov"));
  const Bytes one = hb::itemData(still, 1);
  Bytes data;
  for (int i = 0; i < kSequenceCopies; ++i)
    data.insert(data.end(), one.begin(), one.end());
  // moov → trak → mdia → minf → stbl, each rebuilt with the new tables in the stbl.
  std::function<Bytes(std::span<const std::uint8_t>, int)> rebuild =
      [&](std::span<const std::uint8_t> body, int depth) {
        static const char* const kPath[] = {"trak", "mdia", "minf", "stbl"};
        Bytes out;
        for (const hb::iso::Box& b : hb::iso::Children(body)) {
          Bytes whole;
          if (depth < 4 && hb::typeOf(hb::whole(b)) == kPath[depth]) {
            whole = hb::box(kPath[depth], rebuild(b.Body, depth + 1));
          } else if (depth == 4 && b.Type != hb::iso::FourCc("stsd")) {
            continue;
          } else {
            whole = hb::whole(b);
          }
          out.insert(out.end(), whole.begin(), whole.end());
        }
        if (depth == 4) {
          for (const auto& [type, table] :
               {std::pair{"stts", tables.stts}, std::pair{"stsc", tables.stsc},
                std::pair{"stsz", tables.stsz}, std::pair{"stco", tables.stco},
                std::pair{"stss", tables.stss}}) {
            if (table.empty()) continue;
            const Bytes b = hb::fullBox(type, 0, 0, table);
            out.insert(out.end(), b.begin(), b.end());
          }
        }
        return out;
      };
  Bytes out = hb::box("ftyp", Bytes{'a', 'v', 'i', 's', 0,   0,   0,   0,   'a', 'v',
                                    'i', 's', 'm', 's', 'f', '1', 'i', 's', 'o', '8'});
  const Bytes mdat = hb::box("mdat", data);
  out.insert(out.end(), mdat.begin(), mdat.end());
  const Bytes rebuilt = hb::box("moov", rebuild(moov->Body, 0));
  out.insert(out.end(), rebuilt.begin(), rebuilt.end());
  return out;
}

void addSequences(std::vector<File>& files) {
  testsupport::HeifSettings av1;
  av1.Avif = true;
  const Bytes still =
      testsupport::EncodeHeif(64, 64, std::vector<std::uint16_t>(64 * 64 * 3, 128), av1);
  const auto size = static_cast<std::uint32_t>(hb::itemData(still, 1).size());
  const std::uint32_t at = kSequenceDataAt;
  const std::vector<std::string> firstFrame{"picture 64x64 *"};
  const std::vector<std::string> anything{"picture 64x64 *", kUnsupported, kCouldNotDecode};
  // The chunks begin at each copy of the coded picture in turn, and then again.
  auto chunks = [&](std::uint32_t n) {
    Bytes b;
    hb::put(b, n, 4);
    for (std::uint32_t i = 0; i < n; ++i)
      hb::put(b, at + i % kSequenceCopies * size, 4);
    return b;
  };
  const Bytes oneEach = tableBody({1, 1, 1, 1});
  const Bytes fixedSize = tableBody({size, 0xFFFFFFFF});
  // A million frames of no time from four coded pictures: 4 MB of chunk offsets. The fifth
  // sample takes bytes an earlier one took, and the table ends there: four frames play.
  files.push_back(
      {"avif-sequence-a-million-frames-of-no-time",
       sequenceWithTables(still,
                          {tableBody({1, 1000000, 0}), oneEach, fixedSize, chunks(1000000), {}}),
       firstFrame});
  files.push_back(
      {"avif-sequence-stsz-count-4294967295-of-sizes-it-lacks",
       sequenceWithTables(
           still,
           {tableBody({1, 3, 1}), oneEach, tableBody({0, 0xFFFFFFFF, size, size}), chunks(3), {}}),
       firstFrame});
  files.push_back(
      {"avif-sequence-sample-size-4294967295",
       sequenceWithTables(
           still,
           {tableBody({1, 2, 1}), oneEach, tableBody({0, 2, size, 0xFFFFFFFF}), chunks(2), {}}),
       firstFrame});
  files.push_back({"avif-sequence-chunk-past-the-end",
                   sequenceWithTables(still, {tableBody({1, 2, 1}),
                                              oneEach,
                                              tableBody({size, 2}),
                                              tableBody({2, at, 0xFFFFFFF0}),
                                              {}}),
                   firstFrame});
  files.push_back(
      {"avif-sequence-first-chunk-past-the-end",
       sequenceWithTables(
           still,
           {tableBody({1, 2, 1}), oneEach, tableBody({size, 2}), tableBody({1, 0xFFFFFFF0}), {}}),
       {kUnsupported, kCouldNotDecode}});
  files.push_back({"avif-sequence-4294967295-samples-a-chunk-and-runs-out-of-order",
                   sequenceWithTables(still, {tableBody({1, 4, 1}),
                                              tableBody({3, 5, 0xFFFFFFFF, 1, 2, 1, 1, 0, 1, 1}),
                                              fixedSize,
                                              chunks(4),
                                              {}}),
                   anything});
  files.push_back({"avif-sequence-stts-and-stss-counts-4294967295",
                   sequenceWithTables(still, {tableBody({0xFFFFFFFF, 0xFFFFFFFF, 0}), oneEach,
                                              tableBody({size, 3}), chunks(3),
                                              tableBody({0xFFFFFFFF, 0, 2, 4294967295u})}),
                   firstFrame});
  files.push_back({"avif-sequence-no-sync-sample-but-the-first",
                   sequenceWithTables(still, {tableBody({1, 3, 1}), oneEach, tableBody({size, 3}),
                                              chunks(3), tableBody({0})}),
                   firstFrame});
  // HEVC P pictures after a single sync sample: each frame decodes up to eight of them.
  {
    testsupport::HeifSettings hevc;
    const Bytes describing =
        testsupport::EncodeHeif(64, 64, std::vector<std::uint16_t>(64 * 64 * 3, 128), hevc);
    std::vector<testsupport::RgbFrame> frames;
    for (int f = 0; f < 48; ++f) {
      testsupport::RgbFrame frame(64 * 64 * 3);
      for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>((i / 3 % 64 + static_cast<std::size_t>(f) * 5) * 3);
      frames.push_back(frame);
    }
    hb::Timing timing;
    timing.Sync = {1};
    timing.Samples = testsupport::EncodeHevcFrames(64, 64, frames);
    files.push_back({"heic-sequence-of-47-p-pictures-after-one-sync-sample",
                     hb::asSequence({describing}, "hevc", timing, 1, 0), firstFrame});
  }
  // Samples that lie within the file but hold no AV1 picture: the first is the still shown.
  files.push_back({"avif-sequence-of-samples-that-are-not-pictures",
                   sequenceWithTables(still, {tableBody({1, 3, 1}),
                                              tableBody({1, 1, 1, 1}),
                                              tableBody({0, 3, size, 7, 9}),
                                              tableBody({3, at, at + size, at + size + 7}),
                                              {}}),
                   firstFrame});
}

// ---- Colour profiles ----------------------------------------------------------------------

void putBe32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// ---- JPEG XL ------------------------------------------------------------------------------

// A uniform lossless JPEG XL of libjxl's fastest effort: a few hundred bytes for any size.
Bytes jxlSolid(std::uint32_t w, std::uint32_t h, int frames = 1) {
  testsupport::JxlPicture p;
  p.Width = w;
  p.Height = h;
  p.Effort = 1;
  Bytes rgba(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 0x40, rgba[i + 1] = 0x80, rgba[i + 2] = 0x20, rgba[i + 3] = 0xFF;
  }
  p.Frames.assign(static_cast<std::size_t>(frames), rgba);
  return testsupport::EncodeJxl(p, true);
}

void addJxl(std::vector<File>& files) {
  files.push_back(
      {"jxl-header-65536x65536", testsupport::JxlHeader(65536, 65536), {kTooManyPixels}});
  files.push_back(
      {"jxl-header-1x1073741824", testsupport::JxlHeader(1, 1u << 30), {kTooManyPixels}});
  // A header at the limit and nothing after it: libjxl must not allocate for pixels that never
  // come.
  files.push_back({"jxl-header-only-8192x4096",
                   testsupport::JxlHeader(kBombWidth, kBombHeight),
                   {kCouldNotDecode}});
  const Bytes bomb = jxlSolid(kBombWidth, kBombHeight);
  files.push_back({"jxl-lossless-bomb", bomb, {"picture 8192x4096 uniform 408020ff"}});
  // The load decodes the first frame alone, however many follow; the animation the rest.
  files.push_back({"jxl-3000-frames", jxlSolid(16, 16, 3000), {"picture 16x16 uniform 408020ff"}});
  files.push_back({"jxl-animation-of-2-bombs",
                   jxlSolid(kBombWidth, kBombHeight, 2),
                   {"picture 8192x4096 uniform 408020ff"}});
  // The container's codestream box says it runs on for 4 GiB, or reaches past the file.
  {
    const Bytes small = jxlSolid(16, 16);
    // The signature box (12 bytes) and ftyp (20) come first, then the codestream's box.
    for (const std::uint32_t size : {0xFFFFFFF0u, 9u, 0u}) {
      Bytes b = small;
      putBe32(b, 32, size);
      files.push_back({"jxl-codestream-box-size-" + std::to_string(size),
                       b,
                       {kCouldNotDecode, kUnsupported, "picture 16x16 uniform 408020ff"}});
    }
  }
  for (const auto& [at, outcomes] : std::vector<std::pair<std::size_t, std::vector<std::string>>>{
           {3, {kUnsupported}},
           {12, {kUnsupported}},
           {40, {kUnsupported, kCouldNotDecode}},
           {bomb.size() / 2, {kCouldNotDecode}},
           {bomb.size() - 3, {kCouldNotDecode}}}) {
    files.push_back({"jxl-truncated-at-" + std::to_string(at), cut(bomb, at), outcomes});
  }
  Bytes scrambled = bomb;
  for (std::size_t i = 60; i < scrambled.size(); i += 5)
    scrambled[i] ^= 0xA5;
  files.push_back({"jxl-bomb-scrambled", scrambled, {kCouldNotDecode, "picture 8192x4096 *"}});
}

// ---- Colour profiles ----------------------------------------------------------------------

// Embedded profiles that are huge, garbage or lie about themselves. A profile that cannot
// convert the picture leaves it as stored; one that can converts it. Decoded for display, in
// true colours.
void addColour(std::vector<File>& files) {
  constexpr std::size_t kCap = 4 * 1024 * 1024;
  const Bytes jpeg = smallJpeg(false);
  const std::vector<std::string> shown{"picture 64x48 mixed"};
  const Bytes profile = testsupport::ProPhotoLikeProfile();
  // A real profile padded to the cap, its header's size saying so: lcms2 reads it.
  Bytes padded = profile;
  padded.resize(kCap, 0);
  putBe32(padded, 0, static_cast<std::uint32_t>(padded.size()));
  files.push_back({"colour-jpeg-profile-of-4MiB",
                   testsupport::WithIccChunks(jpeg, testsupport::IccChunks(padded)), shown});
  // One byte more: past the cap, so never read.
  Bytes over = padded;
  over.push_back(0);
  putBe32(over, 0, static_cast<std::uint32_t>(over.size()));
  files.push_back({"colour-jpeg-profile-over-4MiB",
                   testsupport::WithIccChunks(jpeg, testsupport::IccChunks(over)), shown});
  // Every chunk a segment may number, of garbage, within the cap together.
  Bytes garbage(255 * 16000);
  std::uint32_t x = 1;
  for (auto& v : garbage) {
    x = x * 1103515245 + 12345;
    v = static_cast<std::uint8_t>(x >> 16);
  }
  files.push_back({"colour-jpeg-255-icc-chunks-of-garbage",
                   testsupport::WithIccChunks(jpeg, testsupport::IccChunks(garbage, 16000)),
                   shown});
  // The header of a real profile over garbage: tags that point anywhere.
  Bytes lying = garbage;
  std::copy(profile.begin(), profile.begin() + 132, lying.begin());
  putBe32(lying, 0, static_cast<std::uint32_t>(lying.size()));
  files.push_back({"colour-jpeg-profile-header-over-garbage",
                   testsupport::WithIccChunks(jpeg, testsupport::IccChunks(lying)), shown});
  Bytes manyTags = profile;
  putBe32(manyTags, 128, 100000);
  files.push_back({"colour-jpeg-profile-of-100000-tags",
                   testsupport::WithIccChunks(jpeg, testsupport::IccChunks(manyTags)), shown});
  // A PNG whose iCCP inflates to 256 MiB.
  Bytes bomb = smallPng();
  Bytes iccp{'i', 'c', 'c', 0, 0};
  append(iccp, deflateZeros(256 * 1024 * 1024));
  Bytes chunk;
  pngChunk(chunk, "iCCP", iccp);
  bomb.insert(bomb.begin() + 8 + 25, chunk.begin(), chunk.end());
  // libspng itself refuses a chunk that inflates past its cache limit.
  files.push_back(
      {"colour-png-iccp-inflating-to-256MiB", bomb, {"picture 32x32 mixed", kCouldNotDecode}});
}

std::string hex(const std::uint8_t* p) {
  char s[9];
  std::snprintf(s, sizeof s, "%02x%02x%02x%02x", p[0], p[1], p[2], p[3]);
  return s;
}

// Owns one file descriptor and closes it when it goes.
class descriptor {
 public:
  explicit descriptor(int fd) : fd_(fd) {}
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  ~descriptor() { Close(); }
  int Get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// The child's side: noexcept, so that a throw ends the child instead of carrying on the parent's
// test run in it.
[[noreturn]] void runChild(const std::function<ChildReport()>& child, int out) noexcept {
  const ChildReport report = child();
  [[maybe_unused]] ssize_t n = write(out, report.text.data(), report.text.size());
  _exit(report.exitStatus);
}

}  // namespace

ChildRun RunMeasured(const std::function<ChildReport()>& child, std::chrono::milliseconds hang) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  descriptor in(fds[0]), out(fds[1]);
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    in.Close();
    runChild(child, out.Get());
  }
  out.Close();
  ChildRun run;
  const auto until = std::chrono::steady_clock::now() + hang;
  char buf[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{in.Get(), POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
      kill(pid, SIGKILL);
      run.hung = true;
      run.death = "hung";
      break;
    }
    const ssize_t n = read(in.Get(), buf, sizeof buf);
    if (n <= 0) break;
    run.text.append(buf, static_cast<std::size_t>(n));
  }
  in.Close();
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  if (WIFSIGNALED(status) && !run.hung)
    run.death = "killed by signal " + std::to_string(WTERMSIG(status));
  else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    run.death = "exit status " + std::to_string(WEXITSTATUS(status));
  run.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  run.peakMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return run;
}

const std::vector<std::string>& Formats() {
  static const std::vector<std::string> formats{"png",  "gif",  "bmp", "tiff",  "jpeg",
                                                "webp", "heif", "jxl", "colour"};
  return formats;
}

const std::vector<File>& Corpus(const std::string& format) {
  static std::mutex mu;
  static std::map<std::string, std::vector<File>> built;
  const std::lock_guard lock(mu);
  auto [it, fresh] = built.try_emplace(format);
  if (fresh) {
    const std::map<std::string, void (*)(std::vector<File>&)> add{
        {"png", addPng},   {"gif", addGif},   {"bmp", addBmp},
        {"tiff", addTiff}, {"jpeg", addJpeg}, {"webp", addWebp},
        {"heif", addHeif}, {"jxl", addJxl},   {"colour", addColour}};
    add.at(format)(it->second);
  }
  return it->second;
}

std::string PictureOutcome(std::int64_t width, std::int64_t height, const std::uint8_t* rgba) {
  const std::size_t n = static_cast<std::size_t>(width * height) * 4;
  bool uniform = true;
  for (std::size_t i = 4; i < n && uniform; i += 4)
    uniform = std::memcmp(rgba, rgba + i, 4) == 0;
  return "picture " + std::to_string(width) + "x" + std::to_string(height) +
         (uniform ? " uniform " + hex(rgba) : std::string(" mixed"));
}

bool IsPicture(const std::string& outcome) {
  return outcome.size() > 8 && outcome.starts_with("picture ") && outcome[8] >= '0' &&
         outcome[8] <= '9';
}

bool Allowed(const File& file, const std::string& outcome) {
  for (const std::string& o : file.outcomes) {
    if (o == outcome) return true;
    if (o.ends_with(" *") && outcome.starts_with(o.substr(0, o.size() - 1))) return true;
  }
  return false;
}

}  // namespace hostile
