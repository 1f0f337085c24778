#pragma once

// A row sink for tests that keeps what a decode hands to it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "picture/decoders/decoder.h"
#include "picture/picture.h"

namespace testsupport {

// Keeps a decode's rows in a picture of the decode's size and records its bands. Offers that
// picture's rows for the codec to write into when told to, and stops the decode at a given band.
class RecordingSink : public picture::decoders::RowSink {
 public:
  using Status = picture::decoders::Status;

  bool OfferPlace = false;
  // The band, counted from 1, whose Band stops the decode; 0 for none.
  int StopAt = 0;

  int Starts = 0;
  std::unique_ptr<picture::Picture> Picture;
  std::vector<std::pair<std::int64_t, std::int64_t>> Bands;  // first row, rows
  // Bands that came in the memory offered for them.
  int Placed = 0;

  Status Start(std::int64_t width, std::int64_t height) override {
    ++Starts;
    Picture = picture::Picture::Uninitialised(width, height);
    // A pattern that shows a row no band wrote.
    std::memset(Picture->Pixels.get(), 0xA5, Picture->ByteSize());
    return Status::Ok;
  }

  std::uint8_t* Place(std::int64_t y, std::int64_t) override {
    return OfferPlace ? Picture->Row(y) : nullptr;
  }

  Status Band(const picture::PixelRows& rows, std::int64_t y) override {
    EXPECT_EQ(rows.Width, Picture->Width);
    Bands.emplace_back(y, rows.Height);
    if (y < 0 || rows.Height < 1 || y + rows.Height > Picture->Height) {
      ADD_FAILURE() << "band of rows " << y << " + " << rows.Height << " outside the picture";
      return Status::Damaged;
    }
    if (rows.Pixels == Picture->Row(y))
      ++Placed;
    else
      std::memcpy(Picture->Row(y), rows.Pixels, rows.ByteSize());
    return static_cast<int>(Bands.size()) == StopAt ? Status::Stopped : Status::Ok;
  }

  // Whether the bands came top down, each from the row after the last one's, through the last
  // row of the picture.
  bool CoveredOnce() const {
    std::int64_t next = 0;
    for (const auto& [y, rows] : Bands) {
      if (y != next) return false;
      next += rows;
    }
    return Picture && next == Picture->Height;
  }
};

// The bytes decoded by the codec their signature names, at the reduction.
inline picture::decoders::Status DecodeInto(std::span<const std::uint8_t> bytes,
                                            picture::decoders::RowSink& sink, int reduction = 1) {
  const picture::decoders::Codec* codec = picture::decoders::FindCodec(bytes);
  if (!codec) return picture::decoders::Status::Unsupported;
  return picture::decoders::DecodeRows(*codec, bytes, reduction, sink);
}

}  // namespace testsupport
