// Any bytes as a JPEG in memory, decoded on two threads where the decode splits it and on one
// thread, at full size and at 1/2 (the latter into the sink's memory): both must end the same
// way and hand on the same bands and the same pixels; a difference aborts. The seeds are
// megapixel streams with restart markers, the smallest the decode splits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "picture/decoders/codecs.h"
#include "picture/limits.h"
#include "picture/picture.h"

namespace {

using picture::decoders::Status;

// Keeps the picture and the bands it is handed, offering its memory when told to.
class KeepingSink : public picture::decoders::RowSink {
 public:
  explicit KeepingSink(bool offer) : offer_(offer) {}
  Status Start(std::int64_t width, std::int64_t height) override {
    if (width < 1 || height < 1 || width * height > picture::kMaxPixels) std::abort();
    picture_ = picture::Picture::Zeroed(width, height);
    return Status::Ok;
  }
  std::uint8_t* Place(std::int64_t y, std::int64_t) override {
    return offer_ ? picture_->Row(y) : nullptr;
  }
  Status Band(const picture::PixelRows& rows, std::int64_t y) override {
    bands_.emplace_back(y, rows.Height);
    if (rows.Pixels != picture_->Row(y))
      std::memcpy(picture_->Row(y), rows.Pixels, rows.ByteSize());
    return Status::Ok;
  }
  bool operator==(const KeepingSink& o) const {
    if (bands_ != o.bands_ || !picture_ != !o.picture_) return false;
    if (!picture_) return true;
    return picture_->ByteSize() == o.picture_->ByteSize() &&
           std::memcmp(picture_->Pixels.get(), o.picture_->Pixels.get(), picture_->ByteSize()) == 0;
  }

 private:
  const bool offer_;
  std::unique_ptr<picture::Picture> picture_;
  std::vector<std::pair<std::int64_t, std::int64_t>> bands_;
};

void compare(std::span<const std::uint8_t> bytes, int reduction, bool offer) {
  KeepingSink two(offer);
  KeepingSink one(offer);
  const Status a = picture::decoders::DecodeJpeg(bytes, reduction, two);
  const Status b = picture::decoders::DecodeJpegOneThread(bytes, reduction, one);
  if (a != b || !(two == one)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  // The size limits are the decode road's, checked on the probed size before any decode.
  picture::decoders::Info info;
  if (picture::decoders::ProbeJpeg(bytes, info) != Status::Ok ||
      !picture::WithinPixelLimit(info.Width, info.Height)) {
    return 0;
  }
  compare(bytes, 1, false);
  compare(bytes, 2, true);
  return 0;
}
