#include <libheif/heif.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <thread>

#include "base/stderr.h"
#include "picture/decoders/cicp.h"
#include "picture/decoders/codecs.h"
#include "picture/limits.h"

namespace picture::decoders {
namespace {

struct ContextDeleter {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleDeleter {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageDeleter {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct OptionsDeleter {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
struct NclxDeleter {
  void operator()(heif_color_profile_nclx* n) const { heif_nclx_color_profile_free(n); }
};

using Context = std::unique_ptr<heif_context, ContextDeleter>;
using Handle = std::unique_ptr<heif_image_handle, HandleDeleter>;
using Image = std::unique_ptr<heif_image, ImageDeleter>;

// libheif registers its codecs once per process; the count it keeps is never given back, so
// the codecs stay for every later decode.
void initialiseOnce() {
  [[maybe_unused]] static const heif_error initialised = heif_init(nullptr);
}

// The file's primary image, the one a viewer shows, read from the bytes in place: they outlive
// the context, which borrows them.
struct Primary {
  Context context;
  Handle handle;
};

bool openPrimary(std::span<const std::uint8_t> bytes, Primary& out) {
  initialiseOnce();
  out.context.reset(heif_context_alloc());
  if (!out.context) return false;
  // A side past the pixel limit cannot be within it: such an image is refused while its boxes
  // are read, before any of its tiles is.
  heif_context_set_maximum_image_size_limit(out.context.get(), static_cast<int>(kMaxPixels));
  heif_context_set_max_decoding_threads(
      out.context.get(), static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  if (heif_context_read_from_memory_without_copy(out.context.get(), bytes.data(), bytes.size(),
                                                 nullptr)
          .code != heif_error_Ok)
    return false;
  heif_image_handle* handle = nullptr;
  if (heif_context_get_primary_image_handle(out.context.get(), &handle).code != heif_error_Ok)
    return false;
  out.handle.reset(handle);
  return heif_image_handle_get_width(handle) > 0 && heif_image_handle_get_height(handle) > 0;
}

Cicp codePoints(const heif_image_handle* handle) {
  heif_color_profile_nclx* raw = nullptr;
  if (heif_image_handle_get_nclx_color_profile(handle, &raw).code != heif_error_Ok) return {};
  const std::unique_ptr<heif_color_profile_nclx, NclxDeleter> nclx(raw);
  return Cicp{static_cast<int>(nclx->color_primaries),
              static_cast<int>(nclx->transfer_characteristics)};
}

// The image sequences of the avis and msf1 brands. libheif reads only their still primary
// image, so the frames are not counted.
bool isSequence(std::span<const std::uint8_t> bytes) {
  const int n = static_cast<int>(std::min<std::size_t>(bytes.size(), 4096));
  return heif_has_compatible_brand(bytes.data(), n, "avis") == 1 ||
         heif_has_compatible_brand(bytes.data(), n, "msf1") == 1;
}

Status decodeStatus(const heif_error& err) {
  return err.code == heif_error_Memory_allocation_error ? Status::OutOfMemory : Status::Damaged;
}

// Alpha of an image stored premultiplied, made straight again in place.
void unpremultiply(std::uint8_t* rgba, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i, rgba += 4) {
    const unsigned a = rgba[3];
    if (a == 0 || a == 255) continue;
    for (int c = 0; c < 3; ++c)
      rgba[c] = static_cast<std::uint8_t>(std::min(255u, (rgba[c] * 255u + a / 2) / a));
  }
}

}  // namespace

// The decoders behind libheif print some failures of their own to standard error (dav1d its
// input checks, on an item with no coded data), and the host may read the plug-in's standard
// error.
Status ProbeHeif(std::span<const std::uint8_t> bytes, Info& out) {
  const base::QuietStderr quiet;
  Primary primary;
  if (!openPrimary(bytes, primary)) return Status::Unsupported;
  const heif_image_handle* handle = primary.handle.get();
  out = Info{};
  out.Format = "heif";
  // The size after the image's own rotation, mirroring and crop, which the decode applies.
  out.Width = heif_image_handle_get_width(handle);
  out.Height = heif_image_handle_get_height(handle);
  out.Colours = codePoints(handle);
  // An HDR picture is handed on tone-mapped into sRGB: a profile would describe other colours.
  const std::size_t profileSize = heif_image_handle_get_raw_color_profile_size(handle);
  if (!IsHdr(out.Colours) && profileSize > 0 && profileSize <= kMaxColourProfileBytes) {
    out.ColourProfile.resize(profileSize);
    if (heif_image_handle_get_raw_color_profile(handle, out.ColourProfile.data()).code !=
        heif_error_Ok)
      out.ColourProfile.clear();
  }
  out.Animated = isSequence(bytes);
  return Status::Ok;
}

// libheif decodes the whole image into memory of its own, irot, imir and clap applied; the
// rows go on from there in bands, so a sink that stops is heard between them. An HDR image is
// decoded at 16 bits and tone-mapped band by band.
Status DecodeHeif(std::span<const std::uint8_t> bytes, RowSink& sink) {
  const base::QuietStderr quiet;
  Primary primary;
  if (!openPrimary(bytes, primary)) return Status::Damaged;
  const heif_image_handle* handle = primary.handle.get();
  const std::int64_t width = heif_image_handle_get_width(handle);
  const std::int64_t height = heif_image_handle_get_height(handle);
  // A side of 0 is the decoder's to refuse as damaged.
  if (width >= 1 && height >= 1 && !WithinPixelLimit(width, height)) return Status::TooManyPixels;
  const Cicp colours = codePoints(handle);
  const bool hdr = IsHdr(colours);

  const std::unique_ptr<heif_decoding_options, OptionsDeleter> options(
      heif_decoding_options_alloc());
  if (!options) return Status::OutOfMemory;
  options->convert_hdr_to_8bit = 0;
  const heif_chroma chroma = !hdr ? heif_chroma_interleaved_RGBA
                             : std::endian::native == std::endian::little
                                 ? heif_chroma_interleaved_RRGGBBAA_LE
                                 : heif_chroma_interleaved_RRGGBBAA_BE;
  heif_image* raw = nullptr;
  const heif_error err =
      heif_decode_image(handle, &raw, heif_colorspace_RGB, chroma, options.get());
  Image image(raw);
  if (err.code != heif_error_Ok || !image) return decodeStatus(err);
  // What the stream holds may disagree with the size the boxes claim.
  if (heif_image_get_width(image.get(), heif_channel_interleaved) != width ||
      heif_image_get_height(image.get(), heif_channel_interleaved) != height)
    return Status::Damaged;
  int stride = 0;
  const std::uint8_t* plane =
      heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  if (!plane || stride < width * (hdr ? 8 : 4)) return Status::Damaged;
  const bool premultiplied = heif_image_is_premultiplied_alpha(image.get()) != 0;
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;

  // Pixels as the picture keeps them go over to a sink that takes them whole, in libheif's own
  // memory: a copy would touch a second block as large, a tenth of the decode's time.
  const std::shared_ptr<heif_image> owner(std::move(image));
  if (!hdr && !premultiplied && static_cast<std::size_t>(stride) == rowBytes) {
    int writableStride = 0;
    std::uint8_t* writable =
        heif_image_get_plane(owner.get(), heif_channel_interleaved, &writableStride);
    if (writable == plane && writableStride == stride) {
      PixelBuffer pixels(writable, PixelRelease(owner));
      if (sink.Adopt(pixels, width, height)) return Status::Ok;
      // Still libheif's, and still read below.
      [[maybe_unused]] std::uint8_t* kept = pixels.release();
    }
  }

  BandWriter out(sink);
  if (Status st = out.Start(width, height); st != Status::Ok) return st;
  if (hdr) {
    const ToneMapper mapper(colours);
    while (out.Next() < height) {
      std::uint8_t* band = out.Open();
      for (std::int64_t r = 0; r < out.NextCount(); ++r) {
        const auto* row = reinterpret_cast<const std::uint16_t*>(plane + (out.Next() + r) * stride);
        mapper.Apply(row, band + r * static_cast<std::int64_t>(rowBytes),
                     static_cast<std::size_t>(width));
      }
      if (Status st = out.Close(); st != Status::Ok) return st;
    }
    return Status::Ok;
  }
  while (out.Next() < height) {
    const std::uint8_t* from = plane + out.Next() * stride;
    Status st = Status::Ok;
    if (static_cast<std::size_t>(stride) == rowBytes && !premultiplied) {
      st = out.Pass(from);
    } else {
      std::uint8_t* band = out.Open();
      for (std::int64_t r = 0; r < out.NextCount(); ++r) {
        std::memcpy(band + r * static_cast<std::int64_t>(rowBytes), from + r * stride, rowBytes);
        if (premultiplied) unpremultiply(band + r * static_cast<std::int64_t>(rowBytes), width);
      }
      st = out.Close();
    }
    if (st != Status::Ok) return st;
  }
  return Status::Ok;
}

}  // namespace picture::decoders
