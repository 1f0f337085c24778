#include <libheif/heif.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/stderr.h"
#include "picture/decoders/cicp.h"
#include "picture/decoders/codecs.h"
#include "picture/decoders/isobmff.h"
#include "picture/frames.h"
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
// the context, which borrows them. A file that holds its picture in a track alone has its first
// frame set out as a still file of its own (`still`), which the context borrows instead.
struct Primary {
  std::vector<std::uint8_t> still;
  Context context;
  Handle handle;
  // The coded image's transforms as the boxes list them, applied here rather than by libheif
  // where its size for an image turned or cropped disagrees with the size they give (it skips
  // those listed before the ispe, yet its decode applies them); none where the two agree or the
  // boxes cannot be read so, and libheif applies them.
  std::optional<isobmff::Primary> layout;
  std::int64_t width = 0, height = 0;
  bool monochrome = false;
};

bool openContext(std::span<const std::uint8_t> bytes, Primary& out) {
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
  return true;
}

bool openPrimary(std::span<const std::uint8_t> bytes, Primary& out) {
  initialiseOnce();
  if (!openContext(bytes, out)) {
    out.handle.reset();
    out.context.reset();
    out.still = isobmff::FirstFrameAsStill(bytes);
    if (out.still.empty() || !openContext(out.still, out)) return false;
    bytes = out.still;
  }
  out.layout = isobmff::ReadPrimary(bytes);
  out.monochrome = out.layout && out.layout->Monochrome;
  const heif_image_handle* handle = out.handle.get();
  // Where libheif's size is the one shown, its own decode gives it, alpha and all.
  if (out.layout && out.layout->Shown.Width == heif_image_handle_get_width(handle) &&
      out.layout->Shown.Height == heif_image_handle_get_height(handle))
    out.layout.reset();
  out.width = out.layout ? out.layout->Shown.Width : heif_image_handle_get_width(handle);
  out.height = out.layout ? out.layout->Shown.Height : heif_image_handle_get_height(handle);
  return out.width > 0 && out.height > 0;
}

// The size a sequence's frames show at: its first frame's, set out as a still as the picture of
// a file of a track alone is (an AV1 frame's own size where its sample entry claims another).
std::optional<PixelSize> frameSize(const isobmff::Sequence& sequence) {
  const std::vector<std::uint8_t> still = isobmff::FrameAsStill(sequence, 0);
  Primary primary;
  if (still.empty() || !openPrimary(still, primary)) return std::nullopt;
  return PixelSize{primary.width, primary.height};
}

// The colours the nclx box names, and whether its samples use the full range of their values.
struct Nclx {
  Cicp colours;
  bool fullRange = true;
};

Nclx codePoints(const heif_image_handle* handle, const heif_image* image) {
  heif_color_profile_nclx* raw = nullptr;
  if (heif_image_handle_get_nclx_color_profile(handle, &raw).code != heif_error_Ok &&
      (!image || heif_image_get_nclx_color_profile(image, &raw).code != heif_error_Ok))
    return {};
  const std::unique_ptr<heif_color_profile_nclx, NclxDeleter> nclx(raw);
  return Nclx{Cicp{static_cast<int>(nclx->color_primaries),
                   static_cast<int>(nclx->transfer_characteristics)},
              nclx->full_range_flag != 0};
}

// The image sequences of the avis and msf1 brands. libheif reads only their still primary
// image; their frames are read from the track here (isobmff::ReadSequence).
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

// Takes a frame's decode into the canvas, which the decode writes in place; stops between
// bands once `stop` is set. Used by one decode on the animation's thread.
class canvasSink : public RowSink {
 public:
  canvasSink(Picture& canvas, const std::atomic<bool>* stop) : canvas_(canvas), stop_(stop) {}
  Status Start(std::int64_t width, std::int64_t height) override {
    // Every frame is coded at the sample entry's size; one that is not is damaged.
    return width == canvas_.Width && height == canvas_.Height ? Status::Ok : Status::Damaged;
  }
  std::uint8_t* Place(std::int64_t y, std::int64_t) override { return canvas_.Row(y); }
  Status Band(const PixelRows& rows, std::int64_t y) override {
    if (rows.Pixels != canvas_.Row(y)) std::memcpy(canvas_.Row(y), rows.Pixels, rows.ByteSize());
    return stop_ && stop_->load() ? Status::Stopped : Status::Ok;
  }

 private:
  Picture& canvas_;
  const std::atomic<bool>* stop_;
};

// The frames of an image sequence: each set out as a still file of its own and decoded as the
// still picture is (DecodeHeif: the same colours, tone mapping and alpha), so the first frame
// is the picture shown. A frame that is not a sync sample is decoded from the samples since the
// last sync sample, where libheif's decoder gives the last of them (HEVC); where it cannot be
// (AV1, see isobmff::Sequence), the frame before it stays on screen for its time, so the timing
// holds.
class heifFrames : public FrameComposer {
 public:
  heifFrames(std::span<const std::uint8_t> bytes, const std::atomic<bool>* stop)
      : bytes_(bytes), stop_(stop) {}

  bool open() {
    const base::QuietStderr quiet;
    sequence_ = isobmff::ReadSequence(bytes_);
    if (!sequence_ || sequence_->Frames.size() < 2) return false;
    const std::optional<PixelSize> size = frameSize(*sequence_);
    if (!size || !WithinPixelLimit(size->Width, size->Height)) return false;
    size_ = *size;
    return true;
  }

  PixelSize Size() const override { return size_; }
  int Plays() const override { return sequence_->Plays; }
  bool Rewind() override {
    next_ = 0;
    return true;
  }

  bool Next(Picture& canvas, int& delayMs) override {
    if (next_ >= sequence_->Frames.size() || (stop_ && stop_->load())) return false;
    const std::vector<std::uint8_t> still = isobmff::FrameAsStill(*sequence_, next_);
    canvasSink sink(canvas, stop_);
    if (DecodeHeif(still, sink) != Status::Ok) {
      next_ = sequence_->Frames.size();
      return false;
    }
    delayMs = static_cast<int>(sequence_->Frames[next_].DurationMs);
    ++next_;
    return true;
  }

 private:
  const std::span<const std::uint8_t> bytes_;
  const std::atomic<bool>* const stop_;
  std::optional<isobmff::Sequence> sequence_;
  PixelSize size_;
  std::size_t next_ = 0;
};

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
  out.Width = primary.width;
  out.Height = primary.height;
  out.Colours = codePoints(handle, nullptr).colours;
  // An HDR picture is handed on tone-mapped into sRGB: a profile would describe other colours.
  const std::size_t profileSize = heif_image_handle_get_raw_color_profile_size(handle);
  if (!IsHdr(out.Colours) && profileSize > 0 && profileSize <= kMaxColourProfileBytes) {
    out.ColourProfile.resize(profileSize);
    if (heif_image_handle_get_raw_color_profile(handle, out.ColourProfile.data()).code !=
        heif_error_Ok)
      out.ColourProfile.clear();
  }
  out.Animated = isSequence(bytes);
  out.BitDepth = std::max(0, heif_image_handle_get_luma_bits_per_pixel(handle));
  out.Alpha = heif_image_handle_has_alpha_channel(handle) != 0;
  // The frames play in the place of the picture: a track of another size than the still shown
  // beside it leaves the still alone.
  if (out.Animated) {
    const std::optional<isobmff::Sequence> sequence = isobmff::ReadSequence(bytes);
    const std::optional<PixelSize> size = sequence ? frameSize(*sequence) : std::nullopt;
    if (size && size->Width == out.Width && size->Height == out.Height)
      out.Frames = static_cast<std::int64_t>(sequence->Frames.size());
  }
  return Status::Ok;
}

// libheif decodes the whole image into memory of its own; the image's crop, rotation and
// mirroring are applied here as the rows go on in bands, so a sink that stops is heard between
// them. An HDR image is decoded at 16 bits and tone-mapped band by band.
Status DecodeHeif(std::span<const std::uint8_t> bytes, RowSink& sink) {
  const base::QuietStderr quiet;
  Primary primary;
  if (!openPrimary(bytes, primary)) return Status::Damaged;
  const heif_image_handle* handle = primary.handle.get();
  const std::int64_t width = primary.width;
  const std::int64_t height = primary.height;
  if (!WithinPixelLimit(width, height)) return Status::TooManyPixels;
  const Cicp colours = codePoints(handle, nullptr).colours;
  const bool hdr = IsHdr(colours);

  const std::unique_ptr<heif_decoding_options, OptionsDeleter> options(
      heif_decoding_options_alloc());
  if (!options) return Status::OutOfMemory;
  options->convert_hdr_to_8bit = 0;
  options->ignore_transformations = primary.layout ? 1 : 0;
  const heif_chroma chroma = !hdr ? heif_chroma_interleaved_RGBA
                             : std::endian::native == std::endian::little
                                 ? heif_chroma_interleaved_RRGGBBAA_LE
                                 : heif_chroma_interleaved_RRGGBBAA_BE;
  heif_image* raw = nullptr;
  const heif_error err =
      heif_decode_image(handle, &raw, heif_colorspace_RGB, chroma, options.get());
  Image image(raw);
  if (err.code != heif_error_Ok || !image) return decodeStatus(err);
  const isobmff::Geometry geometry =
      primary.layout ? primary.layout->Shown : isobmff::Geometry{1, 0, 0, 0, 1, 0, width, height};
  const std::int64_t codedWidth = primary.layout ? primary.layout->CodedWidth : width;
  const std::int64_t codedHeight = primary.layout ? primary.layout->CodedHeight : height;
  // What the stream holds may disagree with the size the boxes claim.
  if (heif_image_get_width(image.get(), heif_channel_interleaved) != codedWidth ||
      heif_image_get_height(image.get(), heif_channel_interleaved) != codedHeight)
    return Status::Damaged;
  const int pixelBytes = hdr ? 8 : 4;
  int stride = 0;
  const std::uint8_t* plane =
      heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  if (!plane || stride < codedWidth * pixelBytes) return Status::Damaged;
  const bool premultiplied = heif_image_is_premultiplied_alpha(image.get()) != 0;
  // libheif 1.15 gives the grey of a monochrome image as it is coded, limited range or not.
  const bool expandGrey = !hdr && primary.monochrome && !codePoints(handle, image.get()).fullRange;
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  // The whole coded image is shown as it is, rows packed as the picture keeps them.
  const bool whole = geometry.Upright() && geometry.C == 0 && geometry.F == 0 &&
                     width == codedWidth && height == codedHeight && !expandGrey;

  // Pixels as the picture keeps them go over to a sink that takes them whole, in libheif's own
  // memory: a copy would touch a second block as large, a tenth of the decode's time.
  const std::shared_ptr<heif_image> owner(std::move(image));
  if (whole && !hdr && !premultiplied && static_cast<std::size_t>(stride) == rowBytes) {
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

  // A row shown: in the plane where it lies there whole, else gathered pixel by pixel.
  std::vector<std::uint8_t> gathered;
  if (!geometry.Upright()) gathered.resize(static_cast<std::size_t>(width * pixelBytes));
  auto shownRow = [&](std::int64_t y) -> const std::uint8_t* {
    const isobmff::Geometry& g = geometry;
    if (g.Upright()) return plane + (g.F + y) * stride + g.C * pixelBytes;
    std::int64_t sx = g.B * y + g.C, sy = g.E * y + g.F;
    for (std::int64_t x = 0; x < width; ++x, sx += g.A, sy += g.D)
      std::memcpy(&gathered[static_cast<std::size_t>(x * pixelBytes)],
                  plane + sy * stride + sx * pixelBytes, static_cast<std::size_t>(pixelBytes));
    return gathered.data();
  };
  std::array<std::uint8_t, 256> grey{};
  for (int v = 0; v < 256; ++v)
    grey[v] = static_cast<std::uint8_t>(std::clamp((v - 16) * 255 * 2 / 219 + 1, 0, 511) / 2);

  BandWriter out(sink);
  if (Status st = out.Start(width, height); st != Status::Ok) return st;
  const std::optional<ToneMapper> mapper = hdr ? std::optional<ToneMapper>(colours) : std::nullopt;
  // libheif gives a deep image's samples at their own depth in its 16-bit plane (0 to 1023 for
  // 10 bits), and the alpha it makes up for an image without one at 65535; the tone mapper takes
  // the full 16-bit range.
  const int depth =
      hdr ? heif_image_get_bits_per_pixel_range(owner.get(), heif_channel_interleaved) : 16;
  std::vector<std::uint16_t> widened;
  if (depth > 0 && depth < 16) widened.resize(static_cast<std::size_t>(width) * 4);
  const std::uint32_t top = depth > 0 && depth < 16 ? (1u << depth) - 1 : 65535;
  while (out.Next() < height) {
    Status st = Status::Ok;
    if (whole && !hdr && static_cast<std::size_t>(stride) == rowBytes && !premultiplied) {
      st = out.Pass(plane + out.Next() * stride);
    } else {
      std::uint8_t* band = out.Open();
      for (std::int64_t r = 0; r < out.NextCount(); ++r) {
        const std::uint8_t* from = shownRow(out.Next() + r);
        std::uint8_t* to = band + r * static_cast<std::int64_t>(rowBytes);
        if (mapper) {
          const auto* samples = reinterpret_cast<const std::uint16_t*>(from);
          if (!widened.empty()) {
            for (std::size_t i = 0; i < widened.size(); ++i)
              widened[i] = samples[i] >= top
                               ? 65535
                               : static_cast<std::uint16_t>(
                                     (std::uint32_t{samples[i]} * 65535 + top / 2) / top);
            samples = widened.data();
          }
          mapper->Apply(samples, to, static_cast<std::size_t>(width));
          continue;
        }
        std::memcpy(to, from, rowBytes);
        if (premultiplied) unpremultiply(to, width);
        if (expandGrey) {
          for (std::size_t i = 0; i < rowBytes; ++i)
            if (i % 4 != 3) to[i] = grey[to[i]];
        }
      }
      st = out.Close();
    }
    if (st != Status::Ok) return st;
  }
  return Status::Ok;
}

bool HeifAnimated(std::span<const std::uint8_t> bytes) {
  const std::optional<isobmff::Sequence> sequence = isobmff::ReadSequence(bytes);
  return sequence && sequence->Frames.size() > 1;
}

std::unique_ptr<FrameComposer> OpenHeifFrames(std::span<const std::uint8_t> bytes,
                                              const std::atomic<bool>* stop) {
  auto frames = std::make_unique<heifFrames>(bytes, stop);
  if (!frames->open()) return nullptr;
  return frames;
}

}  // namespace picture::decoders
