#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "picture/decoders/decoder.h"
#include "picture/picture.h"

// The library-backed decoders behind the codec table, and the band writer they share. Each
// probe reads the header only; each decode gives straight-alpha RGBA through a RowSink. The
// animated formats' frame openers are the FrameOpener of their codec.
namespace picture::decoders {

// Hands a codec's rows to a sink band by band from the top: each band goes into the memory the
// sink offers for it, or else into a buffer of the writer's own, reused from band to band. Used
// by one decode on its thread; borrows the sink.
class BandWriter {
 public:
  explicit BandWriter(RowSink& sink) : sink_(sink) {}

  // Starts the sink with the size. Bands then hold at most BandRows() rows: 128 (a multiple of
  // every MCU height), fewer for a picture so wide that a band would pass 4 MB, or the whole
  // picture for a codec that decodes it whole.
  Status Start(std::int64_t width, std::int64_t height, bool whole = false);
  std::int64_t BandRows() const { return bandRows_; }
  // The first row of the next band; the picture's height once every row went out.
  std::int64_t Next() const { return next_; }
  // The rows of the next band: min(BandRows(), rows left).
  std::int64_t NextCount() const { return std::min(bandRows_, height_ - next_); }

  // Memory for the next band's rows, NextCount() of them laid out as PixelRows. A buffer that
  // cannot be had throws std::bad_alloc, which DecodeRows gives as OutOfMemory.
  std::uint8_t* Open();
  // Hands the band opened last to the sink.
  Status Close();
  // Hands the sink the first `count` rows of the band opened last: those a codec that failed
  // part way through the band had decoded whole. Nothing for a count of 0.
  Status Cut(std::int64_t count);
  // Hands the sink the next band from memory the codec holds anyway, copied into the sink's
  // memory if it offers some.
  Status Pass(const std::uint8_t* pixels);

 private:
  RowSink& sink_;
  std::int64_t width_ = 0;
  std::int64_t height_ = 0;
  std::int64_t bandRows_ = 0;
  std::int64_t next_ = 0;
  std::uint8_t* band_ = nullptr;
  std::unique_ptr<Picture> buffer_;
};

Status ProbeJpeg(std::span<const std::uint8_t> bytes, Info& out);
// reduction: 1, 2, 4 or 8, done by libjpeg's scaled inverse DCT. A large baseline stream with
// restart markers is decoded on two threads, the second joined before the decode returns.
Status DecodeJpeg(std::span<const std::uint8_t> bytes, int reduction, RowSink& sink);
// Whether DecodeJpeg decodes these bytes on two threads.
bool JpegOnTwoThreads(std::span<const std::uint8_t> bytes);
// The same decode on the calling thread alone: what DecodeJpeg gives, pixel for pixel.
Status DecodeJpegOneThread(std::span<const std::uint8_t> bytes, int reduction, RowSink& sink);
// A stream of one scan as it arrives; Unsupported for a multi-scan stream, before its sink is
// started.
Status DecodeJpegArriving(ByteSource& bytes, int reduction, RowSink& sink);

Status ProbePng(std::span<const std::uint8_t> bytes, Info& out);
// A picture stored row after row with 8 or 16 bits per sample is inflated whole (libdeflate),
// its filters reversed on SIMD; any other, and any whose pixel data is damaged or cut short, is
// decoded row by row by libspng, which gives the rows above the damage.
Status DecodePng(std::span<const std::uint8_t> bytes, RowSink& sink);
// The decode by libspng alone, row by row: what DecodePng gives, pixel for pixel.
Status DecodePngRowByRow(std::span<const std::uint8_t> bytes, RowSink& sink);
Status DecodePngArriving(ByteSource& bytes, RowSink& sink);

Status ProbeGif(std::span<const std::uint8_t> bytes, Info& out);
Status DecodeGif(std::span<const std::uint8_t> bytes, RowSink& sink);
bool GifAnimated(std::span<const std::uint8_t> bytes);
std::unique_ptr<FrameComposer> OpenGifFrames(std::span<const std::uint8_t> bytes,
                                             const std::atomic<bool>* stop);

Status ProbeTiff(std::span<const std::uint8_t> bytes, Info& out);
Status DecodeTiff(std::span<const std::uint8_t> bytes, RowSink& sink);

Status ProbeWebp(std::span<const std::uint8_t> bytes, Info& out);
Status DecodeWebp(std::span<const std::uint8_t> bytes, RowSink& sink);
bool WebpAnimated(std::span<const std::uint8_t> bytes);
// libwebp composes a frame whole, so `stop` is not looked at while it does.
std::unique_ptr<FrameComposer> OpenWebpFrames(std::span<const std::uint8_t> bytes,
                                              const std::atomic<bool>* stop);

// HEIC, HEIF and AVIF, all read by libheif; the size is the one shown, the image's own
// transforms applied.
Status ProbeHeif(std::span<const std::uint8_t> bytes, Info& out);
Status DecodeHeif(std::span<const std::uint8_t> bytes, RowSink& sink);
// Whether the bytes hold an image sequence of two frames or more (isobmff::ReadSequence).
bool HeifAnimated(std::span<const std::uint8_t> bytes);
// Each frame is decoded as a still (DecodeHeif), so `stop` is looked at between its bands.
std::unique_ptr<FrameComposer> OpenHeifFrames(std::span<const std::uint8_t> bytes,
                                              const std::atomic<bool>* stop);

Status ProbeJxl(std::span<const std::uint8_t> bytes, Info& out);
Status DecodeJxl(std::span<const std::uint8_t> bytes, RowSink& sink);
bool JxlAnimated(std::span<const std::uint8_t> bytes);
// libjxl composes a frame whole, so `stop` is looked at between frames.
std::unique_ptr<FrameComposer> OpenJxlFrames(std::span<const std::uint8_t> bytes,
                                             const std::atomic<bool>* stop);

}  // namespace picture::decoders
