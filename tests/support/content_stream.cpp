/*
 * Hands out an entry's content from one shared buffer: each step only widens the part that counts
 * as received, and the buffer itself is given out once all of it is. A reader's whole result
 * becomes such a stream with a single piece.
 */
#include "support/content_stream.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace testsupport {

PieceStream::PieceStream(base::SharedBytes content, std::size_t piece, int failAt, int* pieces)
    : content_(std::move(content)),
      piece_(piece),
      failAt_(failAt),
      pieces_(pieces ? pieces : &ownPieces_) {}

std::span<const std::uint8_t> PieceStream::Received() const {
  return {content_->data(), received_};
}

bool PieceStream::More() {
  if (Complete() || err_) return false;
  // Counted before the comparison, so a `failAt_` of 1 breaks the first call.
  if (++*pieces_ == failAt_) {
    err_ = kBroken;
    return false;
  }
  received_ = std::min(content_->size(), received_ + piece_);
  return true;
}

base::SharedBytes PieceStream::Complete() const {
  // Empty content has nothing left to receive from the start, so the count makes it wait for one
  // More() too.
  return received_ == content_->size() && *pieces_ > 0 ? content_ : nullptr;
}

pluginhost::ContentStreamer StreamingFrom(pluginhost::ContentReader reader) {
  return [reader = std::move(reader)](
             const base::CancelContext& ctx,
             std::int64_t index) -> base::Result<std::unique_ptr<pluginhost::ContentStream>> {
    base::Result<base::SharedBytes> content = reader(ctx, index);
    if (!content.ok()) return content.error();
    // Null content is passed on as a null stream, not as an error.
    if (!content.value()) return std::unique_ptr<pluginhost::ContentStream>();
    const std::size_t whole = std::max<std::size_t>(1, content.value()->size());
    return std::unique_ptr<pluginhost::ContentStream>(
        std::make_unique<PieceStream>(std::move(content).value(), whole));
  };
}

}  // namespace testsupport
