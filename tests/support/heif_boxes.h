#pragma once

// Boxes added to HEIF and AVIF files after libheif wrote them: the transforms its encoder
// cannot write as other writers do (a clean aperture; a rotation and mirroring listed after the
// image's coded size, which libheif 1.15 writes before it), and picture tracks holding still
// files' images and alpha as their samples (image sequences, timed and looped as a test asks),
// which its encoder cannot write at all.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "picture/decoders/isobmff.h"
#include "support/picture_bytes.h"

namespace testsupport::heifboxes {

namespace iso = picture::decoders::isobmff;

inline void put(Bytes& b, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i)
    b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline Bytes box(const char* type, const Bytes& body) {
  Bytes b(body.size() + 8);
  const std::uint64_t size = b.size();
  for (int i = 0; i < 4; ++i)
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
  std::memcpy(b.data() + 4, type, 4);
  if (!body.empty()) std::memcpy(b.data() + 8, body.data(), body.size());
  return b;
}

inline Bytes fullBox(const char* type, int version, std::uint32_t flags, const Bytes& body) {
  Bytes b;
  put(b, static_cast<std::uint32_t>(version) << 24 | flags, 4);
  b.insert(b.end(), body.begin(), body.end());
  return box(type, b);
}

inline Bytes whole(const iso::Box& b) {
  Bytes body(b.Body.begin(), b.Body.end());
  char type[5];
  for (int i = 0; i < 4; ++i)
    type[i] = static_cast<char>(b.Type >> (8 * (3 - i)));
  type[4] = 0;
  return box(type, body);
}

inline Bytes irot(int quarters) {
  return box("irot", Bytes(1, static_cast<std::uint8_t>(quarters)));
}
inline Bytes imir(int axis) {
  return box("imir", Bytes(1, static_cast<std::uint8_t>(axis)));
}
// A crop of w × h whose centre lies (dx, dy) from the picture's centre, in halves of a pixel.
inline Bytes clap(int w, int h, int dx2, int dy2) {
  Bytes b;
  for (std::uint32_t v :
       {std::uint32_t(w), 1u, std::uint32_t(h), 1u, std::uint32_t(dx2), 2u, std::uint32_t(dy2), 2u})
    put(b, v, 4);
  return box("clap", b);
}

inline std::uint64_t read(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v = v << 8 | p[i];
  return v;
}

// Moves every item's data, as iloc places it, by `delta` bytes.
inline void shiftLocations(Bytes& iloc, std::int64_t delta) {
  std::uint8_t* p = iloc.data() + 8;
  const int version = p[0];
  p += 4;
  const int offsetSize = p[0] >> 4, lengthSize = p[0] & 15, baseSize = p[1] >> 4,
            indexSize = version >= 1 ? p[1] & 15 : 0;
  p += 2;
  const int idBytes = version < 2 ? 2 : 4;
  const std::uint64_t items = read(p, idBytes);
  p += idBytes;
  auto shift = [&](std::uint8_t* at, int size) {
    if (size == 0) return;
    const std::uint64_t v = read(at, size) + static_cast<std::uint64_t>(delta);
    for (int i = 0; i < size; ++i)
      at[i] = static_cast<std::uint8_t>(v >> (8 * (size - 1 - i)));
  };
  for (std::uint64_t i = 0; i < items; ++i) {
    p += idBytes;
    if (version >= 1) p += 2;  // construction method
    p += 2;                    // data reference index
    const bool base = baseSize > 0 && read(p, baseSize) != 0;
    shift(p, base ? baseSize : 0);
    p += baseSize;
    const std::uint64_t extents = read(p, 2);
    p += 2;
    for (std::uint64_t e = 0; e < extents; ++e) {
      p += indexSize;
      if (!base) shift(p, offsetSize);
      p += offsetSize + lengthSize;
    }
  }
}

// The file with `properties` added to its ipco and listed for its primary item after those it
// has, or before them when `first`. The item data behind the meta box moves with it.
inline Bytes withProperties(const Bytes& file, const std::vector<Bytes>& properties,
                            bool first = false) {
  Bytes out;
  for (const iso::Box& top : iso::Children(file)) {
    if (top.Type != iso::FourCc("meta")) {
      const Bytes b = whole(top);
      out.insert(out.end(), b.begin(), b.end());
      continue;
    }
    Bytes meta(top.Body.begin(), top.Body.begin() + 4);
    std::uint64_t primary = 1;
    if (const auto pitm = iso::Child(top.Body.subspan(4), iso::FourCc("pitm")))
      primary = read(pitm->Body.data() + 4, 2);
    std::size_t ilocAt = 0;
    Bytes iloc;
    for (const iso::Box& m : iso::Children(top.Body.subspan(4))) {
      if (m.Type != iso::FourCc("iprp")) {
        if (m.Type == iso::FourCc("iloc")) {
          ilocAt = meta.size();
          iloc = whole(m);
        }
        const Bytes b = whole(m);
        meta.insert(meta.end(), b.begin(), b.end());
        continue;
      }
      Bytes iprp;
      std::uint32_t count = 0;
      for (const iso::Box& p : iso::Children(m.Body)) {
        if (p.Type == iso::FourCc("ipco")) {
          Bytes ipco(p.Body.begin(), p.Body.end());
          count = static_cast<std::uint32_t>(iso::Children(p.Body).size());
          for (const Bytes& added : properties)
            ipco.insert(ipco.end(), added.begin(), added.end());
          const Bytes b = box("ipco", ipco);
          iprp.insert(iprp.end(), b.begin(), b.end());
        } else if (p.Type == iso::FourCc("ipma")) {
          // Version 0 with 1-byte associations, as libheif writes it: an entry of each item.
          Bytes ipma(p.Body.begin(), p.Body.begin() + 8);
          std::size_t at = 8;
          while (at + 3 <= p.Body.size()) {
            const std::uint64_t id = read(&p.Body[at], 2);
            const std::size_t n = p.Body[at + 2];
            Bytes listed(p.Body.begin() + static_cast<std::ptrdiff_t>(at + 3),
                         p.Body.begin() + static_cast<std::ptrdiff_t>(at + 3 + n));
            if (id == primary) {
              Bytes added;
              for (std::size_t i = 0; i < properties.size(); ++i)
                added.push_back(static_cast<std::uint8_t>(count + 1 + i));
              listed.insert(first ? listed.begin() : listed.end(), added.begin(), added.end());
            }
            put(ipma, id, 2);
            ipma.push_back(static_cast<std::uint8_t>(listed.size()));
            ipma.insert(ipma.end(), listed.begin(), listed.end());
            at += 3 + n;
          }
          const Bytes b = box("ipma", ipma);
          iprp.insert(iprp.end(), b.begin(), b.end());
        }
      }
      const Bytes b = box("iprp", iprp);
      meta.insert(meta.end(), b.begin(), b.end());
    }
    const Bytes metaBox = box("meta", meta);
    const std::int64_t delta =
        static_cast<std::int64_t>(metaBox.size()) - static_cast<std::int64_t>(top.Body.size() + 8);
    shiftLocations(iloc, delta);
    Bytes fixed = metaBox;
    std::memcpy(fixed.data() + 8 + ilocAt, iloc.data(), iloc.size());
    out.insert(out.end(), fixed.begin(), fixed.end());
  }
  return out;
}

// The data of an item as iloc places it in the file (one extent, as libheif writes it).
inline Bytes itemData(const Bytes& file, std::uint64_t item) {
  const auto meta = iso::Child(file, iso::FourCc("meta"));
  if (!meta) return {};
  const auto iloc = iso::Child(meta->Body.subspan(4), iso::FourCc("iloc"));
  if (!iloc) return {};
  const std::uint8_t* p = iloc->Body.data();
  const int version = p[0];
  p += 4;
  const int offsetSize = p[0] >> 4, lengthSize = p[0] & 15, baseSize = p[1] >> 4,
            indexSize = version >= 1 ? p[1] & 15 : 0;
  p += 2;
  const std::uint64_t items = read(p, 2);
  p += 2;
  for (std::uint64_t i = 0; i < items; ++i) {
    const std::uint64_t id = read(p, 2);
    p += version >= 1 ? 6 : 4;
    const std::uint64_t base = read(p, baseSize);
    p += baseSize;
    const std::uint64_t extents = read(p, 2);
    p += 2;
    for (std::uint64_t e = 0; e < extents; ++e) {
      p += indexSize;
      const std::uint64_t offset = base + read(p, offsetSize),
                          length = read(p + offsetSize, lengthSize);
      p += offsetSize + lengthSize;
      if (id == item)
        return Bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
                     file.begin() + static_cast<std::ptrdiff_t>(offset + length));
    }
  }
  return {};
}

// The property boxes listed for an item, whole, in order (version 0 ipma, as libheif writes it).
inline std::vector<Bytes> itemProperties(const Bytes& file, std::uint64_t item) {
  std::vector<Bytes> out;
  const auto meta = iso::Child(file, iso::FourCc("meta"));
  const auto iprp = meta ? iso::Child(meta->Body.subspan(4), iso::FourCc("iprp")) : std::nullopt;
  if (!iprp) return out;
  const auto ipco = iso::Child(iprp->Body, iso::FourCc("ipco"));
  const auto ipma = iso::Child(iprp->Body, iso::FourCc("ipma"));
  if (!ipco || !ipma) return out;
  const std::vector<iso::Box> properties = iso::Children(ipco->Body);
  std::size_t at = 8;
  while (at + 3 <= ipma->Body.size()) {
    const std::uint64_t id = read(&ipma->Body[at], 2);
    const std::size_t n = ipma->Body[at + 2];
    for (std::size_t i = 0; i < n && id == item; ++i) {
      const std::size_t index = ipma->Body[at + 3 + i] & 0x7F;
      if (index >= 1 && index <= properties.size()) out.push_back(whole(properties[index - 1]));
    }
    at += 3 + n;
  }
  return out;
}

inline std::string typeOf(const Bytes& box) {
  return std::string(box.begin() + 4, box.begin() + 8);
}

// How a sequence's samples are timed, placed and played: what its sample table and edit list
// say.
struct Timing {
  // Per sample, in ticks of 1 / Timescale s; a sample past the list lasts 1 tick.
  std::vector<std::uint32_t> Ticks = {};
  std::uint32_t Timescale = 1;
  // The sync samples an stss lists (numbered from 1); none: no stss, every sample is one.
  std::vector<std::uint32_t> Sync = {};
  // Every sample in one chunk (one stsc run, one chunk offset), else a chunk each.
  bool OneChunk = false;
  // An edit list: none (0), one edit of Segment ticks of the movie's that plays once (1) or
  // repeats (2) within the track's Duration (0xFFFFFFFF: unknown).
  int Edit = 0;
  std::uint32_t Segment = 0;
  std::uint32_t Duration = 0;
  // Samples shown in another order than decoded: a ctts box (of no offsets).
  bool Reordered = false;
  // Coded pictures that are the picture track's samples in place of the stills' items, which
  // then only describe them (configuration and colours); no alpha track goes with them.
  std::vector<Bytes> Samples = {};
};

// A track of the items' data, one sample each, described by the first still's configuration
// and colours; its samples lie from `offset` on, one after another.
inline Bytes track(std::uint32_t id, const std::vector<Bytes>& stills, std::uint64_t item,
                   bool alpha, std::uint64_t offset, std::uint64_t colrItem,
                   const Timing& timing = {}) {
  const Bytes& still = stills.front();
  std::vector<Bytes> properties = itemProperties(still, item);
  for (const Bytes& b : itemProperties(still, colrItem))
    if (typeOf(b) == "colr") properties.push_back(b);
  std::uint32_t w = 0, h = 0;
  Bytes config, colr;
  for (const Bytes& b : properties) {
    if (typeOf(b) == "ispe") {
      w = static_cast<std::uint32_t>(read(&b[12], 4));
      h = static_cast<std::uint32_t>(read(&b[16], 4));
    }
    if (typeOf(b) == "av1C" || typeOf(b) == "hvcC") config = b;
    // Every colr box: a profile's and the code points' both.
    if (typeOf(b) == "colr") colr.insert(colr.end(), b.begin(), b.end());
  }
  const bool av1 = typeOf(config) == "av1C";
  Bytes tkhd(80);
  tkhd[11] = static_cast<std::uint8_t>(id);
  for (int i = 0; i < 4; ++i)
    tkhd[19 - i] = static_cast<std::uint8_t>(timing.Duration >> (8 * i));
  tkhd[72] = static_cast<std::uint8_t>(w >> 8), tkhd[73] = static_cast<std::uint8_t>(w);
  tkhd[76] = static_cast<std::uint8_t>(h >> 8), tkhd[77] = static_cast<std::uint8_t>(h);
  Bytes entry(78);
  entry[7] = 1;
  entry[24] = static_cast<std::uint8_t>(w >> 8), entry[25] = static_cast<std::uint8_t>(w);
  entry[26] = static_cast<std::uint8_t>(h >> 8), entry[27] = static_cast<std::uint8_t>(h);
  entry[41] = 1;
  entry[75] = 0x18;
  entry[76] = entry[77] = 0xFF;
  entry.insert(entry.end(), config.begin(), config.end());
  if (!alpha) entry.insert(entry.end(), colr.begin(), colr.end());
  if (alpha) {
    const std::string urn = "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha";
    Bytes auxi(urn.begin(), urn.end());
    auxi.push_back(0);
    const Bytes b = fullBox("auxi", 0, 0, auxi);
    entry.insert(entry.end(), b.begin(), b.end());
  }
  Bytes stsd;
  put(stsd, 1, 4);
  const Bytes e = box(av1 ? "av01" : "hvc1", entry);
  stsd.insert(stsd.end(), e.begin(), e.end());
  const std::size_t n = timing.Samples.empty() ? stills.size() : timing.Samples.size();
  Bytes stts, stsc, stsz, stco;
  put(stts, n, 4);
  for (std::size_t i = 0; i < n; ++i)
    put(stts, 1, 4), put(stts, i < timing.Ticks.size() ? timing.Ticks[i] : 1, 4);
  put(stsc, 1, 4), put(stsc, 1, 4), put(stsc, timing.OneChunk ? n : 1, 4), put(stsc, 1, 4);
  put(stsz, 0, 4), put(stsz, n, 4);
  put(stco, timing.OneChunk ? 1 : n, 4);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t size =
        timing.Samples.empty() ? itemData(stills[i], item).size() : timing.Samples[i].size();
    put(stsz, size, 4);
    if (!timing.OneChunk || i == 0) put(stco, offset, 4);
    offset += size;
  }
  std::vector<Bytes> tables{fullBox("stsd", 0, 0, stsd), fullBox("stts", 0, 0, stts),
                            fullBox("stsc", 0, 0, stsc), fullBox("stsz", 0, 0, stsz),
                            fullBox("stco", 0, 0, stco)};
  if (timing.Reordered) {
    Bytes ctts;
    put(ctts, 1, 4), put(ctts, n, 4), put(ctts, 0, 4);
    tables.push_back(fullBox("ctts", 0, 0, ctts));
  }
  if (!timing.Sync.empty()) {
    Bytes stss;
    put(stss, timing.Sync.size(), 4);
    for (std::uint32_t s : timing.Sync)
      put(stss, s, 4);
    tables.push_back(fullBox("stss", 0, 0, stss));
  }
  Bytes stbl;
  for (const Bytes& b : tables)
    stbl.insert(stbl.end(), b.begin(), b.end());
  Bytes hdlr(20);
  std::memcpy(&hdlr[4], alpha ? "auxv" : "pict", 4);
  hdlr.push_back(0);
  Bytes mdhd(20);
  for (int i = 0; i < 4; ++i)
    mdhd[11 - i] = static_cast<std::uint8_t>(timing.Timescale >> (8 * i));
  Bytes minf = fullBox("vmhd", 0, 1, Bytes(8));
  Bytes dref;
  put(dref, 1, 4);
  const Bytes url = fullBox("url ", 0, 1, {});
  dref.insert(dref.end(), url.begin(), url.end());
  const Bytes dinf = box("dinf", fullBox("dref", 0, 0, dref));
  minf.insert(minf.end(), dinf.begin(), dinf.end());
  const Bytes stblBox = box("stbl", stbl);
  minf.insert(minf.end(), stblBox.begin(), stblBox.end());
  Bytes mdia = fullBox("mdhd", 0, 0, mdhd);
  for (const Bytes& b : {fullBox("hdlr", 0, 0, hdlr), box("minf", minf)})
    mdia.insert(mdia.end(), b.begin(), b.end());
  Bytes trak = fullBox("tkhd", 0, 3, tkhd);
  if (alpha) {
    Bytes ref;
    put(ref, 1, 4);
    const Bytes tref = box("tref", box("auxl", ref));
    trak.insert(trak.end(), tref.begin(), tref.end());
  }
  if (timing.Edit != 0) {
    Bytes elst;
    put(elst, 1, 4);
    put(elst, timing.Segment, 4), put(elst, 0, 4), put(elst, 0x10000, 4);
    const Bytes edts = box("edts", fullBox("elst", 0, timing.Edit == 2 ? 1 : 0, elst));
    trak.insert(trak.end(), edts.begin(), edts.end());
  }
  const Bytes mdiaBox = box("mdia", mdia);
  trak.insert(trak.end(), mdiaBox.begin(), mdiaBox.end());
  return box("trak", trak);
}

// The stills' coded images (item `colour`, with the colours of the first still's item
// `colrItem`) and their alpha (item `alphaItem`, none for 0) as the samples of a picture track
// and of its auxiliary track, timed by `timing`: a sequence with no still image, of brand
// `brand`.
inline Bytes asSequence(const std::vector<Bytes>& stills, const char* brand,
                        const Timing& timing = {}, std::uint64_t colourItem = 1,
                        std::uint64_t alphaItem = 2, std::uint64_t colrItem = 1) {
  const bool alpha =
      alphaItem != 0 && timing.Samples.empty() && !itemData(stills.front(), alphaItem).empty();
  Bytes ftyp;
  ftyp.insert(ftyp.end(), brand, brand + 4);
  put(ftyp, 0, 4);
  for (const char* b : {brand, "msf1", "iso8"})
    ftyp.insert(ftyp.end(), b, b + 4);
  const Bytes ftypBox = box("ftyp", ftyp);
  Bytes colours, alphas;
  for (const Bytes& c : timing.Samples)
    colours.insert(colours.end(), c.begin(), c.end());
  for (const Bytes& still : timing.Samples.empty() ? stills : std::vector<Bytes>{}) {
    const Bytes c = itemData(still, colourItem);
    colours.insert(colours.end(), c.begin(), c.end());
    if (!alpha) continue;
    const Bytes a = itemData(still, alphaItem);
    alphas.insert(alphas.end(), a.begin(), a.end());
  }
  auto moovAt = [&](std::uint64_t dataAt) {
    Bytes mvhd(96);
    mvhd[11] = 1;
    mvhd[95] = 3;
    Bytes moov = fullBox("mvhd", 0, 0, mvhd);
    const Bytes colour = track(1, stills, colourItem, false, dataAt, colrItem, timing);
    moov.insert(moov.end(), colour.begin(), colour.end());
    if (alpha) {
      const Bytes a = track(2, stills, alphaItem, true, dataAt + colours.size(), alphaItem, timing);
      moov.insert(moov.end(), a.begin(), a.end());
    }
    return box("moov", moov);
  };
  const std::uint64_t dataAt = ftypBox.size() + moovAt(0).size() + 8;
  Bytes data = colours;
  data.insert(data.end(), alphas.begin(), alphas.end());
  Bytes out = ftypBox;
  for (const Bytes& b : {moovAt(dataAt), box("mdat", data)})
    out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The still file's coded image and alpha as the one sample of a sequence (asSequence).
inline Bytes asTrackOnly(const Bytes& still, const char* brand, std::uint64_t colourItem = 1,
                         std::uint64_t alphaItem = 2, std::uint64_t colrItem = 1) {
  return asSequence({still}, brand, {}, colourItem, alphaItem, colrItem);
}

}  // namespace testsupport::heifboxes
