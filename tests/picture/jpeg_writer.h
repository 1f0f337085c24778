#pragma once

// JPEGs written by libjpeg from samples given in code, in colour spaces and settings that
// ImageMagick does not offer.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include "support/picture_bytes.h"

namespace testsupport {

// A JPEG written by libjpeg from w × h pixels of `components` samples each in `space`, row
// after row in `samples`; `setup` changes the defaults.
inline Bytes encodeJpeg(int w, int h, int components, J_COLOR_SPACE space, const Bytes& samples,
                        const std::function<void(jpeg_compress_struct&)>& setup) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = components;
  c.in_color_space = space;
  jpeg_set_defaults(&c);
  setup(c);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    auto* r = const_cast<JSAMPROW>(samples.data() + std::size_t{c.next_scanline} * w * components);
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  Bytes bytes(out, out + size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return bytes;
}

// A 16 × 8 JPEG stored as plain CMYK (no YCCK transform): the left half `left`, the right half
// `right`, each as stored samples. With `adobe` it carries the Adobe marker that says the
// samples are inverted.
inline Bytes cmykJpeg(std::array<std::uint8_t, 4> left, std::array<std::uint8_t, 4> right,
                      bool adobe) {
  Bytes samples;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) {
      const auto& px = x < 8 ? left : right;
      samples.insert(samples.end(), px.begin(), px.end());
    }
  }
  return encodeJpeg(16, 8, 4, JCS_CMYK, samples, [adobe](jpeg_compress_struct& c) {
    jpeg_set_colorspace(&c, JCS_CMYK);
    c.write_Adobe_marker = adobe;
    jpeg_set_quality(&c, 100, TRUE);
  });
}

}  // namespace testsupport
