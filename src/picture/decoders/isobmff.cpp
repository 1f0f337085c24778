#include "picture/decoders/isobmff.h"

#include <algorithm>
#include <cmath>

namespace picture::decoders::isobmff {
namespace {

std::uint32_t be16(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 8 | p[1];
}
std::uint32_t be32(const std::uint8_t* p) {
  return be16(p) << 16 | be16(p + 2);
}
std::uint64_t be64(const std::uint8_t* p) {
  return std::uint64_t{be32(p)} << 32 | be32(p + 4);
}

// Reads big-endian fields one after another; once a read would pass the end, every later read
// gives 0 and Ok() turns false.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  std::uint64_t Read(std::size_t bytes) {
    if (!ok_ || bytes > b_.size() - at_) {
      ok_ = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i)
      v = v << 8 | b_[at_ + i];
    at_ += bytes;
    return v;
  }
  void Skip(std::size_t bytes) {
    if (!ok_ || bytes > b_.size() - at_)
      ok_ = false;
    else
      at_ += bytes;
  }
  bool Ok() const { return ok_; }
  std::span<const std::uint8_t> Rest() const { return ok_ ? b_.subspan(at_) : b_.subspan(0, 0); }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// The children of a full box: after its version and flags.
std::span<const std::uint8_t> fullBody(const Box& b) {
  return b.Body.size() >= 4 ? b.Body.subspan(4) : b.Body.subspan(0, 0);
}

std::int64_t roundHalfUp(double v) {
  return static_cast<std::int64_t>(std::floor(v + 0.5));
}

// The geometry of the picture `g` shows, shown in turn through one transform.
void turnQuarterAnticlockwise(Geometry& g) {
  // The new pixel (X, Y) is the old (W - 1 - Y, X).
  const std::int64_t w = g.Width;
  g = Geometry{g.B, -g.A, g.A * (w - 1) + g.C, g.E, -g.D, g.D * (w - 1) + g.F, g.Height, g.Width};
}

void mirror(Geometry& g, bool leftRight) {
  if (leftRight) {
    g.C += g.A * (g.Width - 1);
    g.A = -g.A;
    g.F += g.D * (g.Width - 1);
    g.D = -g.D;
  } else {
    g.C += g.B * (g.Height - 1);
    g.B = -g.B;
    g.F += g.E * (g.Height - 1);
    g.E = -g.E;
  }
}

// A clean aperture: a centred crop by fractions, rounded to whole pixels and kept within the
// picture. False when it is malformed or leaves nothing.
bool crop(Geometry& g, std::span<const std::uint8_t> clap) {
  Reader r(clap);
  double v[8];
  for (int i = 0; i < 8; ++i) {
    const auto raw = static_cast<std::uint32_t>(r.Read(4));
    // The offsets' numerators are signed.
    v[i] = (i == 4 || i == 6) ? static_cast<double>(static_cast<std::int32_t>(raw)) : raw;
  }
  if (!r.Ok() || v[1] == 0 || v[3] == 0 || v[5] == 0 || v[7] == 0) return false;
  const double width = v[0] / v[1], height = v[2] / v[3];
  const double centreX = v[4] / v[5] + (static_cast<double>(g.Width) - 1) / 2;
  const double centreY = v[6] / v[7] + (static_cast<double>(g.Height) - 1) / 2;
  if (!(width >= 1 && height >= 1 && std::isfinite(centreX) && std::isfinite(centreY)))
    return false;
  const std::int64_t left = std::max<std::int64_t>(0, roundHalfUp(centreX - (width - 1) / 2));
  const std::int64_t right = std::min(g.Width - 1, roundHalfUp(centreX + (width - 1) / 2));
  const std::int64_t top = std::max<std::int64_t>(0, roundHalfUp(centreY - (height - 1) / 2));
  const std::int64_t bottom = std::min(g.Height - 1, roundHalfUp(centreY + (height - 1) / 2));
  if (left > right || top > bottom) return false;
  g.C += g.A * left + g.B * top;
  g.F += g.D * left + g.E * top;
  g.Width = right - left + 1;
  g.Height = bottom - top + 1;
  return true;
}

// The 1-based indices into ipco of the properties associated with `item`, in the order listed.
std::vector<std::uint32_t> associations(const Box& ipma, std::uint32_t item) {
  std::vector<std::uint32_t> out;
  const std::uint8_t version = ipma.Body.empty() ? 0 : ipma.Body[0];
  const bool wide = ipma.Body.size() >= 4 && (ipma.Body[3] & 1);
  Reader r(fullBody(ipma));
  const std::uint64_t entries = r.Read(4);
  for (std::uint64_t e = 0; e < entries && r.Ok(); ++e) {
    const std::uint64_t id = r.Read(version < 1 ? 2 : 4);
    const std::uint64_t count = r.Read(1);
    for (std::uint64_t i = 0; i < count && r.Ok(); ++i) {
      const std::uint64_t index = wide ? (r.Read(2) & 0x7FFF) : (r.Read(1) & 0x7F);
      if (id == item && r.Ok()) out.push_back(static_cast<std::uint32_t>(index));
    }
  }
  return out;
}

// Reads bits from the top of each byte, for the AV1 sequence header; past the end it gives 0.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> b) : b_(b) {}
  std::uint32_t Read(int bits) {
    std::uint32_t v = 0;
    for (int i = 0; i < bits; ++i, ++at_) {
      const std::size_t byte = at_ / 8;
      if (byte >= b_.size()) {
        ok_ = false;
        return 0;
      }
      v = v << 1 | ((b_[byte] >> (7 - at_ % 8)) & 1);
    }
    return v;
  }
  bool Ok() const { return ok_; }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// The frame size an AV1 sequence header allows, which a still AVIF's one frame is coded at.
bool av1SequenceSize(std::span<const std::uint8_t> obu, std::int64_t& width, std::int64_t& height) {
  BitReader r(obu);
  r.Read(3);  // seq_profile
  r.Read(1);  // still_picture
  if (r.Read(1)) {
    r.Read(5);  // seq_level_idx
  } else {
    bool decoderModel = false;
    int delayBits = 0;
    if (r.Read(1)) {  // timing_info_present_flag
      r.Read(32);
      r.Read(32);
      if (r.Read(1)) {  // equal_picture_interval: uvlc
        int zeros = 0;
        while (!r.Read(1) && r.Ok() && zeros < 32)
          ++zeros;
        r.Read(zeros);
      }
      decoderModel = r.Read(1);
      if (decoderModel) {
        delayBits = static_cast<int>(r.Read(5)) + 1;
        r.Read(32);
        r.Read(5);
        r.Read(5);
      }
    }
    const bool initialDelay = r.Read(1);
    const int points = static_cast<int>(r.Read(5)) + 1;
    for (int i = 0; i < points && r.Ok(); ++i) {
      r.Read(12);
      if (r.Read(5) > 7) r.Read(1);
      if (decoderModel && r.Read(1)) {
        r.Read(delayBits);
        r.Read(delayBits);
        r.Read(1);
      }
      if (initialDelay && r.Read(1)) r.Read(4);
    }
  }
  const int widthBits = static_cast<int>(r.Read(4)) + 1;
  const int heightBits = static_cast<int>(r.Read(4)) + 1;
  width = std::int64_t{r.Read(widthBits)} + 1;
  height = std::int64_t{r.Read(heightBits)} + 1;
  return r.Ok();
}

// The sequence header among the OBUs at the start of an AV1 item or sample.
bool av1CodedSize(std::span<const std::uint8_t> data, std::int64_t& width, std::int64_t& height) {
  for (int guard = 0; guard < 8 && data.size() >= 2; ++guard) {
    const int type = (data[0] >> 3) & 15;
    const bool extension = data[0] & 4, sized = data[0] & 2;
    std::size_t at = extension ? 2 : 1;
    std::uint64_t size = data.size() - std::min(at, data.size());
    if (sized) {
      size = 0;
      for (int i = 0; i < 8; ++i, ++at) {
        if (at >= data.size()) return false;
        size |= std::uint64_t{data[at] & 0x7Fu} << (7 * i);
        if (!(data[at] & 0x80)) {
          ++at;
          break;
        }
      }
    }
    if (at > data.size() || size > data.size() - at) return false;
    if (type == 1) return av1SequenceSize(data.subspan(at, size), width, height);
    data = data.subspan(at + size);
  }
  return false;
}

// The first bytes of an item's data as iloc places them: in the file, or in the meta box's idat.
std::span<const std::uint8_t> itemStart(std::span<const std::uint8_t> file,
                                        std::span<const std::uint8_t> inMeta, std::uint64_t item) {
  const std::optional<Box> iloc = Child(inMeta, FourCc("iloc"));
  if (!iloc || iloc->Body.empty()) return {};
  const int version = iloc->Body[0];
  Reader r(fullBody(*iloc));
  const auto sizes = r.Read(2);
  const int offsetSize = static_cast<int>(sizes >> 12), lengthSize = (sizes >> 8) & 15,
            baseSize = (sizes >> 4) & 15, indexSize = version >= 1 ? sizes & 15 : 0;
  const std::uint64_t items = r.Read(version < 2 ? 2 : 4);
  for (std::uint64_t i = 0; i < items && r.Ok(); ++i) {
    const std::uint64_t id = r.Read(version < 2 ? 2 : 4);
    const std::uint64_t method = version >= 1 ? r.Read(2) & 15 : 0;
    r.Read(2);
    const std::uint64_t base = r.Read(static_cast<std::size_t>(baseSize));
    const std::uint64_t extents = r.Read(2);
    for (std::uint64_t e = 0; e < extents && r.Ok(); ++e) {
      r.Read(static_cast<std::size_t>(indexSize));
      const std::uint64_t offset = base + r.Read(static_cast<std::size_t>(offsetSize));
      std::uint64_t length = r.Read(static_cast<std::size_t>(lengthSize));
      if (id != item || e != 0 || !r.Ok()) continue;
      std::span<const std::uint8_t> from = file;
      if (method == 1) {
        const std::optional<Box> idat = Child(inMeta, FourCc("idat"));
        if (!idat) return {};
        from = idat->Body;
      } else if (method != 0) {
        return {};
      }
      if (offset > from.size()) return {};
      if (length == 0 || length > from.size() - offset) length = from.size() - offset;
      return from.subspan(offset, length);
    }
  }
  return {};
}

bool monochromeConfig(const Box& b) {
  // av1C: the mono_chrome bit of its third byte; hvcC: a chroma_format_idc of 0.
  if (b.Type == FourCc("av1C")) return b.Body.size() >= 4 && (b.Body[2] & 0x10);
  if (b.Type == FourCc("hvcC")) return b.Body.size() >= 23 && (b.Body[16] & 3) == 0;
  return false;
}

}  // namespace

std::vector<Box> Children(std::span<const std::uint8_t> bytes) {
  std::vector<Box> out;
  while (bytes.size() >= 8) {
    std::uint64_t size = be32(bytes.data());
    std::size_t header = 8;
    if (size == 1) {
      if (bytes.size() < 16) break;
      size = be64(bytes.data() + 8);
      header = 16;
    } else if (size == 0) {
      size = bytes.size();
    }
    if (size < header || size > bytes.size()) break;
    out.push_back(Box{be32(bytes.data() + 4), bytes.subspan(header, size - header)});
    bytes = bytes.subspan(size);
  }
  return out;
}

std::optional<Box> Child(std::span<const std::uint8_t> bytes, std::uint32_t type) {
  for (const Box& b : Children(bytes))
    if (b.Type == type) return b;
  return std::nullopt;
}

bool AvifBrand(std::span<const std::uint8_t> file) {
  if (file.size() < 12 || be32(file.data() + 4) != FourCc("ftyp")) return false;
  const std::uint32_t major = be32(file.data() + 8);
  return major == FourCc("avif") || major == FourCc("avis");
}

std::optional<Primary> ReadPrimary(std::span<const std::uint8_t> file) {
  const std::optional<Box> meta = Child(file, FourCc("meta"));
  if (!meta) return std::nullopt;
  const std::span<const std::uint8_t> inMeta = fullBody(*meta);
  const std::optional<Box> pitm = Child(inMeta, FourCc("pitm"));
  const std::optional<Box> iprp = Child(inMeta, FourCc("iprp"));
  if (!pitm || !iprp || pitm->Body.empty()) return std::nullopt;
  Reader pr(fullBody(*pitm));
  const std::uint64_t item = pr.Read(pitm->Body[0] == 0 ? 2 : 4);
  if (!pr.Ok()) return std::nullopt;
  const std::optional<Box> ipco = Child(iprp->Body, FourCc("ipco"));
  if (!ipco) return std::nullopt;
  const std::vector<Box> properties = Children(ipco->Body);

  std::vector<Box> listed;
  for (const Box& b : Children(iprp->Body)) {
    if (b.Type != FourCc("ipma")) continue;
    for (std::uint32_t index : associations(b, static_cast<std::uint32_t>(item)))
      if (index >= 1 && index <= properties.size()) listed.push_back(properties[index - 1]);
  }
  Primary out;
  bool sized = false;
  // Whether the size a transform changes comes after the ispe, as it should: libheif 1.15
  // writes its irot and imir first, with the size shown in its ispe.
  bool turnedFirst = false;
  bool av1 = false;
  for (const Box& b : listed) {
    av1 = av1 || b.Type == FourCc("av1C");
    if (!sized && (b.Type == FourCc("clap") ||
                   (b.Type == FourCc("irot") && !b.Body.empty() && (b.Body[0] & 1))))
      turnedFirst = true;
    if (b.Type == FourCc("ispe") && !sized) {
      Reader r(fullBody(b));
      out.Shown.Width = static_cast<std::int64_t>(r.Read(4));
      out.Shown.Height = static_cast<std::int64_t>(r.Read(4));
      sized = r.Ok() && out.Shown.Width > 0 && out.Shown.Height > 0;
      if (!sized) return std::nullopt;
      out.CodedWidth = out.Shown.Width;
      out.CodedHeight = out.Shown.Height;
    }
    out.Monochrome = out.Monochrome || monochromeConfig(b);
  }
  if (!sized) return std::nullopt;
  // An AV1 image's own sequence header tells the size it is coded at, whatever the order of
  // its boxes; else a size listed after a transform may be the size shown, and the boxes do
  // not say which.
  std::int64_t codedWidth = 0, codedHeight = 0;
  if (av1 && av1CodedSize(itemStart(file, inMeta, item), codedWidth, codedHeight)) {
    out.Shown.Width = codedWidth;
    out.Shown.Height = codedHeight;
  } else if (turnedFirst) {
    return std::nullopt;
  }
  out.CodedWidth = out.Shown.Width;
  out.CodedHeight = out.Shown.Height;
  for (const Box& b : listed) {
    if (b.Type == FourCc("irot") && !b.Body.empty()) {
      for (int i = 0; i < (b.Body[0] & 3); ++i)
        turnQuarterAnticlockwise(out.Shown);
    } else if (b.Type == FourCc("imir") && !b.Body.empty()) {
      // Axis 0 exchanges top and bottom, axis 1 left and right (Exif's orientations 4 and 2).
      mirror(out.Shown, (b.Body[0] & 1) == 1);
    } else if (b.Type == FourCc("clap")) {
      if (!crop(out.Shown, b.Body)) return std::nullopt;
    }
  }
  return out;
}

namespace {

// A picture track: what describes its samples, and the samples its table places in the file.
struct track {
  std::uint32_t id = 0;
  // The track whose auxiliary (alpha) track this is, by its auxl reference; 0 for none.
  std::uint32_t auxiliaryOf = 0;
  bool auxiliary = false;
  std::uint32_t coding = 0;
  std::int64_t width = 0, height = 0;
  // The sample entry's boxes: the coding's configuration, colr, and the like.
  std::vector<Box> entryBoxes;
  // In decoding order, up to the first the file does not hold; at most kMaxSequenceSamples.
  std::vector<std::span<const std::uint8_t>> samples;
  // Per sample: whether it is a sync sample (decodes alone), and its duration in ticks.
  std::vector<bool> sync;
  std::vector<std::uint32_t> ticks;
  // Ticks a second (mdhd).
  std::uint32_t timescale = 0;
  int plays = 0;
  // The samples are shown in another order than they are decoded in (ctts).
  bool reordered = false;
};

// A path of boxes down from `bytes`, each the first of its type.
std::optional<Box> path(std::span<const std::uint8_t> bytes,
                        std::initializer_list<std::uint32_t> types) {
  std::optional<Box> at;
  for (std::uint32_t t : types) {
    at = Child(at ? at->Body : bytes, t);
    if (!at) return std::nullopt;
  }
  return at;
}

// The samples the table places, in order: stsz gives their sizes, stco or co64 where their
// chunks begin and stsc how many lie in each chunk, one after another. A count the table
// claims beyond what its entries hold, or beyond `most`, is cut to them; the table ends at the
// first sample that is empty, does not lie within the file, or lies over or before bytes an
// earlier sample took: writers store a track's samples in decoding order, and a table that
// points at the same bytes again and again (a million frames from a few hundred bytes) would
// cost a decode each. So the frames' decodes never cost more than the file's bytes. Each loop
// is bounded by the entries a box holds or by `most`, whatever the counts say.
std::vector<std::span<const std::uint8_t>> readSamples(std::span<const std::uint8_t> file,
                                                       std::span<const std::uint8_t> stbl,
                                                       std::size_t most) {
  std::vector<std::span<const std::uint8_t>> out;
  const std::optional<Box> stsz = Child(stbl, FourCc("stsz"));
  const std::optional<Box> stsc = Child(stbl, FourCc("stsc"));
  std::optional<Box> stco = Child(stbl, FourCc("stco"));
  const bool wide = !stco;
  if (wide) stco = Child(stbl, FourCc("co64"));
  if (!stsz || !stsc || !stco) return out;
  Reader sizes(fullBody(*stsz));
  const std::uint64_t fixed = sizes.Read(4);
  std::uint64_t count = std::min<std::uint64_t>(sizes.Read(4), most);
  const std::span<const std::uint8_t> sizeTable = sizes.Rest();
  if (fixed == 0) count = std::min<std::uint64_t>(count, sizeTable.size() / 4);
  const int offsetBytes = wide ? 8 : 4;
  Reader chunks(fullBody(*stco));
  const std::uint64_t chunkCount =
      std::min<std::uint64_t>(chunks.Read(4), chunks.Rest().size() / offsetBytes);
  const std::span<const std::uint8_t> chunkTable = chunks.Rest();
  Reader runs(fullBody(*stsc));
  const std::uint64_t runCount = std::min<std::uint64_t>(runs.Read(4), runs.Rest().size() / 12);
  const std::span<const std::uint8_t> runTable = runs.Rest();
  if (!sizes.Ok() || !chunks.Ok() || !runs.Ok()) return out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1024)));
  // Runs of chunks with the same number of samples, from their first chunk (from 1) to the
  // next run's first; runs out of order leave the chunks they pass over without samples.
  std::uint64_t chunk = 1;
  std::uint64_t taken = 0;  // the end of the last sample
  for (std::uint64_t run = 0; run < runCount && out.size() < count; ++run) {
    const std::uint8_t* entry = runTable.data() + run * 12;
    const std::uint64_t first = be32(entry), perChunk = be32(entry + 4);
    const std::uint64_t next = run + 1 < runCount ? be32(entry + 12) : chunkCount + 1;
    chunk = std::max(chunk, first);
    for (; chunk < std::min(next, chunkCount + 1) && out.size() < count; ++chunk) {
      const std::uint8_t* at = chunkTable.data() + (chunk - 1) * offsetBytes;
      std::uint64_t offset = wide ? be64(at) : be32(at);
      for (std::uint64_t i = 0; i < perChunk && out.size() < count; ++i) {
        const std::uint64_t size = fixed ? fixed : be32(sizeTable.data() + out.size() * 4);
        if (size == 0 || offset < taken || offset > file.size() || size > file.size() - offset)
          return out;
        taken = offset + size;
        out.push_back(
            file.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size)));
        offset += size;
      }
    }
  }
  return out;
}

// How many passes the track asks for by its edit list, as browsers read an AVIS: with no edit
// list, for ever; an edit that does not repeat, once; one that repeats, as many times as it fits
// in the track's duration, for ever where that is unknown.
int editPlays(const Box& trak, const Box& tkhd) {
  const std::optional<Box> elst = path(trak.Body, {FourCc("edts"), FourCc("elst")});
  if (!elst || elst->Body.size() < 4) return 0;
  const bool repeats = elst->Body[3] & 1;
  if (!repeats) return 1;
  Reader er(fullBody(*elst));
  const bool wideEdit = elst->Body[0] == 1;
  if (er.Read(4) == 0) return 0;
  const std::uint64_t segment = er.Read(wideEdit ? 8 : 4);
  const bool wideTrack = !tkhd.Body.empty() && tkhd.Body[0] == 1;
  Reader tr(fullBody(tkhd));
  tr.Skip(wideTrack ? 24 : 16);
  const std::uint64_t duration = tr.Read(wideTrack ? 8 : 4);
  const std::uint64_t unknown = wideTrack ? ~std::uint64_t{0} : 0xFFFFFFFFu;
  if (!er.Ok() || !tr.Ok() || segment == 0 || duration == 0 || duration == unknown) return 0;
  return static_cast<int>(std::min<std::uint64_t>((duration - 1) / segment + 1, 1 << 30));
}

bool readTrack(std::span<const std::uint8_t> file, const Box& trak, track& out) {
  const std::optional<Box> tkhd = Child(trak.Body, FourCc("tkhd"));
  if (!tkhd || tkhd->Body.empty()) return false;
  Reader th(fullBody(*tkhd));
  th.Skip(tkhd->Body[0] == 1 ? 16 : 8);
  out.id = static_cast<std::uint32_t>(th.Read(4));
  if (const std::optional<Box> auxl = path(trak.Body, {FourCc("tref"), FourCc("auxl")})) {
    Reader r(auxl->Body);
    out.auxiliaryOf = static_cast<std::uint32_t>(r.Read(4));
  }
  const std::optional<Box> hdlr = path(trak.Body, {FourCc("mdia"), FourCc("hdlr")});
  if (!hdlr) return false;
  Reader hr(fullBody(*hdlr));
  hr.Skip(4);
  const std::uint64_t handler = hr.Read(4);
  out.auxiliary = handler == FourCc("auxv");
  if (handler != FourCc("pict") && handler != FourCc("vide") && !out.auxiliary) return false;
  const std::optional<Box> stbl = path(trak.Body, {FourCc("mdia"), FourCc("minf"), FourCc("stbl")});
  if (!stbl) return false;
  const std::optional<Box> stsd = Child(stbl->Body, FourCc("stsd"));
  if (!stsd) return false;
  Reader sr(fullBody(*stsd));
  if (sr.Read(4) == 0 || !sr.Ok()) return false;
  const std::vector<Box> entries = Children(sr.Rest());
  if (entries.empty()) return false;
  const Box& entry = entries.front();
  out.coding = entry.Type;
  if (out.coding != FourCc("av01") && out.coding != FourCc("hvc1") && out.coding != FourCc("hev1"))
    return false;
  // A visual sample entry: 24 bytes, its width and height, then 50 more before its boxes.
  Reader er(entry.Body);
  er.Skip(24);
  out.width = static_cast<std::int64_t>(er.Read(2));
  out.height = static_cast<std::int64_t>(er.Read(2));
  er.Skip(50);
  if (!er.Ok() || out.width == 0 || out.height == 0) return false;
  out.entryBoxes = Children(er.Rest());

  out.samples = readSamples(file, stbl->Body, kMaxSequenceSamples);
  const std::size_t count = out.samples.size();
  if (count == 0) return false;
  // With no stss every sample is a sync sample. The first is taken as one whatever the table
  // says: nothing before it could be decoded either.
  const std::optional<Box> stss = Child(stbl->Body, FourCc("stss"));
  out.sync.assign(count, !stss);
  out.sync[0] = true;
  if (stss) {
    Reader r(fullBody(*stss));
    const std::uint64_t n = std::min<std::uint64_t>(r.Read(4), r.Rest().size() / 4);
    for (std::uint64_t i = 0; i < n && r.Ok(); ++i) {
      const std::uint64_t number = r.Read(4);
      if (number >= 1 && number <= count) out.sync[static_cast<std::size_t>(number - 1)] = true;
    }
  }
  // Runs of samples of one duration; samples the table leaves out last no time.
  out.ticks.assign(count, 0);
  if (const std::optional<Box> stts = Child(stbl->Body, FourCc("stts"))) {
    Reader r(fullBody(*stts));
    const std::uint64_t n = std::min<std::uint64_t>(r.Read(4), r.Rest().size() / 8);
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < n && at < count && r.Ok(); ++i) {
      const std::uint64_t run = r.Read(4);
      const auto delta = static_cast<std::uint32_t>(r.Read(4));
      for (std::uint64_t k = 0; k < run && at < count; ++k)
        out.ticks[at++] = delta;
    }
  }
  if (const std::optional<Box> mdhd = path(trak.Body, {FourCc("mdia"), FourCc("mdhd")});
      mdhd && !mdhd->Body.empty()) {
    Reader r(fullBody(*mdhd));
    r.Skip(mdhd->Body[0] == 1 ? 16 : 8);
    out.timescale = static_cast<std::uint32_t>(r.Read(4));
  }
  out.plays = editPlays(trak, *tkhd);
  out.reordered = Child(stbl->Body, FourCc("ctts")).has_value();
  return true;
}

// Writes boxes: a box opened is closed by Close, which sets its size.
class Writer {
 public:
  // Big-endian in `bytes` bytes; those above the value's eight are zero.
  void Put(std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
      out_.push_back(i >= 8 ? 0 : static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void Put(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Open(std::uint32_t type) {
    open_.push_back(out_.size());
    Put(0, 4);
    Put(type, 4);
  }
  void OpenFull(std::uint32_t type, int version) {
    Open(type);
    Put(static_cast<std::uint64_t>(version) << 24, 4);
  }
  void Close() {
    const std::size_t at = open_.back();
    open_.pop_back();
    const std::uint64_t size = out_.size() - at;
    for (int i = 0; i < 4; ++i)
      out_[at + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
  }
  // A whole box as it was read.
  void Copy(const Box& b) {
    Open(b.Type);
    Put(b.Body);
    Close();
  }
  std::size_t Size() const { return out_.size(); }
  void Patch(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      out_[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  }
  std::vector<std::uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
  std::vector<std::size_t> open_;
};

constexpr char kAlphaUrn[] = "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha";

}  // namespace

std::optional<Sequence> ReadSequence(std::span<const std::uint8_t> file) {
  const std::optional<Box> moov = Child(file, FourCc("moov"));
  if (!moov) return std::nullopt;
  std::vector<track> tracks;
  for (const Box& b : Children(moov->Body)) {
    track t;
    if (b.Type == FourCc("trak") && readTrack(file, b, t)) tracks.push_back(std::move(t));
  }
  const track* colour = nullptr;
  for (const track& t : tracks)
    if (!t.auxiliary && !colour) colour = &t;
  if (!colour) return std::nullopt;
  Sequence out;
  out.Av1 = colour->coding == FourCc("av01");
  const std::uint32_t configType = out.Av1 ? FourCc("av1C") : FourCc("hvcC");
  auto config = [&](const track& t) -> std::optional<Box> {
    for (const Box& b : t.entryBoxes)
      if (b.Type == configType) return b;
    return std::nullopt;
  };
  const std::optional<Box> colourConfig = config(*colour);
  if (!colourConfig) return std::nullopt;
  out.ColourConfig = *colourConfig;
  for (const Box& b : colour->entryBoxes)
    if (b.Type == FourCc("colr")) out.Colours.push_back(b);
  const std::size_t count = colour->samples.size();
  // The alpha track goes with the picture track where it has a sample for each of its samples,
  // a sync sample wherever the picture's is.
  const track* alpha = nullptr;
  for (const track& t : tracks) {
    if (alpha || !t.auxiliary || t.auxiliaryOf != colour->id || t.coding != colour->coding ||
        !config(t) || t.samples.size() < count)
      continue;
    bool synced = true;
    for (std::size_t i = 0; i < count && synced; ++i)
      synced = !colour->sync[i] || t.sync[i];
    if (synced) alpha = &t;
  }
  if (alpha) out.AlphaConfig = config(*alpha);
  out.Width = colour->width;
  out.Height = colour->height;
  out.Plays = colour->plays;
  out.Samples = count;
  out.ColourSamples = colour->samples;
  if (alpha) out.AlphaSamples = alpha->samples;
  // An HEVC sample decodes with the samples from the sync sample before it (libde265, through
  // libheif, gives the last picture of an item's data). An AV1 one does not: libheif gives the
  // first picture of an item's data to dav1d, and one that refers to others alone fails. Nor
  // does a sample of a track shown in another order than it is decoded in, where the last
  // picture decoded is not the last shown.
  const bool chained = !out.Av1 && !colour->reordered && !(alpha && alpha->reordered);
  // Each frame shows until the next; a sample that cannot be decoded leaves the frame before
  // on screen for its time.
  std::uint64_t ticks = 0;
  std::size_t sync = 0;
  auto close = [&] {
    if (out.Frames.empty()) return;
    const double ms = colour->timescale == 0 ? 0.0 : 1000.0 * ticks / colour->timescale;
    out.Frames.back().DurationMs = static_cast<std::int64_t>(std::min(ms + 0.5, double{1 << 30}));
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (colour->sync[i]) sync = i;
    if (colour->sync[i] || (chained && i - sync < kMaxChainedSamples)) {
      close();
      ticks = 0;
      out.Frames.push_back(SequenceFrame{sync, i - sync + 1, 0});
    }
    ticks += colour->ticks[i];
  }
  close();
  return out;
}

std::vector<std::uint8_t> FirstFrameAsStill(std::span<const std::uint8_t> file) {
  const std::optional<Sequence> sequence = ReadSequence(file);
  return sequence ? FrameAsStill(*sequence, 0) : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> FrameAsStill(const Sequence& sequence, std::size_t at) {
  if (at >= sequence.Frames.size()) return {};
  const SequenceFrame& frame = sequence.Frames[at];
  const bool av1 = sequence.Av1;
  struct item {
    const Box* config;
    // The samples decoded for the frame, one after another.
    std::span<const std::span<const std::uint8_t>> samples;
    std::uint64_t size = 0;
  };
  auto run = [&](const std::vector<std::span<const std::uint8_t>>& samples) {
    if (frame.First > samples.size() || frame.Count > samples.size() - frame.First) return item{};
    item it{nullptr, std::span(samples).subspan(frame.First, frame.Count)};
    for (std::span<const std::uint8_t> s : it.samples)
      it.size += s.size();
    return it;
  };
  std::vector<item> items{run(sequence.ColourSamples)};
  items[0].config = &sequence.ColourConfig;
  if (sequence.AlphaConfig) {
    items.push_back(run(sequence.AlphaSamples));
    items.back().config = &*sequence.AlphaConfig;
  }
  // Written with 32-bit offsets and lengths.
  constexpr std::uint64_t kMostData = std::uint64_t{1} << 31;
  std::uint64_t data = 0;
  for (const item& it : items) {
    if (it.samples.empty()) return {};
    data += it.size;
  }
  if (data > kMostData) return {};
  const bool alpha = items.size() > 1;

  Writer w;
  w.Open(FourCc("ftyp"));
  w.Put(FourCc("mif1"), 4);
  w.Put(0, 4);
  w.Put(FourCc("mif1"), 4);
  w.Put(av1 ? FourCc("avif") : FourCc("heic"), 4);
  w.Close();
  w.OpenFull(FourCc("meta"), 0);
  w.OpenFull(FourCc("hdlr"), 0);
  w.Put(0, 4);
  w.Put(FourCc("pict"), 4);
  w.Put(0, 12);
  w.Put(0, 1);
  w.Close();
  w.OpenFull(FourCc("pitm"), 0);
  w.Put(1, 2);
  w.Close();
  // Offsets of 4 bytes, lengths of 4, no base offset; patched once the data's place is known.
  w.OpenFull(FourCc("iloc"), 0);
  w.Put(0x4400, 2);
  w.Put(items.size(), 2);
  std::vector<std::size_t> offsetAt;
  for (std::size_t i = 0; i < items.size(); ++i) {
    w.Put(i + 1, 2);
    w.Put(0, 2);
    w.Put(1, 2);
    offsetAt.push_back(w.Size());
    w.Put(0, 4);
    w.Put(items[i].size, 4);
  }
  w.Close();
  w.OpenFull(FourCc("iinf"), 0);
  w.Put(items.size(), 2);
  for (std::size_t i = 0; i < items.size(); ++i) {
    w.OpenFull(FourCc("infe"), 2);
    w.Put(i + 1, 2);
    w.Put(0, 2);
    w.Put(av1 ? FourCc("av01") : FourCc("hvc1"), 4);
    w.Put(0, 1);
    w.Close();
  }
  w.Close();
  if (alpha) {
    w.OpenFull(FourCc("iref"), 0);
    w.Open(FourCc("auxl"));
    w.Put(2, 2);
    w.Put(1, 2);
    w.Put(1, 2);
    w.Close();
    w.Close();
  }
  w.Open(FourCc("iprp"));
  w.Open(FourCc("ipco"));
  // Per item: its configuration, its size, then its colours or its alpha type.
  std::vector<std::vector<std::uint8_t>> listed(items.size());
  int index = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    w.Copy(*items[i].config);
    listed[i].push_back(static_cast<std::uint8_t>(0x80 | ++index));
    w.OpenFull(FourCc("ispe"), 0);
    w.Put(static_cast<std::uint64_t>(sequence.Width), 4);
    w.Put(static_cast<std::uint64_t>(sequence.Height), 4);
    w.Close();
    listed[i].push_back(static_cast<std::uint8_t>(++index));
    if (i == 0) {
      for (const Box& b : sequence.Colours) {
        if (index >= 126) continue;
        w.Copy(b);
        listed[i].push_back(static_cast<std::uint8_t>(++index));
      }
    } else {
      w.OpenFull(FourCc("auxC"), 0);
      w.Put(std::span(reinterpret_cast<const std::uint8_t*>(kAlphaUrn), sizeof kAlphaUrn));
      w.Close();
      listed[i].push_back(static_cast<std::uint8_t>(0x80 | ++index));
    }
  }
  w.Close();
  w.OpenFull(FourCc("ipma"), 0);
  w.Put(items.size(), 4);
  for (std::size_t i = 0; i < items.size(); ++i) {
    w.Put(i + 1, 2);
    w.Put(listed[i].size(), 1);
    w.Put(listed[i]);
  }
  w.Close();
  w.Close();
  w.Close();
  w.Open(FourCc("mdat"));
  for (std::size_t i = 0; i < items.size(); ++i) {
    w.Patch(offsetAt[i], static_cast<std::uint32_t>(w.Size()));
    for (std::span<const std::uint8_t> s : items[i].samples)
      w.Put(s);
  }
  w.Close();
  return w.Take();
}

MetadataItems ReadMetadataItems(std::span<const std::uint8_t> file) {
  MetadataItems out;
  const std::optional<Box> meta = Child(file, FourCc("meta"));
  if (!meta) return out;
  const std::span<const std::uint8_t> inMeta = fullBody(*meta);
  const std::optional<Box> iinf = Child(inMeta, FourCc("iinf"));
  if (!iinf || iinf->Body.empty()) return out;
  // The entry count's size goes by iinf's version; the entries follow it as boxes.
  const std::size_t countBytes = iinf->Body[0] == 0 ? 2 : 4;
  const std::span<const std::uint8_t> entries = fullBody(*iinf);
  if (entries.size() < countBytes) return out;
  for (const Box& infe : Children(entries.subspan(countBytes))) {
    // Only versions 2 and 3 name an item's type.
    if (infe.Type != FourCc("infe") || infe.Body.empty() || infe.Body[0] < 2) continue;
    Reader r(fullBody(infe));
    const std::uint64_t id = r.Read(infe.Body[0] == 2 ? 2 : 4);
    r.Read(2);  // protection index
    const std::uint64_t type = r.Read(4);
    if (!r.Ok()) continue;
    std::span<const std::uint8_t>* to = nullptr;
    if (type == FourCc("Exif") && out.Exif.empty()) {
      to = &out.Exif;
    } else if (type == FourCc("mime") && out.Xmp.empty()) {
      // The item's name, then its content type, each ended by a zero byte.
      const std::span<const std::uint8_t> rest = r.Rest();
      const auto nameEnd = std::find(rest.begin(), rest.end(), 0);
      if (nameEnd == rest.end()) continue;
      constexpr char kXmp[] = "application/rdf+xml";
      const std::span<const std::uint8_t> contentType(nameEnd + 1, rest.end());
      if (contentType.size() > sizeof kXmp - 1 &&
          std::equal(kXmp, kXmp + sizeof kXmp - 1, contentType.begin()) &&
          contentType[sizeof kXmp - 1] == 0)
        to = &out.Xmp;
    }
    if (to) *to = itemStart(file, inMeta, id);
  }
  return out;
}

}  // namespace picture::decoders::isobmff
