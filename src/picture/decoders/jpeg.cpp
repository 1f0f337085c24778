#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <numeric>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
#include <jerror.h>
#include <jpeglib.h>

#include "picture/decoders/codecs.h"
#include "picture/orientation.h"

namespace picture::decoders {
namespace {

// A multi-scan (progressive) stream is read whole into libjpeg's coefficient buffer before any
// row comes out, and each scan walks the blocks of its components there: a few bytes of scan
// can cost a walk over a buffer of hundreds of megabytes. The scans of a stream may do at most
// this many times the work of one walk over every block of the picture (scanWork). libjpeg's
// own progression, which ImageMagick, jpegtran and cjpeg write, does 6 to 8 such walks; scripts
// that split the bands and send them in more steps of precision, as other encoders do, about 9.
constexpr std::int64_t kMaxScanPasses = 16;
// Each scan also costs its own markers and tables, however few blocks it walks.
constexpr int kMaxScans = 300;
// Marker codes, the byte after 0xFF.
constexpr std::uint8_t kSof0 = 0xC0;
constexpr std::uint8_t kRst0 = 0xD0;
constexpr std::uint8_t kRst7 = 0xD7;
constexpr std::uint8_t kSoi = 0xD8;
constexpr std::uint8_t kEoi = 0xD9;
constexpr std::uint8_t kSos = 0xDA;
// The coefficient buffer of a 32-megapixel progressive CMYK picture stays below this.
constexpr long kMaxCodecMemory = 512L * 1024 * 1024;

// The scans of a stream and their work (scanWork) against the limits: kMaxScans scans and a
// budget of work for the picture.
struct ScanTally {
  std::int64_t budget = 0;
  int scans = 0;
  std::int64_t work = 0;

  // Counts scan number `scan`, of `scanWork`; false once the stream is past either limit.
  bool add(int scan, std::int64_t scanWork) {
    scans = scan;
    work += scanWork;
    return scans <= kMaxScans && work <= budget;
  }
};

// libjpeg's source of bytes as they arrive: each piece the source hands on, taken as libjpeg
// asks for more.
struct ArrivingSource {
  jpeg_source_mgr pub{};
  ByteSource* source = nullptr;
};

// One libjpeg decompressor over bytes in memory, or over bytes as they arrive (`arriving`).
// libjpeg reports errors through error_exit,
// which jumps back to `guarded`; warnings are dropped except a premature end of data, which
// counts as an error, and nothing is ever printed. The destructor releases whatever libjpeg
// holds, whichever step failed. Used by one thread at a time.
struct Session {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  jpeg_progress_mgr progress{};
  std::jmp_buf jump{};
  bool created = false;
  // The scans libjpeg has started and their work, against the budget of the picture.
  ScanTally taken;
  // Inputs and outputs of the steps, plain data only.
  std::span<const std::uint8_t> bytes;
  ArrivingSource arriving;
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

// The blocks a scan of `comps` walks: every block of a lone component, or every block of every
// MCU, padding included, when the scan interleaves components.
std::int64_t scanBlocks(const jpeg_decompress_struct& c,
                        std::span<const jpeg_component_info* const> comps) {
  if (comps.size() == 1) {
    return std::int64_t{comps[0]->width_in_blocks} * comps[0]->height_in_blocks;
  }
  std::int64_t blocksInMcu = 0;
  for (const jpeg_component_info* comp : comps)
    blocksInMcu += comp->h_samp_factor * comp->v_samp_factor;
  const std::int64_t mcuWidth = std::int64_t{c.max_h_samp_factor} * DCTSIZE;
  const std::int64_t mcusPerRow = (std::int64_t{c.image_width} + mcuWidth - 1) / mcuWidth;
  return mcusPerRow * c.total_iMCU_rows * blocksInMcu;
}

// The work of one scan, in 64ths of a walk over one block. Visiting a block costs about as much
// as reading its 64 coefficients, whatever the scan does there; a refinement of AC coefficients
// also reads every coefficient of its band in every block, zero or not, which for the full band
// doubles the cost.
std::int64_t scanWork(const jpeg_decompress_struct& c,
                      std::span<const jpeg_component_info* const> comps, int ss, int se, int ah) {
  const int refined = ah != 0 && ss != 0 ? std::max(0, se - ss + 1) : 0;
  return scanBlocks(c, comps) * (DCTSIZE2 + refined);
}

// kMaxScanPasses walks over every block of the picture.
std::int64_t scanBudget(const jpeg_decompress_struct& c) {
  std::array<const jpeg_component_info*, MAX_COMPONENTS> all{};
  const std::size_t n =
      std::min<std::size_t>(static_cast<std::size_t>(c.num_components), all.size());
  for (std::size_t i = 0; i < n; ++i)
    all[i] = &c.comp_info[i];
  return kMaxScanPasses * DCTSIZE2 * scanBlocks(c, std::span(all.data(), n));
}

std::span<const jpeg_component_info* const> scanComponents(const jpeg_decompress_struct& c) {
  return {c.cur_comp_info, static_cast<std::size_t>(c.comps_in_scan)};
}

// The work of the scan whose header (SOS segment after its length) is `header`; none for a
// header libjpeg refuses.
std::int64_t headerWork(const jpeg_decompress_struct& c, std::span<const std::uint8_t> header) {
  if (header.empty()) return 0;
  const std::size_t n = header[0];
  if (n < 1 || n > MAX_COMPS_IN_SCAN || header.size() != 4 + 2 * n) return 0;
  std::array<const jpeg_component_info*, MAX_COMPS_IN_SCAN> comps{};
  for (std::size_t i = 0; i < n; ++i) {
    for (int k = 0; k < c.num_components; ++k) {
      if (c.comp_info[k].component_id == header[1 + 2 * i]) comps[i] = &c.comp_info[k];
    }
    if (!comps[i]) return 0;
  }
  return scanWork(c, std::span(comps.data(), n), header[1 + 2 * n], header[2 + 2 * n],
                  header[3 + 2 * n] >> 4);
}

// Whether the scans of a multi-scan stream stay within the limits, told from its bytes before
// libjpeg touches its coefficient buffer: merely bringing in the pages of that buffer for a
// 32-megapixel picture costs up to half a second, which a refused stream should not. The walk
// starts where libjpeg's header read stopped, after the first scan header, and finds each marker as
// libjpeg's marker reader does: a 0xFF, any 0xFF fill, a code; 0 is a stuffed data byte, codes
// below SOF0 and the restart markers carry no length, and every other segment is stepped over
// by its length, as libjpeg steps over it (or gives up there). So it counts every scan libjpeg
// would read, and on a stream that libjpeg gives up on part way perhaps a few more; the count
// libjpeg keeps while it decodes (monitorScans) still holds.
bool scansWithinLimits(const jpeg_decompress_struct& c, std::span<const std::uint8_t> bytes) {
  ScanTally tally{.budget = scanBudget(c)};
  if (!tally.add(c.input_scan_number, scanWork(c, scanComponents(c), c.Ss, c.Se, c.Ah))) {
    return false;
  }
  std::size_t at = bytes.size() - c.src->bytes_in_buffer;
  for (;;) {
    const void* ff = std::memchr(bytes.data() + at, 0xFF, bytes.size() - at);
    at = ff ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - bytes.data())
            : bytes.size();
    while (at < bytes.size() && bytes[at] == 0xFF)
      ++at;
    if (at >= bytes.size()) return true;
    const std::uint8_t code = bytes[at++];
    if (code < kSof0 || (code >= kRst0 && code <= kRst7)) continue;
    if (code == kSoi || code == kEoi || bytes.size() - at < 2) return true;
    const std::size_t length =
        std::max<std::size_t>(std::size_t{bytes[at]} << 8 | bytes[at + 1], 2);
    // libjpeg runs out of data in a segment that runs past the end.
    if (length > bytes.size() - at) return true;
    if (code == kSos &&
        !tally.add(tally.scans + 1, headerWork(c, bytes.subspan(at + 2, length - 2)))) {
      return false;
    }
    at += length;
  }
}

void monitorScans(j_common_ptr c) {
  if (!c->is_decompressor) return;
  const jpeg_decompress_struct& d = *reinterpret_cast<j_decompress_ptr>(c);
  Session& s = *static_cast<Session*>(c->client_data);
  // Called many times in each scan; each scan counts once, before libjpeg walks it. This is
  // libjpeg's own count of the scans, whatever scansWithinLimits found in the bytes.
  if (d.input_scan_number == s.taken.scans) return;
  if (!s.taken.add(d.input_scan_number, scanWork(d, scanComponents(d), d.Ss, d.Se, d.Ah))) {
    errorExit(c);
  }
}

// What libjpeg gives at the end of bytes in memory, after its warning: an end-of-image marker.
const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

void initArriving(j_decompress_ptr) {}

void termArriving(j_decompress_ptr) {}

// As jpeg_mem_src does at the end of its buffer where the source ends: the warning (which this
// decoder takes as an error) and an end-of-image marker. Called by libjpeg under `guarded`: the
// piece is plain data, so a jump out of here skips nothing.
boolean fillArriving(j_decompress_ptr c) {
  auto& src = *reinterpret_cast<ArrivingSource*>(c->src);
  const std::span<const std::uint8_t> piece = src.source->Next();
  if (piece.empty()) {
    WARNMS(c, JWRN_JPEG_EOF);
    src.pub.next_input_byte = kEndOfImage;
    src.pub.bytes_in_buffer = sizeof kEndOfImage;
    return TRUE;
  }
  src.pub.next_input_byte = piece.data();
  src.pub.bytes_in_buffer = piece.size();
  return TRUE;
}

void skipArriving(j_decompress_ptr c, long count) {
  if (count <= 0) return;
  auto& pub = *c->src;
  auto n = static_cast<std::size_t>(count);
  while (n > pub.bytes_in_buffer) {
    n -= pub.bytes_in_buffer;
    fillArriving(c);
  }
  pub.next_input_byte += n;
  pub.bytes_in_buffer -= n;
}

// The steps run under `guarded`: plain functions over the session's C structures, with no
// object that has a destructor, so the jump out of libjpeg skips nothing.
void createStep(Session& s) {
  jpeg_create_decompress(&s.cinfo);
  s.cinfo.mem->max_memory_to_use = kMaxCodecMemory;
  if (s.arriving.source) {
    jpeg_source_mgr& src = s.arriving.pub;
    src.init_source = initArriving;
    src.fill_input_buffer = fillArriving;
    src.skip_input_data = skipArriving;
    src.resync_to_restart = jpeg_resync_to_restart;
    src.term_source = termArriving;
    s.cinfo.src = &src;
  } else {
    jpeg_mem_src(&s.cinfo, s.bytes.data(), static_cast<unsigned long>(s.bytes.size()));
  }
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

// Opens the bytes in memory, or the arriving bytes when `arriving` is given, and reads the
// header.
bool open(Session& s, std::span<const std::uint8_t> bytes, ByteSource* arriving = nullptr) {
  s.cinfo.err = jpeg_std_error(&s.err);
  s.err.error_exit = errorExit;
  s.err.emit_message = emitMessage;
  s.err.output_message = outputMessage;
  s.cinfo.client_data = &s;
  s.progress.progress_monitor = monitorScans;
  s.bytes = bytes;
  s.arriving.source = arriving;
  // jpeg_destroy_decompress copes with a decompressor whose creation failed half way.
  s.created = true;
  return guarded(s, createStep) && guarded(s, headerStep) && s.headerOk;
}

// Starts the decode of an opened stream at four samples per pixel: RGBA, or CMYK for CMYK and
// YCCK streams, which the sink's profile or else cmykToRgba converts afterwards; at 1/reduction of
// the size, which libjpeg gets from its inverse DCT at a smaller size, for little more than the
// entropy decoding.
bool begin(Session& s, int reduction) {
  s.taken.budget = scanBudget(s.cinfo);
  const bool cmyk = s.cinfo.jpeg_color_space == JCS_CMYK || s.cinfo.jpeg_color_space == JCS_YCCK;
  s.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  s.cinfo.scale_num = 1;
  s.cinfo.scale_denom = static_cast<unsigned>(reduction);
  return guarded(s, startStep) && s.cinfo.output_components == 4;
}

// Opens and starts the decode of bytes in memory. A multi-scan (progressive) stream is read whole
// when it starts, into libjpeg's own coefficient buffer, so the scan limits apply before any row
// comes out.
bool start(Session& s, std::span<const std::uint8_t> bytes, int reduction) {
  if (!open(s, bytes)) return false;
  if (jpeg_has_multiple_scans(&s.cinfo)) {
    s.taken.budget = scanBudget(s.cinfo);
    if (!scansWithinLimits(s.cinfo, bytes)) return false;
  }
  return begin(s, reduction);
}

bool readRows(Session& s, std::int64_t from, std::int64_t to) {
  s.rowsFrom = static_cast<JDIMENSION>(from);
  s.rowsTo = static_cast<JDIMENSION>(to);
  return guarded(s, rowsStep);
}

// CMYK samples to opaque RGB, in place. Adobe's writers store CMYK inverted (0 is full ink), and
// an Adobe marker is how such a stream says so.
void cmykToRgba(std::uint8_t* px, std::size_t n, bool inverted) {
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

// An APP2 segment's ICC chunk: "ICC_PROFILE", a zero byte, the chunk's sequence number (from 1)
// and the number of chunks, then the chunk's bytes.
constexpr std::uint8_t kIccHeader[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
constexpr std::size_t kIccChunkHead = sizeof kIccHeader + 2;
constexpr std::uint8_t kApp2 = 0xE2;

// The ICC profile of the APP2 chunks before the first scan, put together in sequence order; empty
// unless every chunk from 1 to their common count is there exactly once and the whole stays within
// kMaxColourProfileBytes. Walks the markers as jpegOrientation does, so it stops where that does.
std::vector<std::uint8_t> colourProfile(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  const std::uint8_t* b = bytes.data();
  std::array<std::span<const std::uint8_t>, 256> chunks{};
  int count = 0;
  int found = 0;
  std::size_t total = 0;
  for (std::size_t p = 2; n - p >= 4 && b[p] == 0xFF;) {
    const std::uint8_t m = b[p + 1];
    if (m == 0xFF) {  // fill byte: the next 0xFF starts the marker
      p += 1;
      continue;
    }
    if (m == kSos || m == kEoi) break;
    if (m == 0x01 || (m >= kRst0 && m <= kRst7)) {  // markers without a length
      p += 2;
      continue;
    }
    const std::size_t length = std::size_t{b[p + 2]} << 8 | b[p + 3];
    if (length < 2 || length > n - p - 2) break;
    const std::span<const std::uint8_t> data = bytes.subspan(p + 4, length - 2);
    p += 2 + length;
    if (m != kApp2 || data.size() < kIccChunkHead ||
        std::memcmp(data.data(), kIccHeader, sizeof kIccHeader) != 0) {
      continue;
    }
    const int seq = data[12];
    const int of = data[13];
    if (seq == 0 || seq > of || (count != 0 && of != count) || !chunks[seq].empty()) return {};
    count = of;
    chunks[seq] = data.subspan(kIccChunkHead);
    // An empty chunk would read as missing.
    if (chunks[seq].empty()) return {};
    total += chunks[seq].size();
    if (total > kMaxColourProfileBytes) return {};
    ++found;
  }
  if (found == 0 || found != count) return {};
  std::vector<std::uint8_t> profile;
  profile.reserve(total);
  for (int i = 1; i <= count; ++i)
    profile.insert(profile.end(), chunks[i].begin(), chunks[i].end());
  return profile;
}

}  // namespace

Status ProbeJpeg(std::span<const std::uint8_t> bytes, Info& out) {
  Session s;
  if (!open(s, bytes)) return Status::Unsupported;
  out = Info{};
  out.Format = "jpeg";
  out.Width = s.cinfo.image_width;
  out.Height = s.cinfo.image_height;
  // Read from the marker headers only, so known before a pixel is decoded.
  out.Orientation = jpegOrientation(bytes);
  out.ColourProfile = colourProfile(bytes);
  out.Cmyk = s.cinfo.jpeg_color_space == JCS_CMYK || s.cinfo.jpeg_color_space == JCS_YCCK;
  out.BitDepth = s.cinfo.data_precision;
  return Status::Ok;
}

namespace {

// The rows of a started decode, band by band into the sink.
Status decodeRows(Session& s, RowSink& sink) {
  const std::int64_t width = s.cinfo.output_width;
  const std::int64_t height = s.cinfo.output_height;
  BandWriter out(sink);
  if (Status st = out.Start(width, height); st != Status::Ok) return st;
  const bool cmyk = s.cinfo.out_color_space == JCS_CMYK;
  std::vector<JSAMPROW> rows(static_cast<std::size_t>(out.BandRows()));
  s.rows = rows.data();
  while (out.Next() < height) {
    const std::int64_t y = out.Next();
    const std::int64_t count = out.NextCount();
    std::uint8_t* band = out.Open();
    for (std::int64_t i = 0; i < count; ++i)
      rows[static_cast<std::size_t>(i)] = band + i * width * 4;
    const bool whole = readRows(s, y, y + count);
    // Damaged data or the end of the bytes part way: the rows read before it are whole.
    const std::int64_t read = whole ? count : std::int64_t{s.cinfo.output_scanline} - y;
    if (cmyk) {
      const auto n = static_cast<std::size_t>(width * read);
      const bool inverted = s.cinfo.saw_Adobe_marker;
      if (!sink.ConvertCmyk(band, n, inverted)) cmykToRgba(band, n, inverted);
    }
    if (!whole) {
      out.Cut(read);
      return Status::Damaged;
    }
    if (Status st = out.Close(); st != Status::Ok) return st;
  }
  return Status::Ok;
}

// The decode on both cores. A stream of one interleaved scan with restart markers can be entered
// at a restart marker: the coding starts afresh there (no DC prediction carries over), so the
// rows below it decode from the bytes after the marker alone, given the header with the height
// of those rows. One thread decodes the stream from the top down to a seam; another decodes the
// rows below from a second stream entered at the restart marker one MCU row above the seam, and
// drops that MCU row: the chroma upsampling of the rows at the seam reads the chroma rows above
// them, which the second stream thus has as the single stream does. Every pixel comes out as a
// decode on one thread gives it, at every reduction. A picture smaller than this is decoded on
// one thread.
constexpr std::int64_t kMinSplitPixels = 1 << 20;
constexpr std::uint8_t kDht = 0xC4;
constexpr std::uint8_t kJpg = 0xC8;
constexpr std::uint8_t kDac = 0xCC;
constexpr std::uint8_t kSof15 = 0xCF;

// Where a stream can be entered: the restart markers that begin an MCU row and are numbered
// RST7, so that the second stream's first marker is RST0, as a decoder expects.
struct Entries {
  // Rows of an MCU row at full size, and the MCU rows of the picture.
  int mcuHeight = 0;
  std::int64_t mcuRows = 0;
  // The frame header and the first byte of coded data.
  std::size_t frame = 0;
  std::size_t data = 0;
  // Each entry's MCU row (from 1, at most mcuRows - 2) and the first byte after its marker.
  std::vector<std::pair<std::int64_t, std::size_t>> at;
};

// The entries of a started decode whose stream is in memory, or none where the stream is not
// one baseline scan with restart markers, of a picture of at least kMinSplitPixels, or where
// its markers are not all there in order, each interval ended by the next marker and the scan
// by the end of the image: a stream cut short or with markers missing is decoded on one thread.
std::optional<Entries> findEntries(const jpeg_decompress_struct& c,
                                   std::span<const std::uint8_t> bytes) {
  const std::int64_t width = c.image_width;
  const std::int64_t height = c.image_height;
  const std::int64_t interval = c.restart_interval;
  if (c.progressive_mode || c.arith_code || c.data_precision != 8 || interval <= 0 ||
      width * height < kMinSplitPixels || c.comps_in_scan != c.num_components ||
      jpeg_has_multiple_scans(const_cast<jpeg_decompress_struct*>(&c))) {
    return std::nullopt;
  }
  // A lone component is coded block by block, its MCU a block.
  std::int64_t mcuWidth = std::int64_t{c.max_h_samp_factor} * DCTSIZE;
  std::int64_t mcuHeight = std::int64_t{c.max_v_samp_factor} * DCTSIZE;
  if (c.num_components == 1) {
    if (c.comp_info[0].h_samp_factor != 1 || c.comp_info[0].v_samp_factor != 1) {
      return std::nullopt;
    }
    mcuWidth = mcuHeight = DCTSIZE;
  }
  const std::int64_t perRow = (width + mcuWidth - 1) / mcuWidth;
  Entries e;
  e.mcuHeight = static_cast<int>(mcuHeight);
  e.mcuRows = (height + mcuHeight - 1) / mcuHeight;
  // An entry every `step` MCU rows: there an interval begins a row, and a multiple of 8
  // intervals lies above it.
  const std::int64_t step = 8 * interval / std::gcd(8 * interval, perRow);
  if (step > e.mcuRows - 2) return std::nullopt;
  const std::int64_t markersPerStep = step * perRow / interval;
  const std::int64_t markers = (perRow * e.mcuRows + interval - 1) / interval - 1;

  // The frame and the end of the scan header, walked as colourProfile walks them.
  const std::size_t n = bytes.size();
  const std::uint8_t* b = bytes.data();
  for (std::size_t p = 2; e.data == 0;) {
    if (n - p < 4 || b[p] != 0xFF) return std::nullopt;
    const std::uint8_t m = b[p + 1];
    if (m == 0xFF) {
      p += 1;
      continue;
    }
    if (m == kEoi || m == 0x01 || (m >= kRst0 && m <= kRst7)) return std::nullopt;
    const std::size_t length = std::size_t{b[p + 2]} << 8 | b[p + 3];
    if (length < 2 || length > n - p - 2) return std::nullopt;
    if (m >= kSof0 && m <= kSof15 && m != kDht && m != kJpg && m != kDac) {
      if (e.frame != 0 || length < 8) return std::nullopt;
      e.frame = p;
    }
    if (m == kSos) e.data = p + 2 + length;
    p += 2 + length;
  }
  if (e.frame == 0 || (std::int64_t{b[e.frame + 5]} << 8 | b[e.frame + 6]) != height) {
    return std::nullopt;
  }

  // The coded data: stuffed zeros and fill bytes pass, restart markers count, the end of the
  // image ends it; any other marker leaves the stream to one thread.
  std::int64_t seen = 0;
  for (std::size_t p = e.data;;) {
    const void* ff = std::memchr(b + p, 0xFF, n - p);
    if (!ff) return std::nullopt;
    p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - b);
    if (n - p < 2) return std::nullopt;
    const std::uint8_t m = b[p + 1];
    if (m == 0 || m == 0xFF) {
      p += m == 0 ? 2 : 1;
      continue;
    }
    if (m == kEoi) break;
    if (m < kRst0 || m > kRst7 || m - kRst0 != seen % 8) return std::nullopt;
    ++seen;
    p += 2;
    const std::int64_t row = seen / markersPerStep * step;
    if (seen % markersPerStep == 0 && row <= e.mcuRows - 2) e.at.emplace_back(row, p);
  }
  if (seen != markers || e.at.empty()) return std::nullopt;
  return e;
}

// Where a stream is entered for its second half.
struct Split {
  // The MCU row the second stream begins at; the seam is the MCU row below it.
  std::int64_t mcuRow = 0;
  int mcuHeight = 0;
  // The second stream's header: the stream's from its start to the end of its scan header, the
  // frame's height that of the rows from mcuRow down.
  std::vector<std::uint8_t> header;
  // The coded data after the restart marker that begins mcuRow, to the end of the stream.
  std::span<const std::uint8_t> rest;
};

// The split at the entry nearest `share` of the picture's MCU rows.
Split splitAt(const Entries& e, std::span<const std::uint8_t> bytes, double share) {
  const double want = share * static_cast<double>(e.mcuRows);
  const auto best = std::min_element(e.at.begin(), e.at.end(), [&](const auto& x, const auto& y) {
    return std::abs(static_cast<double>(x.first) - want) <
           std::abs(static_cast<double>(y.first) - want);
  });
  Split split;
  split.mcuRow = best->first;
  split.mcuHeight = e.mcuHeight;
  split.header.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(e.data));
  const std::int64_t below =
      (std::int64_t{bytes[e.frame + 5]} << 8 | bytes[e.frame + 6]) - split.mcuRow * e.mcuHeight;
  split.header[e.frame + 5] = static_cast<std::uint8_t>(below >> 8);
  split.header[e.frame + 6] = static_cast<std::uint8_t>(below);
  split.rest = bytes.subspan(best->second);
  return split;
}

// The second stream as libjpeg reads it: the header made for it, then the coded data.
class TwoPieces : public ByteSource {
 public:
  TwoPieces(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second)
      : pieces_{first, second} {}
  std::span<const std::uint8_t> Next() override {
    return next_ < pieces_.size() ? pieces_[next_++] : std::span<const std::uint8_t>{};
  }

 private:
  std::array<std::span<const std::uint8_t>, 2> pieces_;
  std::size_t next_ = 0;
};

// The rows below the seam, decoded on a thread of their own into memory of their own. Written
// by that thread only until it is joined; read by the decoding thread after.
struct SecondHalf {
  const Split* split = nullptr;
  int reduction = 1;
  // The output rows of the second stream before the seam (the MCU row it begins with), and the
  // rows from the seam down.
  std::int64_t skip = 0;
  std::int64_t rows = 0;
  std::int64_t width = 0;
  // Where the rows from the seam down go: the sink's memory for them, if it offers some, else
  // memory of the second half's own.
  std::uint8_t* into = nullptr;
  std::unique_ptr<Picture> own;
  bool ok = false;
};

// Rows the second half reads between looks at its stop token.
constexpr std::int64_t kSecondHalfStep = 64;

void decodeSecondHalf(std::stop_token stop, SecondHalf& half) {
  try {
    TwoPieces stream(half.split->header, half.split->rest);
    Session s;
    if (!open(s, {}, &stream) || !begin(s, half.reduction) ||
        std::int64_t{s.cinfo.output_width} != half.width ||
        std::int64_t{s.cinfo.output_height} != half.skip + half.rows) {
      return;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(half.width) * 4;
    if (!half.into) {
      // As a picture: memory a picture left, already touched, where there is some.
      half.own = Picture::Uninitialised(half.width, half.rows);
      half.into = half.own->Pixels.get();
    }
    // The rows above the seam all go into one row that nothing reads.
    std::vector<std::uint8_t> dropped(rowBytes);
    std::vector<JSAMPROW> rows(static_cast<std::size_t>(half.skip + half.rows), dropped.data());
    for (std::int64_t i = 0; i < half.rows; ++i)
      rows[static_cast<std::size_t>(half.skip + i)] = half.into + i * rowBytes;
    s.rows = rows.data();
    for (std::int64_t y = 0; y < half.skip + half.rows; y += kSecondHalfStep) {
      if (stop.stop_requested()) return;
      s.rows = rows.data() + y;
      if (!readRows(s, y, std::min(y + kSecondHalfStep, half.skip + half.rows))) return;
    }
    half.ok = true;
  } catch (const std::bad_alloc&) {
    half.ok = false;
  }
}

// The share of the rows the decoding thread decodes itself: half when the sink takes the rows
// where they are decoded; less when the sink does work of its own on every band on that thread
// (reducing a 1/2 decode to a view's size costs about a fifth of the decode, turning it about a
// third), so that both threads end about together.
constexpr double kShareIntoSink = 0.5;
constexpr double kShareBusySink = 0.4;

// decodeRows on both cores: the rows above the seam from the started decode `s`, the rows below
// from the second half. Where the second half fails, for whatever reason, `s` goes on below the
// seam itself, so a damaged stream gives what it gives on one thread.
Status decodeSplit(Session& s, const Entries& entries, std::span<const std::uint8_t> bytes,
                   int reduction, RowSink& sink) {
  const std::int64_t width = s.cinfo.output_width;
  const std::int64_t height = s.cinfo.output_height;
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  BandWriter out(sink);
  if (Status st = out.Start(width, height); st != Status::Ok) return st;
  // Asked before the bands above are handed on, as RowSink allows.
  const bool intoSink = sink.Place(height - 1, 1) != nullptr;
  const Split split = splitAt(entries, bytes, intoSink ? kShareIntoSink : kShareBusySink);
  SecondHalf half;
  half.split = &split;
  half.reduction = reduction;
  half.skip = split.mcuHeight / reduction;
  const std::int64_t seam = (split.mcuRow + 1) * half.skip;
  half.rows = height - seam;
  half.width = width;
  half.into = sink.Place(seam, half.rows);
  const bool placed = half.into != nullptr;
  std::jthread worker;
  try {
    worker = std::jthread(decodeSecondHalf, std::ref(half));
  } catch (const std::system_error&) {
    half.ok = false;
  }

  const bool cmyk = s.cinfo.out_color_space == JCS_CMYK;
  const bool inverted = s.cinfo.saw_Adobe_marker;
  auto convert = [&](std::uint8_t* px, std::int64_t rows) {
    if (!cmyk) return;
    const auto n = static_cast<std::size_t>(width * rows);
    if (!sink.ConvertCmyk(px, n, inverted)) cmykToRgba(px, n, inverted);
  };
  std::vector<JSAMPROW> rows(static_cast<std::size_t>(out.BandRows()));
  bool joined = false;
  bool alone = false;
  auto join = [&] {
    if (joined) return;
    if (worker.joinable()) worker.join();
    joined = true;
    alone = !half.ok;
  };
  while (out.Next() < height) {
    const std::int64_t y = out.Next();
    const std::int64_t count = out.NextCount();
    if (y >= seam) join();
    if (y >= seam && !alone && !placed) {
      // The second half's own rows go to the sink as they are.
      std::uint8_t* px = half.into + static_cast<std::size_t>(y - seam) * rowBytes;
      convert(px, count);
      if (Status st = out.Pass(px); st != Status::Ok) return st;
      continue;
    }
    std::uint8_t* band = out.Open();
    for (std::int64_t i = 0; i < count; ++i)
      rows[static_cast<std::size_t>(i)] = band + static_cast<std::size_t>(i) * rowBytes;
    const std::int64_t mine = alone ? count : std::clamp<std::int64_t>(seam - y, 0, count);
    bool whole = true;
    if (mine > 0) {
      s.rows = rows.data();
      whole = readRows(s, y, y + mine);
    }
    if (whole && mine < count) {
      join();
      std::uint8_t* to = band + static_cast<std::size_t>(mine) * rowBytes;
      if (alone) {
        s.rows = rows.data() + mine;
        whole = readRows(s, y + mine, y + count);
      } else if (const std::uint8_t* from =
                     half.into + static_cast<std::size_t>(y + mine - seam) * rowBytes;
                 to != from) {
        std::memcpy(to, from, static_cast<std::size_t>(count - mine) * rowBytes);
      }
    }
    // Damaged data or the end of the bytes part way: the rows read before it are whole.
    const std::int64_t read = whole ? count : std::int64_t{s.cinfo.output_scanline} - y;
    convert(band, read);
    if (!whole) {
      out.Cut(read);
      return Status::Damaged;
    }
    if (Status st = out.Close(); st != Status::Ok) return st;
  }
  return Status::Ok;
}

}  // namespace

Status DecodeJpeg(std::span<const std::uint8_t> bytes, int reduction, RowSink& sink) {
  Session s;
  if (!start(s, bytes, reduction)) return Status::Damaged;
  if (std::optional<Entries> entries = findEntries(s.cinfo, bytes)) {
    return decodeSplit(s, *entries, bytes, reduction, sink);
  }
  return decodeRows(s, sink);
}

bool JpegOnTwoThreads(std::span<const std::uint8_t> bytes) {
  Session s;
  return start(s, bytes, 1) && findEntries(s.cinfo, bytes).has_value();
}

Status DecodeJpegOneThread(std::span<const std::uint8_t> bytes, int reduction, RowSink& sink) {
  Session s;
  if (!start(s, bytes, reduction)) return Status::Damaged;
  return decodeRows(s, sink);
}

// The scan limits of a multi-scan stream are checked on all of its bytes before libjpeg reads a
// scan, so such a stream is left to the decode of the whole bytes.
Status DecodeJpegArriving(ByteSource& bytes, int reduction, RowSink& sink) {
  Session s;
  if (!open(s, {}, &bytes)) return Status::Damaged;
  if (jpeg_has_multiple_scans(&s.cinfo)) return Status::Unsupported;
  if (!begin(s, reduction)) return Status::Damaged;
  return decodeRows(s, sink);
}

}  // namespace picture::decoders
