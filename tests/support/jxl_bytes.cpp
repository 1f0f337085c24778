/*
 * Produces JPEG XL data in two ways: whole pictures through libjxl, and a bare header written bit
 * by bit for which no pixels are needed. EncodeJxl sets the basic info, then the colours, then the
 * frame settings, adds the frames and leaves it to FinishJxl to close the input and collect the
 * output. JxlHeader goes round the encoder and packs its fields with BitWriter. A failed encode
 * gives empty bytes.
 */
#include "support/jxl_bytes.h"

#include <jxl/encode.h>

#include <algorithm>
#include <memory>

namespace testsupport {
namespace {

struct EncoderDeleter {
  void operator()(JxlEncoder* e) const { JxlEncoderDestroy(e); }
};

// Bits of a codestream, least significant first.
class BitWriter {
 public:
  void put(std::uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i) {
      // Opens a new byte at each multiple of 8 bits, so fields may straddle bytes and the last
      // byte is padded with zeros.
      if (used_ % 8 == 0) bytes_.push_back(0);
      bytes_.back() |= static_cast<std::uint8_t>(((value >> i) & 1) << (used_ % 8));
      ++used_;
    }
  }
  // A size as the header's U32(1 + u(9), 1 + u(13), 1 + u(18), 1 + u(30)).
  void size(std::uint32_t value) {
    const int widths[] = {9, 13, 18, 30};
    for (std::uint32_t selector = 0; selector < 4; ++selector) {
      // The smallest width that holds value - 1 wins: 512 is stored as 511 in 9 bits, 513 as 512
      // in 13 bits. The last selector takes whatever is left, up to 30 bits. The value must be at
      // least 1, since 0 would wrap.
      if (selector == 3 || value - 1 < (1u << widths[selector])) {
        put(selector, 2);
        put(value - 1, widths[selector]);
        return;
      }
    }
  }
  // The bit count is not reset, so this must be the last call on a writer.
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
  int used_ = 0;
};

}  // namespace

// Closes the input, so no frame can be added afterwards. The encoder stays the caller's to
// destroy.
Bytes FinishJxl(JxlEncoder* enc) {
  JxlEncoderCloseInput(enc);
  Bytes out(4096);
  std::size_t used = 0;
  for (;;) {
    // Worked out afresh each round, because the resize below may move the buffer.
    std::uint8_t* next = out.data() + used;
    std::size_t avail = out.size() - used;
    const JxlEncoderStatus st = JxlEncoderProcessOutput(enc, &next, &avail);
    used = static_cast<std::size_t>(next - out.data());
    if (st == JXL_ENC_SUCCESS) break;
    if (st != JXL_ENC_NEED_MORE_OUTPUT) return {};
    out.resize(out.size() * 2);
  }
  out.resize(used);
  return out;
}

Bytes EncodeJxl(const JxlPicture& p, bool container) {
  std::unique_ptr<JxlEncoder, EncoderDeleter> enc(JxlEncoderCreate(nullptr));
  if (!enc || p.Frames.empty()) return {};
  JxlEncoderUseContainer(enc.get(), container ? JXL_TRUE : JXL_FALSE);
  JxlBasicInfo basic;
  JxlEncoderInitBasicInfo(&basic);
  basic.xsize = p.Width;
  basic.ysize = p.Height;
  basic.bits_per_sample = static_cast<std::uint32_t>(p.Bits);
  basic.num_color_channels = 3;
  basic.num_extra_channels = p.Alpha ? 1 : 0;
  basic.alpha_bits = p.Alpha ? static_cast<std::uint32_t>(p.Bits) : 0;
  basic.orientation = static_cast<JxlOrientation>(p.Orientation);
  // Lossless coding needs the samples kept in their own colour space; otherwise libjxl may convert
  // them to XYB.
  basic.uses_original_profile = p.Distance == 0 ? JXL_TRUE : JXL_FALSE;
  if (p.Frames.size() > 1) {
    basic.have_animation = JXL_TRUE;
    basic.animation.tps_numerator = p.TickNumerator;
    basic.animation.tps_denominator = p.TickDenominator;
    basic.animation.num_loops = p.Loops;
  }
  if (JxlEncoderSetBasicInfo(enc.get(), &basic) != JXL_ENC_SUCCESS) return {};
  // An ICC profile takes the place of the enumerated colours, which are then ignored.
  if (!p.Icc.empty()) {
    if (JxlEncoderSetICCProfile(enc.get(), p.Icc.data(), p.Icc.size()) != JXL_ENC_SUCCESS)
      return {};
  } else {
    JxlColorEncoding colours;
    JxlColorEncodingSetToSRGB(&colours, JXL_FALSE);
    colours.primaries = static_cast<JxlPrimaries>(p.Primaries);
    colours.white_point = static_cast<JxlWhitePoint>(p.White);
    colours.transfer_function = static_cast<JxlTransferFunction>(p.Transfer);
    colours.gamma = p.Gamma;
    if (JxlEncoderSetColorEncoding(enc.get(), &colours) != JXL_ENC_SUCCESS) return {};
  }
  // The settings belong to the encoder and go with it, so they are not freed here.
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
  JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, p.Effort);
  if (p.Distance == 0) {
    JxlEncoderSetFrameLossless(settings, JXL_TRUE);
  } else {
    JxlEncoderSetFrameDistance(settings, p.Distance);
  }
  const std::uint32_t channels = p.Alpha ? 4 : 3;
  const JxlPixelFormat format{channels, p.Bits == 16 ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8,
                              JXL_NATIVE_ENDIAN, 0};
  for (std::size_t i = 0; i < p.Frames.size(); ++i) {
    Bytes frame = p.Frames[i];
    if (!p.Alpha) {
      // libjxl takes the samples of the channels it stores only.
      const std::size_t sample = p.Bits == 16 ? 2 : 1;
      std::size_t to = 0;
      // Drops every fourth sample in place: two 8-bit pixels shrink from 8 bytes to 6. The write
      // position never passes the read position, so copying forwards is sound. Frames therefore
      // come with four samples per pixel even without alpha.
      for (std::size_t from = 0; from < frame.size(); from += 4 * sample, to += 3 * sample)
        std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(from), 3 * sample,
                    frame.begin() + static_cast<std::ptrdiff_t>(to));
      frame.resize(to);
    }
    if (p.Frames.size() > 1) {
      JxlFrameHeader header;
      JxlEncoderInitFrameHeader(&header);
      // A frame without a duration of its own lasts one tick. The header has to be set before the
      // frame is added.
      header.duration = i < p.Durations.size() ? p.Durations[i] : 1;
      JxlEncoderSetFrameHeader(settings, &header);
    }
    if (JxlEncoderAddImageFrame(settings, &format, frame.data(), frame.size()) != JXL_ENC_SUCCESS)
      return {};
  }
  return FinishJxl(enc.get());
}

// Height comes before width, as the format orders them. For 512 × 512 the fields take 16 + 1 + 11
// + 3 + 11 + 1 = 43 bits, so 6 bytes.
Bytes JxlHeader(std::uint32_t width, std::uint32_t height) {
  BitWriter w;
  w.put(0xFF, 8);
  w.put(0x0A, 8);
  w.put(0, 1);  // not a small size
  w.size(height);
  w.put(0, 3);  // no ratio: the width follows
  w.size(width);
  w.put(1, 1);  // metadata all default
  return w.take();
}

}  // namespace testsupport
