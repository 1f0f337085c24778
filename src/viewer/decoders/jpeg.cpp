#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
#include <jerror.h>
#include <jpeglib.h>

#include "viewer/decoders/codecs.h"

namespace viewer::decoders {
namespace {

// A real progressive JPEG has a dozen scans; a stream with hundreds makes the decoder walk the
// whole coefficient buffer for each of them, a cheap way to burn seconds of CPU.
constexpr int kMaxScans = 300;
// The coefficient buffer of a 32-megapixel progressive CMYK picture stays below this.
constexpr long kMaxCodecMemory = 512L * 1024 * 1024;
// Rows of one band of a banded decode, a multiple of every MCU height. A sink that turns the
// picture a quarter writes each band as a strip across every row of its destination, a page
// each, so fewer and taller bands walk the destination's pages fewer times: a 6000 × 4000 photo
// decodes about an eighth faster in bands of 128 rows than of 32.
constexpr std::int64_t kBandRows = 128;
// A picture so wide that kBandRows rows would take more gets fewer rows per band.
constexpr std::int64_t kMaxBandBytes = 4L * 1024 * 1024;

// One libjpeg decompressor over bytes in memory. libjpeg reports errors through error_exit,
// which jumps back to `guarded`; warnings are dropped except a premature end of data, which
// counts as an error, and nothing is ever printed. The destructor releases whatever libjpeg
// holds, whichever step failed. Used by one thread at a time.
struct Session {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  jpeg_progress_mgr progress{};
  std::jmp_buf jump{};
  bool created = false;
  // Inputs and outputs of the steps, plain data only.
  std::span<const std::uint8_t> bytes;
  bool headerOk = false;
  // Row pointers of output scanlines [rowsFrom, rowsTo), the ones the next rowsStep reads.
  JSAMPARRAY rows = nullptr;
  JDIMENSION rowsFrom = 0;
  JDIMENSION rowsTo = 0;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

[[noreturn]] void errorExit(j_common_ptr c) {
  std::longjmp(static_cast<Session*>(c->client_data)->jump, 1);
}

void emitMessage(j_common_ptr c, int level) {
  // A stream cut short would otherwise decode "successfully" with grey rows at the bottom.
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) errorExit(c);
}

void outputMessage(j_common_ptr) {}

void monitorScans(j_common_ptr c) {
  if (c->is_decompressor && reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > kMaxScans) {
    errorExit(c);
  }
}

// The steps run under `guarded`: plain functions over the session's C structures, with no
// object that has a destructor, so the jump out of libjpeg skips nothing.
void createStep(Session& s) {
  jpeg_create_decompress(&s.cinfo);
  s.cinfo.mem->max_memory_to_use = kMaxCodecMemory;
  jpeg_mem_src(&s.cinfo, s.bytes.data(), static_cast<unsigned long>(s.bytes.size()));
  s.cinfo.progress = &s.progress;
}

void headerStep(Session& s) {
  s.headerOk = jpeg_read_header(&s.cinfo, TRUE) == JPEG_HEADER_OK;
}

void startStep(Session& s) {
  jpeg_start_decompress(&s.cinfo);
}

void rowsStep(Session& s) {
  jpeg_decompress_struct& c = s.cinfo;
  while (c.output_scanline < s.rowsTo) {
    if (jpeg_read_scanlines(&c, s.rows + (c.output_scanline - s.rowsFrom),
                            s.rowsTo - c.output_scanline) == 0) {
      errorExit(reinterpret_cast<j_common_ptr>(&c));
    }
  }
}

// The one place libjpeg's error exit jumps back to; false when libjpeg gave up.
bool guarded(Session& s, void (*step)(Session&)) {
  if (setjmp(s.jump) != 0) return false;
  step(s);
  return true;
}

bool open(Session& s, std::span<const std::uint8_t> bytes) {
  s.cinfo.err = jpeg_std_error(&s.err);
  s.err.error_exit = errorExit;
  s.err.emit_message = emitMessage;
  s.err.output_message = outputMessage;
  s.cinfo.client_data = &s;
  s.progress.progress_monitor = monitorScans;
  s.bytes = bytes;
  // jpeg_destroy_decompress copes with a decompressor whose creation failed half way.
  s.created = true;
  return guarded(s, createStep) && guarded(s, headerStep) && s.headerOk;
}

// Opens the stream and starts the decode at four samples per pixel: RGBA, or CMYK for CMYK and
// YCCK streams, which cmykToRgba converts afterwards. A multi-scan (progressive) stream is read
// whole here, into libjpeg's own coefficient buffer, so the scan limit applies before any row
// comes out.
bool start(Session& s, std::span<const std::uint8_t> bytes) {
  if (!open(s, bytes)) return false;
  const bool cmyk = s.cinfo.jpeg_color_space == JCS_CMYK || s.cinfo.jpeg_color_space == JCS_YCCK;
  s.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  return guarded(s, startStep) && s.cinfo.output_components == 4;
}

bool readRows(Session& s, std::int64_t from, std::int64_t to) {
  s.rowsFrom = static_cast<JDIMENSION>(from);
  s.rowsTo = static_cast<JDIMENSION>(to);
  return guarded(s, rowsStep);
}

// CMYK samples to opaque RGB, in place. Adobe's writers store CMYK inverted (0 is full ink), and
// an Adobe marker is how such a stream says so.
void cmykToRgba(Picture& p, bool inverted) {
  std::uint8_t* px = p.Pixels.get();
  const std::size_t n = static_cast<std::size_t>(p.Width * p.Height);
  for (std::size_t i = 0; i < n; ++i, px += 4) {
    unsigned c = px[0], m = px[1], y = px[2], k = px[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    px[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
    px[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    px[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
    px[3] = 255;
  }
}

}  // namespace

bool ProbeJpeg(std::span<const std::uint8_t> bytes, Header& out) {
  Session s;
  if (!open(s, bytes)) return false;
  out = Header{"jpeg", s.cinfo.image_width, s.cinfo.image_height};
  return true;
}

std::unique_ptr<Picture> DecodeJpeg(std::span<const std::uint8_t> bytes, Allocator allocate) {
  Session s;
  if (!start(s, bytes)) return nullptr;
  std::unique_ptr<Picture> pic = allocate(s.cinfo.output_width, s.cinfo.output_height);
  if (!pic) return nullptr;
  std::vector<JSAMPROW> rows(s.cinfo.output_height);
  for (std::size_t y = 0; y < rows.size(); ++y)
    rows[y] = pic->Row(static_cast<std::int64_t>(y));
  s.rows = rows.data();
  if (!readRows(s, 0, pic->Height)) return nullptr;
  if (s.cinfo.out_color_space == JCS_CMYK) cmykToRgba(*pic, s.cinfo.saw_Adobe_marker);
  return pic;
}

bool DecodeJpegBands(std::span<const std::uint8_t> bytes, BandSink& sink) {
  Session s;
  if (!start(s, bytes)) return false;
  const std::int64_t width = s.cinfo.output_width;
  const std::int64_t height = s.cinfo.output_height;
  if (!sink.Start(width, height)) return false;
  const std::int64_t capacity =
      std::clamp<std::int64_t>(kMaxBandBytes / (width * 4), 1, std::min(kBandRows, height));
  // The band is one picture reused for every band; only its height changes, for the last.
  std::unique_ptr<Picture> band = NewPicture(width, capacity);
  if (!band) return false;
  std::vector<JSAMPROW> rows(static_cast<std::size_t>(capacity));
  for (std::size_t y = 0; y < rows.size(); ++y)
    rows[y] = band->Row(static_cast<std::int64_t>(y));
  s.rows = rows.data();
  for (std::int64_t y = 0; y < height; y += capacity) {
    band->Height = std::min(capacity, height - y);
    if (!readRows(s, y, y + band->Height)) return false;
    if (s.cinfo.out_color_space == JCS_CMYK) cmykToRgba(*band, s.cinfo.saw_Adobe_marker);
    if (!sink.Band(*band, y)) return false;
  }
  return true;
}

}  // namespace viewer::decoders
