#pragma once

// HEIC and AVIF files written in code by libheif's encoders (x265, aom), with what heif-enc does
// not set: any colour profile or code points, an orientation, 10- and 12-bit samples.

#include <libheif/heif.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "support/picture_bytes.h"

namespace testsupport {

struct HeifSettings {
  bool Avif = false;
  // Lossless in RGB (4:4:4, identity matrix), so the decode gives the samples back exactly.
  bool Lossless = false;
  int Quality = 90;
  // 8, or 10 or 12 for samples given as 16-bit values in that range. HEIC only: aom, as libheif
  // 1.15 drives it, aborts on deep samples.
  int Bits = 8;
  bool Alpha = false;
  Bytes Icc;
  // Primaries and transfer of an nclx box; none for libheif's default.
  std::optional<std::pair<int, int>> Codes;
  // How the stored image is turned to be shown (irot and imir boxes).
  heif_orientation Orientation = heif_orientation_normal;
  // An Exif item for the image: a TIFF block of EXIF (libheif puts the offset before it).
  Bytes Exif;
};

namespace heifdetail {
struct Ctx {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct Img {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct Enc {
  void operator()(heif_encoder* e) const { heif_encoder_release(e); }
};
struct Opt {
  void operator()(heif_encoding_options* o) const { heif_encoding_options_free(o); }
};
struct ImageHandle {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct Nclx {
  void operator()(heif_color_profile_nclx* n) const { heif_nclx_color_profile_free(n); }
};
inline heif_error append(heif_context*, const void* data, size_t size, void* out) {
  auto* bytes = static_cast<Bytes*>(out);
  const auto* p = static_cast<const std::uint8_t*>(data);
  bytes->insert(bytes->end(), p, p + size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
}
}  // namespace heifdetail

// A w × h picture encoded from `samples`: RGB or RGBA (settings.Alpha) samples row after row,
// 8-bit values, or 16-bit values holding `settings.Bits` bits. Empty when
// the encoder fails.
inline Bytes EncodeHeif(int w, int h, const std::vector<std::uint16_t>& samples,
                        const HeifSettings& s) {
  using namespace heifdetail;
  heif_init(nullptr);
  const int channels = s.Alpha ? 4 : 3;
  // Deep samples go in planes of their own, as heif-enc gives them: from interleaved ones
  // libheif 1.15 sets aom up for a chroma layout it does not encode.
  const bool deep = s.Bits > 8;
  heif_image* rawImage = nullptr;
  if (heif_image_create(
          w, h, heif_colorspace_RGB,
          deep ? heif_chroma_444
               : (s.Alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB),
          &rawImage)
          .code != heif_error_Ok)
    return {};
  const std::unique_ptr<heif_image, Img> image(rawImage);
  if (deep) {
    const heif_channel planes[] = {heif_channel_R, heif_channel_G, heif_channel_B,
                                   heif_channel_Alpha};
    for (int c = 0; c < channels; ++c) {
      heif_image_add_plane(image.get(), planes[c], w, h, s.Bits);
      int stride = 0;
      std::uint8_t* plane = heif_image_get_plane(image.get(), planes[c], &stride);
      for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<std::uint16_t*>(plane + y * stride);
        for (int x = 0; x < w; ++x)
          row[x] = samples[static_cast<std::size_t>((y * w + x) * channels + c)];
      }
    }
  } else {
    heif_image_add_plane(image.get(), heif_channel_interleaved, w, h, 8);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    for (int y = 0; y < h; ++y)
      for (int i = 0; i < w * channels; ++i)
        plane[y * stride + i] =
            static_cast<std::uint8_t>(samples[static_cast<std::size_t>(y * w * channels + i)]);
  }
  if (!s.Icc.empty())
    heif_image_set_raw_color_profile(image.get(), "prof", s.Icc.data(), s.Icc.size());
  const std::unique_ptr<heif_color_profile_nclx, Nclx> nclx(heif_nclx_color_profile_alloc());
  nclx->matrix_coefficients =
      s.Lossless ? heif_matrix_coefficients_RGB_GBR : heif_matrix_coefficients_ITU_R_BT_601_6;
  nclx->full_range_flag = 1;
  if (s.Codes) {
    heif_nclx_color_profile_set_color_primaries(nclx.get(),
                                                static_cast<std::uint16_t>(s.Codes->first));
    heif_nclx_color_profile_set_transfer_characteristics(
        nclx.get(), static_cast<std::uint16_t>(s.Codes->second));
    heif_image_set_nclx_color_profile(image.get(), nclx.get());
  }

  const std::unique_ptr<heif_context, Ctx> ctx(heif_context_alloc());
  heif_encoder* rawEncoder = nullptr;
  if (heif_context_get_encoder_for_format(
          ctx.get(), s.Avif ? heif_compression_AV1 : heif_compression_HEVC, &rawEncoder)
          .code != heif_error_Ok)
    return {};
  const std::unique_ptr<heif_encoder, Enc> encoder(rawEncoder);
  heif_encoder_set_logging_level(encoder.get(), 0);
  if (s.Lossless) {
    heif_encoder_set_lossless(encoder.get(), 1);
    heif_encoder_set_parameter(encoder.get(), "chroma", "444");
  } else {
    heif_encoder_set_lossy_quality(encoder.get(), s.Quality);
  }
  // The fastest settings: the files are fixtures, their size does not matter.
  if (s.Avif)
    heif_encoder_set_parameter(encoder.get(), "speed", "8");
  else
    heif_encoder_set_parameter(encoder.get(), "preset", "ultrafast");
  const std::unique_ptr<heif_encoding_options, Opt> options(heif_encoding_options_alloc());
  options->output_nclx_profile = nclx.get();
  options->save_two_colr_boxes_when_ICC_and_nclx_available = 1;
  options->image_orientation = s.Orientation;
  // Else libheif leaves the nclx box out of a HEIC, for the sake of macOS.
  options->macOS_compatibility_workaround_no_nclx_profile = 0;
  heif_image_handle* rawHandle = nullptr;
  if (heif_context_encode_image(ctx.get(), image.get(), encoder.get(), options.get(), &rawHandle)
          .code != heif_error_Ok)
    return {};
  const std::unique_ptr<heif_image_handle, ImageHandle> handle(rawHandle);
  if (!s.Exif.empty() && heif_context_add_exif_metadata(ctx.get(), handle.get(), s.Exif.data(),
                                                        static_cast<int>(s.Exif.size()))
                                 .code != heif_error_Ok)
    return {};
  Bytes out;
  heif_writer writer{1, append};
  if (heif_context_write(ctx.get(), &writer, &out).code != heif_error_Ok) return {};
  return out;
}

}  // namespace testsupport
