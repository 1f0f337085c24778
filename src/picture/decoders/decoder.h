#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "picture/picture.h"

namespace picture {
class FrameComposer;
}

// The picture decoders of the nine formats (JPEG, PNG, GIF, BMP, TIFF, WebP, HEIC/HEIF, AVIF
// and JPEG XL) behind one interface: a probe that tells what the header says (Info) without
// decoding pixels, and a decode that hands the picture to a RowSink band by band from the top,
// at full size or at a reduction the codec produces cheaply; for the animated formats, the
// opening of their frames. They run on the thread that calls them, keep no state between calls
// and report failure as a Status; no decoder prints, exits or throws across this interface (a
// frame composer that runs out of memory throws std::bad_alloc, as FrameComposer says).
namespace picture::decoders {

// How a probe or a decode ended. Decode turns each failure into its error text in one place.
enum class Status : std::uint8_t {
  Ok,
  // No codec knows the bytes, the header cannot be read, or the codec does not decode at the
  // reduction asked for.
  Unsupported,
  // The picture is larger than the limits allow.
  TooManyPixels,
  // The header was read but the picture cannot be decoded: damaged, cut short, or beyond what
  // the codec's own limits let it spend.
  Damaged,
  OutOfMemory,
  // The sink stopped the decode; the sink knows why.
  Stopped,
};

// A larger embedded colour profile is taken as absent: real ones stay far below it.
inline constexpr std::size_t kMaxColourProfileBytes = 4 * 1024 * 1024;

// Colours described by code points (ITU-T H.273) rather than by a profile: the nclx box of an
// AVIF or HEIF, the colour encoding of a JPEG XL. The defaults, 2, are "unspecified", taken as
// sRGB's.
struct Cicp {
  // 1 BT.709 (sRGB's), 9 BT.2020, 11 DCI-P3, 12 Display P3, ...
  int Primaries = 2;
  // 13 sRGB, 1/6/14/15 BT.709, 8 linear, 4 gamma 2.2, 16 PQ, 18 HLG, ...
  int Transfer = 2;
};

// Transfers of HDR pictures: their decoder tone-maps them into sRGB (ToneMapper), since the
// picture's 8 bits per channel cannot hold them.
inline constexpr int kTransferPq = 16;
inline constexpr int kTransferHlg = 18;
constexpr bool IsHdr(const Cicp& c) {
  return c.Transfer == kTransferPq || c.Transfer == kTransferHlg;
}

// What a probe reads from the header.
struct Info {
  // "gif", "jpeg", "png", "bmp", "tiff", "webp", "heif" (HEIC and AVIF) or "jxl"
  const char* Format = nullptr;
  // The size the picture is stored at, before any EXIF orientation. HEIF's and JPEG XL's own
  // orientations are the decoder's: their size is the one shown.
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  // The EXIF orientation (1 to 8) that turns the stored picture upright; a JPEG's, 1 for every
  // other format.
  int Orientation = 1;

  // Read from the header's metadata, which never fails a probe: what is malformed there is
  // simply absent.
  // The embedded ICC colour profile (JPEG APP2 chunks put together, PNG iCCP, TIFF tag 34675,
  // WebP ICCP, BMP V5), at most kMaxColourProfileBytes; empty when there is none.
  std::vector<std::uint8_t> ColourProfile;
  // Colours given by code points (HEIF, AVIF, JPEG XL), used where there is no profile. An HDR
  // transfer (IsHdr) says the decoder gives the pixels tone-mapped into sRGB.
  Cicp Colours;
  // A PNG's sRGB chunk: its samples are sRGB. An embedded profile, if any, still comes first.
  bool Srgb = false;
  // The stored samples are CMYK, turned into RGB by the decoder: a profile of an RGB picture
  // does not describe what the decoder gives.
  bool Cmyk = false;
  // The number of image frames (GIF image descriptors, WebP animation frames, the frames a HEIF
  // or AVIF sequence of the picture's size plays, a JPEG XL's displayed frames up to 65536; 1
  // for other formats), and whether the file is an animation (for HEIF, of the avis or msf1
  // brand: its frames may still be 1).
  std::int64_t Frames = 1;
  bool Animated = false;
  // Bits per stored sample (a channel of a pixel, or a palette index), as the header says; 0
  // where the probe does not tell.
  int BitDepth = 0;
  // The picture stores an alpha channel (or a PNG its tRNS transparency).
  bool Alpha = false;
};

// Takes a decode band by band. Called on the decoding thread only: Start once with the size of
// the decode, then Band for each band from the top, every row exactly once. A status other than
// Ok from either stops the decode and becomes its result. A decode that ends Damaged may have
// handed on the rows above the damage first (a JPEG, PNG or GIF stored row after row, a TIFF
// read strip by strip, a still WebP): those rows are whole and the sink may show them.
class RowSink {
 public:
  virtual ~RowSink() = default;

  // The size the rows come at: the picture's, or its reduction's.
  virtual Status Start(std::int64_t width, std::int64_t height) = 0;

  // Memory of the sink's own where the codec may write rows [y, y + count) directly, laid out
  // as PixelRows, or nullptr to have them in the codec's memory. Asked before a band is
  // decoded; a codec that cannot write there ignores the offer. A codec that decodes a lower
  // part of the picture on another thread (a JPEG on two cores) asks for that part's rows at
  // once, after Start, and writes them there before their bands are handed on: memory offered
  // stays the codec's to write until its band is handed on.
  virtual std::uint8_t* Place(std::int64_t /*y*/, std::int64_t /*count*/) { return nullptr; }

  // Offers the whole decoded picture at once, in memory the codec's library decoded into and
  // gives up (laid out as PixelRows), instead of Start and the bands: a sink that keeps the
  // picture as it comes takes the memory over and returns true, saving a copy of every pixel
  // and the first touch of a second block; any other sink returns false, leaving `pixels` as
  // they are, and gets Start and the bands as usual.
  virtual bool Adopt(PixelBuffer& /*pixels*/, std::int64_t /*width*/, std::int64_t /*height*/) {
    return false;
  }

  // Rows [y, y + rows.Height) as straight-alpha RGBA, complete. The memory is the one Place
  // offered for them, or the codec's, which it reuses for the next band.
  virtual Status Band(const PixelRows& rows, std::int64_t y) = 0;

  // Turns `count` pixels of CMYK samples (inverted as Adobe's writers store them, 255 for no
  // ink, when `inverted`) into opaque RGBA in place, by the colour profile the sink holds for
  // the picture; false when it holds none that converts them, and the codec converts them by
  // its own formula.
  virtual bool ConvertCmyk(std::uint8_t* /*pixels*/, std::size_t /*count*/, bool /*inverted*/) {
    return false;
  }
};

// A picture's bytes as they arrive, for a decode that starts before the last of them came. Used
// by one decode on its thread.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The bytes after those handed out so far, waiting until some arrive; empty once there are no
  // more (the end, or a failure the source itself reports). The memory stays valid until the
  // next call.
  virtual std::span<const std::uint8_t> Next() = 0;
};

// What an animated format adds to its codec: the opening of its frames, which a FrameComposer
// (picture/frames.h) composes after the first.
struct FrameOpener {
  // Whether the bytes are an animation of more than one frame. Reads the block structure only
  // (no pixels); never fails: damaged bytes are simply not an animation.
  bool (*Animated)(std::span<const std::uint8_t> bytes);
  // The composer of an animation's frames (bytes that are Animated), or nullptr when the
  // animation cannot be opened or its canvas is beyond the pixel limit. See FrameComposer::Open.
  std::unique_ptr<FrameComposer> (*Open)(std::span<const std::uint8_t> bytes,
                                         const std::atomic<bool>* stop);
};

// A decoder of one format.
struct Codec {
  const char* Name;
  // Whether the leading bytes are this format's signature.
  bool (*Sniff)(std::span<const std::uint8_t> bytes);
  // Info from the header: Ok, or Unsupported when the header cannot be read.
  Status (*Probe)(std::span<const std::uint8_t> bytes, Info& out);
  // The largest reduction the codec decodes at directly: 1, or a power of two (JPEG: 8).
  int MaxReduction;
  // Use DecodeRows, which checks the reduction.
  Status (*Decode)(std::span<const std::uint8_t> bytes, int reduction, RowSink& sink);
  // The same decode from bytes as they arrive, for the formats whose library takes them so
  // (nullptr for the others). Use DecodeStream.
  Status (*DecodeArriving)(ByteSource& bytes, int reduction, RowSink& sink);
  // The frames of an animation, for the formats that have animations (GIF, WebP, HEIF and
  // AVIF sequences, JPEG XL); nullptr for the others.
  const FrameOpener* Frames;
};

// The codec whose signature the bytes begin with, or nullptr.
const Codec* FindCodec(std::span<const std::uint8_t> bytes);

// A side of `side` pixels decoded at a reduction of 1/reduction: divided, rounded up.
constexpr std::int64_t ReducedSide(std::int64_t side, int reduction) {
  return (side + reduction - 1) / reduction;
}

// The largest reduction the codec decodes at directly whose decode is still at least `width` ×
// `height` (a size in the picture's stored orientation, sides exchanged for orientations 5 to
// 8): what a caller that needs the picture at a smaller size asks for, to reduce the rest
// itself. 1 when no reduction covers the size.
int CoveringReduction(const Codec& codec, const Info& info, std::int64_t width,
                      std::int64_t height);

// Decodes the whole picture, or its reduction of 1/reduction (a power of two up to the codec's
// MaxReduction, else Unsupported), into the sink: Start with the size (the probed size, or each
// side reduced by ReducedSide), then the bands. Running out of memory anywhere in it gives
// OutOfMemory.
Status DecodeRows(const Codec& codec, std::span<const std::uint8_t> bytes, int reduction,
                  RowSink& sink);

// DecodeRows from bytes as they arrive: the decode takes each piece as the source hands it on,
// so it runs while the rest still arrives, and gives what DecodeRows gives for all the bytes.
// Bytes that end early decode as bytes cut short do. Unsupported, before the sink is started,
// where the codec or this picture cannot be decoded so (a multi-scan JPEG is read whole first):
// the caller then decodes the whole bytes once they are in.
Status DecodeStream(const Codec& codec, ByteSource& bytes, int reduction, RowSink& sink);

}  // namespace picture::decoders
