#pragma once

// What the fuzz targets of the decoders share: a sink that checks each band, a check of a
// load's result, and the run of one codec over any bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>

#include "base/cancel.h"
#include "picture/decode.h"
#include "picture/decoders/decoder.h"
#include "picture/frames.h"
#include "picture/limits.h"
#include "viewer/load.h"

namespace fuzzing {

using picture::decoders::Status;

// Reads every pixel of every band, so a short buffer or a band outside the picture shows up;
// a second Start or a band out of order aborts.
class CheckingSink : public picture::decoders::RowSink {
 public:
  Status Start(std::int64_t width, std::int64_t height) override {
    if (started_ || width < 1 || height < 1 || width * height > picture::kMaxPixels) std::abort();
    started_ = true;
    width_ = width;
    height_ = height;
    return Status::Ok;
  }
  Status Band(const picture::PixelRows& rows, std::int64_t y) override {
    if (!started_ || rows.Width != width_ || y != next_ || rows.Height < 1 ||
        y + rows.Height > height_) {
      std::abort();
    }
    next_ += rows.Height;
    readAlpha(rows.Pixels, rows.ByteSize());
    return Status::Ok;
  }

  static void readAlpha(const std::uint8_t* pixels, std::size_t bytes) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < bytes; i += 4)
      sum += pixels[i + 3];
    volatile unsigned sink = sum;
    (void)sink;
  }

 private:
  bool started_ = false;
  std::int64_t width_ = 0, height_ = 0, next_ = 0;
};

// A picture that comes back must be whole: its size within the limits and every byte readable.
// A bare decode gives a picture or an error; a picture for display may come with its error,
// when it shows the rows above damage.
inline void CheckLoad(const viewer::LoadResult& r, bool partAllowed) {
  if (r.Image) {
    const picture::Picture& p = *r.Image;
    if ((r.Err && !partAllowed) || p.Width < 1 || p.Height < 1 ||
        p.Width * p.Height > picture::kMaxPixels) {
      std::abort();
    }
    CheckingSink::readAlpha(p.Pixels.get(), p.ByteSize());
  } else if (!r.Err) {
    std::abort();
  }
}

// The bytes through the codec's probe and decode (whatever their signature says), then, when
// they carry its signature, through the whole load: a bare decode, and for display at full
// size and for a small view; and an animation's frames after.
inline void FuzzCodec(const picture::decoders::Codec& codec, std::span<const std::uint8_t> bytes) {
  picture::decoders::Info info;
  if (codec.Probe(bytes, info) == Status::Ok && info.Width <= picture::kMaxPixels &&
      info.Height <= picture::kMaxPixels && info.Width * info.Height <= picture::kMaxPixels) {
    CheckingSink sink;
    picture::decoders::DecodeRows(codec, bytes, 1, sink);
  }
  if (picture::decoders::FindCodec(bytes) != &codec) return;
  const base::CancelContext ctx;
  CheckLoad(picture::Decode(ctx, bytes), false);
  const auto content = std::make_shared<const base::Bytes>(bytes.begin(), bytes.end());
  CheckLoad(picture::DecodeForView(ctx, content, {}), true);
  CheckLoad(picture::DecodeForView(ctx, content, {64, 48}), true);
  // An animation's frames (one pass, a bounded number), for the codecs that have them.
  if (!codec.Frames || !codec.Frames->Animated(bytes)) return;
  const std::unique_ptr<picture::FrameComposer> frames = codec.Frames->Open(bytes, nullptr);
  if (!frames) return;
  const picture::PixelSize size = frames->Size();
  if (!picture::WithinPixelLimit(size.Width, size.Height)) std::abort();
  const std::unique_ptr<picture::Picture> canvas =
      picture::Picture::Zeroed(size.Width, size.Height);
  int delay = 0;
  for (int i = 0; i < 64 && frames->Next(*canvas, delay); ++i) {
    if (delay < 0) std::abort();
  }
}

// The codec whose sniff takes `signature`; aborts when it is not the one named.
inline const picture::decoders::Codec& CodecOf(std::span<const std::uint8_t> signature,
                                               const char* name) {
  const picture::decoders::Codec* codec = picture::decoders::FindCodec(signature);
  if (!codec || std::string_view(codec->Name) != name) std::abort();
  return *codec;
}

}  // namespace fuzzing
