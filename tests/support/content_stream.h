#pragma once

// An entry's content as a host's broker hands it on, for tests and benchmarks that load pictures
// without a host: in pieces of a chosen size, or read whole through a reader and handed on in one
// piece.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "pluginhost/content.h"

namespace testsupport {

// An entry's content in pieces of a given size, as a broker hands them on; it fails instead of
// handing on the piece numbered `failAt` (from 1; 0: never), and notes in `pieces` (when given)
// how many it handed on.
class PieceStream : public pluginhost::ContentStream {
 public:
  PieceStream(base::SharedBytes content, std::size_t piece, int failAt = 0, int* pieces = nullptr);

  std::span<const std::uint8_t> Received() const override;
  bool More() override;
  base::SharedBytes Complete() const override;
  base::Error Err() const override { return err_; }

  static constexpr base::Error kBroken{"host is shutting down"};

 private:
  base::SharedBytes content_;
  std::size_t piece_;
  int failAt_;
  int* pieces_;
  int ownPieces_ = 0;
  std::size_t received_ = 0;
  base::Error err_;
};

// Streams each entry that `reader` gives whole, in one piece; fails as the reader does.
pluginhost::ContentStreamer StreamingFrom(pluginhost::ContentReader reader);

}  // namespace testsupport
