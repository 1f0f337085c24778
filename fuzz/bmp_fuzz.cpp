// Any bytes as a BMP: the probe, and the full decode of whatever the probe accepts within
// 65536 pixels (a tiny RLE file may claim the whole 32-megapixel limit, which only costs the
// fuzzer time). A decode that succeeds must have started at the probed size and handed over
// every row once, top down, each band with every byte readable; into memory the sink offers
// for inputs of odd length, into the decoder's own for the others.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "picture/decoders/bmp.h"

namespace {

using picture::decoders::Status;

// Checks each band as it comes and reads every alpha byte of it, the last included: a short
// buffer shows up.
class CheckingSink : public picture::decoders::RowSink {
 public:
  explicit CheckingSink(bool offer) : offer_(offer) {}

  Status Start(std::int64_t width, std::int64_t height) override {
    // Only ever called after a probe that gave at most 65536 pixels.
    if (++starts_ != 1 || width < 1 || height < 1 || width * height > (1 << 16)) std::abort();
    Width = width;
    Height = height;
    if (offer_) place_.resize(static_cast<std::size_t>(width * height * 4));
    return Status::Ok;
  }

  std::uint8_t* Place(std::int64_t y, std::int64_t) override {
    return offer_ ? place_.data() + y * Width * 4 : nullptr;
  }

  Status Band(const picture::PixelRows& rows, std::int64_t y) override {
    if (rows.Width != Width || y != Next || rows.Height < 1 || y + rows.Height > Height)
      std::abort();
    Next += rows.Height;
    unsigned sum = 0;
    for (std::size_t i = 3; i < rows.ByteSize(); i += 4)
      sum += rows.Pixels[i];
    volatile unsigned sink = sum;
    (void)sink;
    return Status::Ok;
  }

  std::int64_t Width = -1;
  std::int64_t Height = -1;
  std::int64_t Next = 0;

 private:
  const bool offer_;
  int starts_ = 0;
  std::vector<std::uint8_t> place_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  picture::decoders::Info info;
  const bool probed = picture::decoders::ProbeBmp(bytes, info) == Status::Ok;
  // Both sides come from 32-bit fields, so the product cannot overflow.
  if (probed && info.Width > 0 && info.Height > 0 && info.Width * info.Height > (1 << 16)) return 0;
  CheckingSink sink(size % 2 == 1);
  if (picture::decoders::DecodeBmp(bytes, sink) != Status::Ok) return 0;
  if (!probed || sink.Width != info.Width || sink.Height != info.Height || sink.Next != sink.Height)
    std::abort();
  return 0;
}
