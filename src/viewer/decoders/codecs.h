#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "viewer/decoders/decoder.h"
#include "viewer/picture.h"

// The library-backed decoders behind the format table. Each probe reads the header only; each
// decode gives straight-alpha RGBA of the picture's own size in memory from `allocate`.
namespace viewer::decoders {

bool ProbeJpeg(std::span<const std::uint8_t> bytes, Header& out);
std::unique_ptr<Picture> DecodeJpeg(std::span<const std::uint8_t> bytes, Allocator allocate);

// Takes a decode band by band, for a caller that writes the rows somewhere else and needs no
// picture of the stored size. Called on the decoding thread only: Start once with the decoded
// size, then Band for each band from the top, `rows` holding picture rows [y, y + rows.Height)
// as opaque RGBA (rows.Width is the picture's width; the memory is the decoder's and is reused
// for the next band). Returning false from either stops the decode.
class BandSink {
 public:
  virtual ~BandSink() = default;
  virtual bool Start(std::int64_t width, std::int64_t height) = 0;
  virtual bool Band(const Picture& rows, std::int64_t y) = 0;
};

// The JPEG decoded through one band of at most 128 rows and at most 4 MB unless a single row
// is larger, the same pixels DecodeJpeg gives. False when the stream cannot be decoded or the
// sink stopped the decode.
bool DecodeJpegBands(std::span<const std::uint8_t> bytes, BandSink& sink);

bool ProbePng(std::span<const std::uint8_t> bytes, Header& out);
std::unique_ptr<Picture> DecodePng(std::span<const std::uint8_t> bytes, Allocator allocate);

bool ProbeGif(std::span<const std::uint8_t> bytes, Header& out);
std::unique_ptr<Picture> DecodeGif(std::span<const std::uint8_t> bytes, Allocator allocate);

bool ProbeTiff(std::span<const std::uint8_t> bytes, Header& out);
std::unique_ptr<Picture> DecodeTiff(std::span<const std::uint8_t> bytes, Allocator allocate);

bool ProbeWebp(std::span<const std::uint8_t> bytes, Header& out);
std::unique_ptr<Picture> DecodeWebp(std::span<const std::uint8_t> bytes, Allocator allocate);

}  // namespace viewer::decoders
