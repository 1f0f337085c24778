// Any bytes as a PNG in memory, decoded twice: inflated whole with its filters reversed on SIMD,
// and by libspng row by row. Both must end the same way, hand on the same bands and the same
// pixels; a difference aborts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "picture/decoders/codecs.h"
#include "picture/limits.h"

namespace {

using picture::decoders::Status;

// Keeps every band it is handed, in order.
class KeepingSink : public picture::decoders::RowSink {
 public:
  Status Start(std::int64_t width, std::int64_t height) override {
    if (width < 1 || height < 1 || width * height > picture::kMaxPixels) std::abort();
    size_ = {width, height};
    return Status::Ok;
  }
  Status Band(const picture::PixelRows& rows, std::int64_t y) override {
    bands_.emplace_back(y, rows.Height);
    const auto* p = rows.Pixels;
    pixels_.insert(pixels_.end(), p, p + rows.ByteSize());
    return Status::Ok;
  }
  bool operator==(const KeepingSink& o) const {
    return size_ == o.size_ && bands_ == o.bands_ && pixels_ == o.pixels_;
  }

 private:
  std::pair<std::int64_t, std::int64_t> size_{0, 0};
  std::vector<std::pair<std::int64_t, std::int64_t>> bands_;
  std::vector<std::uint8_t> pixels_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  KeepingSink whole;
  KeepingSink rowByRow;
  const Status a = picture::decoders::DecodePng(bytes, whole);
  const Status b = picture::decoders::DecodePngRowByRow(bytes, rowByRow);
  if (a != b || !(whole == rowByRow)) std::abort();
  return 0;
}
