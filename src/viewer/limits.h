#pragma once

#include <cstdint>

// The limits every picture is held to, whatever the host grants or the file claims. Each is
// stated here once; the selection check, the content broker, loading and the decoders all
// refer to it.
namespace viewer {

// Bytes of one entry's content: the most a host may grant per picture, the most the broker
// gathers for one, and the most Load accepts.
inline constexpr std::int64_t kMaxEntryBytes = 67108864;  // 64 MiB

// Pixels of one picture (and so of either side), checked on the probed size before any pixel
// is decoded.
inline constexpr std::int64_t kMaxPixels = 33554432;  // 32 × 1024 × 1024

}  // namespace viewer
