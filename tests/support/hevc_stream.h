#pragma once

// HEVC streams coded by x265 in code, for image sequences whose samples refer to the samples
// before them, which libheif's encoder (one still at a time) cannot write.

#include <array>
#include <cstdint>
#include <vector>

#include "support/picture_bytes.h"

namespace testsupport {

// One frame: RGB samples row after row, 8 bits each.
using RgbFrame = std::vector<std::uint8_t>;

// The frames coded as an HEVC stream of 8-bit 4:2:0 samples (full-range BT.601, as libheif's
// stills are described): the first an IDR picture with the parameter sets ahead of it, every
// later one a P picture predicted from the one before, none reordered. Each is the sample of an
// hvc1 track: NAL units with 4-byte lengths. Empty when x265 fails. Width and height even.
std::vector<Bytes> EncodeHevcFrames(int width, int height, const std::vector<RgbFrame>& frames);

}  // namespace testsupport
