#pragma once

// JPEG XL pictures written by libjxl's encoder in code, for what cjxl writes only from files
// (orientation, code-point colours such as PQ, animations), and codestream headers built bit by
// bit for sizes no encoder would be asked to write.

#include <jxl/encode.h>

#include <cstdint>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

struct JxlPicture {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  // RGBA of every frame, 8 bits a sample, or 16 in native byte order when Bits is 16. One
  // frame: a still picture; more: an animation, each frame lasting its Durations' ticks (1 where
  // none is given) of TickDenominator / TickNumerator seconds, played Loops times (0: for ever).
  std::vector<Bytes> Frames;
  std::vector<std::uint32_t> Durations;
  std::uint32_t TickNumerator = 10;
  std::uint32_t TickDenominator = 1;
  std::uint32_t Loops = 0;
  int Bits = 8;
  // Whether the alpha samples are stored; otherwise the picture is opaque.
  bool Alpha = false;
  // The orientation (1 to 8) the picture is stored with.
  int Orientation = 1;
  // 0: lossless; else the butteraugli distance of a lossy (XYB) encode.
  float Distance = 0;
  // An ICC profile, or else colours by libjxl's codes, which equal H.273's for these: primaries
  // 1 sRGB, 9 BT.2100, 11 P3; white 1 D65, 11 DCI; transfer 1, 8, 13, 16, 17, 18, or 65535 for
  // a pure gamma of Gamma (libjxl's: the exponent's inverse).
  Bytes Icc;
  int Primaries = 1;
  int White = 1;
  int Transfer = 13;
  double Gamma = 0;
  // libjxl's effort, 1 (fastest) to 9.
  int Effort = 3;
};

// The picture's codestream in its container when `container`; empty when libjxl refuses it.
Bytes EncodeJxl(const JxlPicture& picture, bool container = false);

// Closes the encoder's input and takes all it writes; empty when libjxl fails. For tests that
// set up an encoder of their own (extra channels, say).
Bytes FinishJxl(JxlEncoder* enc);

// A bare codestream of width × height's size header and default metadata, and nothing after.
Bytes JxlHeader(std::uint32_t width, std::uint32_t height);

}  // namespace testsupport
