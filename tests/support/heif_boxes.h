#pragma once

// Boxes added to HEIF and AVIF files after libheif wrote them: the transforms its encoder
// cannot write as other writers do (a clean aperture; a rotation and mirroring listed after the
// image's coded size, which libheif 1.15 writes before it), and a picture track holding a still
// file's image as its one sample.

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

}  // namespace testsupport::heifboxes
