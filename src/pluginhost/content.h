#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/cancel.h"
#include "base/error.h"

// An entry's content as the host hands it out: whole, or piece by piece as it arrives. The
// action's content broker offers both; whoever loads pictures takes them without knowing where
// the bytes come from.
namespace pluginhost {

// Bytes of one entry's content: the most a host may grant per picture, the most the broker
// gathers for one, and the most a load accepts.
inline constexpr std::int64_t kMaxEntryBytes = 67108864;  // 64 MiB

// Gives an entry's complete bytes, or an error; never partial content.
using ContentReader =
    std::function<base::Result<base::SharedBytes>(const base::CancelContext&, std::int64_t)>;

// An entry's content as it arrives, read piece by piece, so that its reader can start on the
// first pieces while the rest still comes. Used by one thread at a time: the one that opened it
// and closes it, or one it hands the stream to while it waits; what it reads from stays its own
// until it goes.
class ContentStream {
 public:
  virtual ~ContentStream() = default;
  // The bytes received so far, in order; all of them once Complete. Valid until the next More;
  // from the second piece on they stay where they are until the stream goes, later pieces being
  // added behind them, so the bytes received so far may be read while More receives the next.
  virtual std::span<const std::uint8_t> Received() const = 0;
  // Receives the next piece: true when one came (the last perhaps, or an empty last one); false
  // when the content was complete already, or when the read failed (Err).
  virtual bool More() = 0;
  // All of the entry's content once its end came; none before.
  virtual base::SharedBytes Complete() const = 0;
  // Why the read failed, once it did.
  virtual base::Error Err() const = 0;
};

// Opens an entry's content as it arrives, or fails as a ContentReader does.
using ContentStreamer = std::function<base::Result<std::unique_ptr<ContentStream>>(
    const base::CancelContext&, std::int64_t)>;

}  // namespace pluginhost
