#include "picture/details.h"

#include <lcms2.h>
#include <zlib.h>
#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "picture/decoders/isobmff.h"

namespace picture {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Runs one block's read: a block Exiv2 throws on leaves what it read before the damage, and
// the other blocks are read all the same.
template <typename Read>
void guarded(Read read) {
  try {
    read();
  } catch (...) {
  }
}

// Longer texts (a hostile tag's megabytes) are cut here: the panel shows a line, not a page.
constexpr std::size_t kMaxFieldChars = 200;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

bool contains(Bytes b, std::string_view what) {
  return b.size() >= what.size() && memmem(b.data(), b.size(), what.data(), what.size()) != nullptr;
}

// An XML document type declares entities, whose expansion (a billion laughs) costs the XMP
// parser far more than the bytes suggest; an XMP packet never has one.
bool declaresEntities(Bytes b) {
  return contains(b, "<!DOCTYPE");
}

// The XMP packet of a TIFF structure (IFD0's tag 700, the only one Exiv2 parses as XMP), found
// without reading the rest; empty where there is none or the directory cannot be read.
Bytes tiffXmp(Bytes t) {
  if (t.size() < 8) return {};
  const bool little = t[0] == 'I';
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? t[at] | t[at + 1] << 8 : t[at] << 8 | t[at + 1];
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t { return little ? le32(&t[at]) : be32(&t[at]); };
  const std::size_t ifd = u32(4);
  if (ifd > t.size() - 2) return {};
  const std::size_t count = u16(ifd);
  for (std::size_t i = 0; i < count && ifd + 2 + 12 * (i + 1) <= t.size(); ++i) {
    const std::size_t e = ifd + 2 + 12 * i;
    if (u16(e) != 0x02BC) continue;
    // Exiv2 takes the value's bytes whatever its type says, up to 8 a count.
    const std::uint64_t size = std::uint64_t{u32(e + 4)} * 8;
    const std::size_t at = u32(e + 8);
    if (size <= 4) return t.subspan(e + 8, 4);
    if (at > t.size()) return {};
    return t.subspan(at, static_cast<std::size_t>(std::min<std::uint64_t>(size, t.size() - at)));
  }
  return {};
}

// Exiv2 is set up once for the process: its messages muted (the host may read the plug-in's
// standard error), and the XMP toolkit, whose registry of namespaces is shared by every thread,
// given a lock: the load task and the window's pool may read metadata at once.
std::recursive_mutex xmpLock;
void lockXmp(void*, bool lock) {
  if (lock)
    xmpLock.lock();
  else
    xmpLock.unlock();
}
void setUpExiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::LogMsg::setHandler(nullptr);
    Exiv2::XmpParser::initialize(lockXmp, nullptr);
  });
}

// Text fit for a line of the panel: control characters and trailing spaces and nulls gone, cut
// at kMaxFieldChars on a whole UTF-8 character.
std::string clean(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, kMaxFieldChars * 2)) {
    if (c == '\0') break;
    out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  }
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
  while (!out.empty() && out.front() == ' ')
    out.erase(out.begin());
  if (out.size() > kMaxFieldChars) {
    std::size_t cut = kMaxFieldChars;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
      --cut;
    out.resize(cut);
  }
  return out;
}

std::string printf1(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// A number with no more decimals than it needs, at most `decimals`.
std::string number(double v, int decimals) {
  std::string s = printf1(decimals == 0 ? "%.0f" : decimals == 1 ? "%.1f" : "%.2f", v);
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0')
      s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

// The first datum of the keys that has a value.
template <typename Key, typename Data>
const Exiv2::Metadatum* first(const Data& data, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    try {
      const auto it = data.findKey(Key(key));
      if (it != data.end() && it->count() > 0 && it->size() > 0) return &*it;
    } catch (...) {
      // A key this Exiv2 does not know: as if absent.
    }
  }
  return nullptr;
}
const Exiv2::Metadatum* find(const Exiv2::ExifData& d, std::initializer_list<const char*> keys) {
  return first<Exiv2::ExifKey>(d, keys);
}
const Exiv2::Metadatum* find(const Exiv2::XmpData& d, std::initializer_list<const char*> keys) {
  return first<Exiv2::XmpKey>(d, keys);
}
const Exiv2::Metadatum* find(const Exiv2::IptcData& d, std::initializer_list<const char*> keys) {
  return first<Exiv2::IptcKey>(d, keys);
}

std::string text(const Exiv2::Metadatum* d) {
  if (!d) return {};
  return clean(d->toString());
}

// The n-th component as a number, if it is a finite one.
std::optional<double> real(const Exiv2::Metadatum* d, long n = 0) {
  if (!d || n >= d->count()) return std::nullopt;
  const Exiv2::Rational r = d->toRational(n);
  if (r.second == 0) return std::nullopt;
  const double v = static_cast<double>(r.first) / r.second;
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// EXIF's "2024:05:01 14:03:22", XMP's "2024-05-01T14:03:22+02:00": as "2024-05-01 14:03:22".
std::string date(std::string s) {
  if (s.size() >= 10 && s[4] == ':' && s[7] == ':') s[4] = s[7] = '-';
  if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
  return s;
}

std::string orientationWords(long o) {
  switch (o) {
    case 1:
      return "upright";
    case 2:
      return "mirrored left to right";
    case 3:
      return "turned half round";
    case 4:
      return "mirrored top to bottom";
    case 5:
      return "mirrored and turned a quarter left";
    case 6:
      return "turned a quarter right";
    case 7:
      return "mirrored and turned a quarter right";
    case 8:
      return "turned a quarter left";
    default:
      return {};
  }
}

std::string flashWords(long f) {
  if (f & 0x20) return "no flash";
  std::string s = (f & 1) ? "fired" : "did not fire";
  switch ((f >> 3) & 3) {
    case 1:
      s += ", forced";
      break;
    case 2:
      s += ", off";
      break;
    case 3:
      s += ", auto";
      break;
    default:
      break;
  }
  if (f & 0x40) s += ", red-eye reduction";
  return s;
}

// Degrees, minutes and seconds as three rationals.
std::optional<double> degrees(const Exiv2::Metadatum* d) {
  if (!d || d->count() < 3) return std::nullopt;
  const auto deg = real(d, 0), min = real(d, 1), sec = real(d, 2);
  if (!deg || !min || !sec) return std::nullopt;
  return *deg + *min / 60 + *sec / 3600;
}

void fromExif(const Exiv2::ExifData& exif, Details& d) {
  if (exif.empty()) return;
  d.Taken = date(text(find(exif, {"Exif.Photo.DateTimeOriginal", "Exif.Image.DateTimeOriginal",
                                  "Exif.Photo.DateTimeDigitized", "Exif.Image.DateTime"})));
  d.Make = text(find(exif, {"Exif.Image.Make"}));
  d.Model = text(find(exif, {"Exif.Image.Model"}));
  d.Lens = text(find(exif, {"Exif.Photo.LensModel", "Exif.Image.LensModel"}));
  if (d.Lens.empty()) {
    // The makers' own notes name the lens where the EXIF tag does not.
    const auto it = Exiv2::lensName(exif);
    if (it != exif.end()) d.Lens = clean(it->print(&exif));
    if (d.Lens == "0" || d.Lens == "(0)" || d.Lens.starts_with("Unknown")) d.Lens.clear();
  }
  if (const auto f = real(find(exif, {"Exif.Photo.FocalLength", "Exif.Image.FocalLength"}));
      f && *f > 0) {
    d.FocalLength = number(*f, 1) + " mm";
    const Exiv2::Metadatum* film = find(exif, {"Exif.Photo.FocalLengthIn35mmFilm"});
    if (film && film->toLong() > 0 && std::lround(*f) != film->toLong())
      d.FocalLength += " (" + std::to_string(film->toLong()) + " mm on 35 mm film)";
  }
  if (const auto n = real(find(exif, {"Exif.Photo.FNumber", "Exif.Image.FNumber"})); n && *n > 0) {
    d.Aperture = "f/" + number(*n, 1);
  } else if (const auto av = real(find(exif, {"Exif.Photo.ApertureValue"}));
             av && *av >= 0 && *av < 64) {
    d.Aperture = "f/" + number(std::pow(2.0, *av / 2), 1);
  }
  std::optional<double> t =
      real(find(exif, {"Exif.Photo.ExposureTime", "Exif.Image.ExposureTime"}));
  if (!t) {
    if (const auto tv = real(find(exif, {"Exif.Photo.ShutterSpeedValue"}));
        tv && std::abs(*tv) < 64)
      t = std::pow(2.0, -*tv);
  }
  if (t && *t > 0) {
    d.Exposure = *t < 0.25 ? "1/" + number(1 / *t, 0) + " s" : number(*t, 1) + " s";
  }
  if (const Exiv2::Metadatum* iso =
          find(exif, {"Exif.Photo.ISOSpeedRatings", "Exif.Photo.PhotographicSensitivity",
                      "Exif.Image.ISOSpeedRatings"});
      iso && iso->toLong() > 0) {
    d.Iso = "ISO " + std::to_string(iso->toLong());
  }
  if (const Exiv2::Metadatum* flash = find(exif, {"Exif.Photo.Flash", "Exif.Image.Flash"}))
    d.Flash = flashWords(flash->toLong());
  const auto lat = degrees(find(exif, {"Exif.GPSInfo.GPSLatitude"}));
  const auto lon = degrees(find(exif, {"Exif.GPSInfo.GPSLongitude"}));
  if (lat && lon && *lat <= 90 && *lon <= 180) {
    const bool south = text(find(exif, {"Exif.GPSInfo.GPSLatitudeRef"})).starts_with("S");
    const bool west = text(find(exif, {"Exif.GPSInfo.GPSLongitudeRef"})).starts_with("W");
    d.Position =
        printf1("%.6f", south ? -*lat : *lat) + ", " + printf1("%.6f", west ? -*lon : *lon);
    if (const auto alt = real(find(exif, {"Exif.GPSInfo.GPSAltitude"}));
        alt && *alt >= 0 && *alt < 1e6) {
      const Exiv2::Metadatum* below = find(exif, {"Exif.GPSInfo.GPSAltitudeRef"});
      d.Position += ", " + number(below && below->toLong() == 1 ? -*alt : *alt, 0) + " m";
    }
  }
  if (const Exiv2::Metadatum* o = find(exif, {"Exif.Image.Orientation"}))
    d.Orientation = orientationWords(o->toLong());
  d.Software = text(find(exif, {"Exif.Image.Software", "Exif.Image.ProcessingSoftware"}));
}

// XMP and IPTC fill what EXIF left empty.
void fromXmpAndIptc(const Exiv2::XmpData& xmp, const Exiv2::IptcData& iptc, Details& d) {
  auto fill = [](std::string& field, std::string value) {
    if (field.empty()) field = std::move(value);
  };
  if (!xmp.empty()) {
    fill(d.Taken, date(text(find(xmp, {"Xmp.exif.DateTimeOriginal", "Xmp.photoshop.DateCreated",
                                       "Xmp.xmp.CreateDate"}))));
    fill(d.Make, text(find(xmp, {"Xmp.tiff.Make"})));
    fill(d.Model, text(find(xmp, {"Xmp.tiff.Model"})));
    fill(d.Lens, text(find(xmp, {"Xmp.exifEX.LensModel", "Xmp.aux.Lens"})));
    fill(d.Software, text(find(xmp, {"Xmp.xmp.CreatorTool", "Xmp.tiff.Software"})));
  }
  if (!iptc.empty()) {
    const Exiv2::Metadatum* day = find(iptc, {"Iptc.Application2.DateCreated"});
    const Exiv2::Metadatum* time = find(iptc, {"Iptc.Application2.TimeCreated"});
    if (day) {
      std::string taken = day->toString();
      if (time) taken.append(" ").append(time->toString());
      fill(d.Taken, clean(taken));
    }
    fill(d.Software, text(find(iptc, {"Iptc.Application2.Program"})));
  }
}

// A JPEG's header segments (APPn and COM, each whole, together within kMaxMetadataBytes) as a
// JPEG of their own, without the tables and the pixels: all Exiv2 reads of it.
std::vector<std::uint8_t> jpegHeaders(Bytes b) {
  std::vector<std::uint8_t> out{0xFF, 0xD8};
  std::size_t p = 2;
  while (p + 4 <= b.size() && b[p] == 0xFF) {
    const std::uint8_t marker = b[p + 1];
    if (marker == 0xFF) {  // fill byte
      ++p;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) break;
    const std::size_t length = std::size_t{b[p + 2]} << 8 | b[p + 3];
    if (length < 2 || length > b.size() - p - 2) break;
    const bool kept = (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE;
    if (kept && out.size() + length + 2 <= kMaxMetadataBytes &&
        !declaresEntities(b.subspan(p, 2 + length)))
      out.insert(out.end(), b.begin() + p, b.begin() + p + 2 + length);
    p += 2 + length;
  }
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// A WebP's extended header and metadata chunks (within kMaxMetadataBytes together) as a WebP
// of their own, without the pixels. A simple WebP has no metadata.
std::vector<std::uint8_t> webpChunks(Bytes b) {
  std::vector<std::uint8_t> out(b.begin(), b.begin() + 12);
  bool extended = false;
  for (std::size_t p = 12; b.size() - p >= 8;) {
    const std::size_t size = le32(&b[p + 4]);
    if (size > b.size() - p - 8) break;
    const std::size_t padded = std::min(8 + size + (size & 1), b.size() - p);
    const char* type = reinterpret_cast<const char*>(&b[p]);
    const bool isXmp = std::memcmp(type, "XMP ", 4) == 0;
    const bool kept = std::memcmp(type, "VP8X", 4) == 0 || std::memcmp(type, "EXIF", 4) == 0 ||
                      (isXmp && size <= kMaxXmpBytes) || std::memcmp(type, "ICCP", 4) == 0;
    extended = extended || std::memcmp(type, "VP8X", 4) == 0;
    if (kept && out.size() + padded <= kMaxMetadataBytes && !declaresEntities(b.subspan(p, padded)))
      out.insert(out.end(), b.begin() + p, b.begin() + p + padded);
    p += padded;
  }
  if (!extended) return {};
  const std::uint32_t riff = static_cast<std::uint32_t>(out.size() - 8);
  for (int i = 0; i < 4; ++i)
    out[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
  return out;
}

// What Exiv2 reads from a file of one kind (JPEG headers, WebP chunks, a TIFF), opened as that
// kind alone: Exiv2's own guess at the kind of the bytes would hand a file that only begins as
// one to any of the readers it has, its readers of videos among them.
// Exiv2 0.27 hands its I/O over in a std::auto_ptr, which newer compilers warn of.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
enum class kind { jpeg, webp, tiff };
void readImage(Bytes file, kind k, Exiv2::ExifData& exif, Exiv2::XmpData& xmp,
               Exiv2::IptcData& iptc) {
  if (file.empty()) return;
  Exiv2::BasicIo::AutoPtr io(new Exiv2::MemIo(file.data(), static_cast<long>(file.size())));
  std::unique_ptr<Exiv2::Image> image;
  switch (k) {
    case kind::jpeg:
      image = std::make_unique<Exiv2::JpegImage>(io, false);
      break;
    case kind::webp:
      image = std::make_unique<Exiv2::WebPImage>(io);
      break;
    case kind::tiff:
      image = std::make_unique<Exiv2::TiffImage>(io, false);
      break;
  }
  image->readMetadata();
  exif = image->exifData();
  xmp = image->xmpData();
  iptc = image->iptcData();
}
#pragma GCC diagnostic pop

bool isTiff(Bytes t) {
  return t.size() >= 8 && ((t[0] == 'I' && t[1] == 'I' && t[2] == 42 && t[3] == 0) ||
                           (t[0] == 'M' && t[1] == 'M' && t[2] == 0 && t[3] == 42));
}

// A TIFF block of EXIF, found near the start of `block` (past an "Exif\0\0" some writers put
// first), within kMaxMetadataBytes and with no entities declared anywhere in it.
void readTiffBlock(Bytes block, Exiv2::ExifData& exif) {
  Bytes tiff;
  for (std::size_t at = 0; at + 8 <= std::min<std::size_t>(block.size(), 64); ++at) {
    if (isTiff(block.subspan(at))) {
      tiff = block.subspan(at);
      break;
    }
  }
  if (tiff.empty() || tiff.size() > kMaxMetadataBytes || declaresEntities(tiff)) return;
  Exiv2::ExifParser::decode(exif, tiff.data(), static_cast<std::uint32_t>(tiff.size()));
}

// EXIF as ISO-BMFF's Exif items and JPEG XL's Exif boxes hold it: a 4-byte offset to the TIFF
// header, then the block. Writers disagree on what the offset counts from: where it leads to no
// header, the header is looked for near the start.
void readExifBlock(Bytes block, Exiv2::ExifData& exif) {
  if (block.size() < 4) return;
  const std::size_t offset = be32(block.data());
  const Bytes rest = block.subspan(4);
  if (offset <= rest.size() && isTiff(rest.subspan(offset)))
    return readTiffBlock(rest.subspan(offset), exif);
  readTiffBlock(block, exif);
}

void readXmpPacket(Bytes packet, Exiv2::XmpData& xmp) {
  if (packet.empty() || packet.size() > kMaxXmpBytes || declaresEntities(packet)) return;
  Exiv2::XmpParser::decode(xmp, std::string(packet.begin(), packet.end()));
}

// At most `limit` bytes inflated from a zlib stream; empty when it is damaged or inflates to
// more.
std::vector<std::uint8_t> inflateCapped(Bytes in, std::size_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return {};
  std::vector<std::uint8_t> out(std::min<std::size_t>(limit + 1, in.size() * 4 + 1024));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  int st = Z_OK;
  while (st == Z_OK) {
    if (z.total_out == out.size()) {
      if (out.size() > limit) break;
      out.resize(std::min(limit + 1, out.size() * 2));
    }
    z.next_out = out.data() + z.total_out;
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    st = inflate(&z, Z_NO_FLUSH);
  }
  const std::size_t made = z.total_out;
  inflateEnd(&z);
  if (st != Z_STREAM_END || made > limit) return {};
  out.resize(made);
  return out;
}

// A raw profile of ImageMagick's (and Exiv2's) text chunks: a line of its name, its length in
// bytes, then the bytes in hex over many lines.
std::vector<std::uint8_t> rawProfile(Bytes text) {
  std::size_t p = 0;
  while (p < text.size() && text[p] == '\n')
    ++p;
  while (p < text.size() && text[p] != '\n')
    ++p;
  while (p < text.size() && (text[p] == '\n' || text[p] == ' '))
    ++p;
  std::size_t length = 0;
  while (p < text.size() && text[p] >= '0' && text[p] <= '9' && length <= kMaxMetadataBytes)
    length = length * 10 + (text[p++] - '0');
  if (length == 0 || length > kMaxMetadataBytes) return {};
  std::vector<std::uint8_t> out;
  out.reserve(length);
  int high = -1;
  for (; p < text.size() && out.size() < length; ++p) {
    const char c = static_cast<char>(text[p]);
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// A PNG's metadata, read here from its chunks rather than by Exiv2, which would inflate the
// compressed ones without a bound on what they hold: the eXIf chunk, the EXIF of a raw profile
// in a text chunk, and the XMP packet of an iTXt chunk. Each within its bound, before the pixel
// data and after it.
void readPng(Bytes b, Exiv2::ExifData& exif, Exiv2::XmpData& xmp) {
  for (std::size_t p = 8; b.size() - p >= 12;) {
    const std::size_t length = be32(&b[p]);
    if (length > b.size() - p - 12) break;
    const Bytes type = b.subspan(p + 4, 4), data = b.subspan(p + 8, length);
    p += 12 + length;
    auto is = [&](const char* t) { return std::memcmp(type.data(), t, 4) == 0; };
    if (is("IEND")) break;
    if (is("eXIf") && exif.empty()) {
      guarded([&] { readTiffBlock(data, exif); });
      continue;
    }
    const bool text = is("tEXt"), compressed = is("zTXt"), international = is("iTXt");
    if (!text && !compressed && !international) continue;
    const auto keywordEnd = std::find(data.begin(), data.end(), 0);
    if (keywordEnd == data.end()) continue;
    const std::string_view keyword(reinterpret_cast<const char*>(data.data()),
                                   static_cast<std::size_t>(keywordEnd - data.begin()));
    Bytes rest = data.subspan(keyword.size() + 1);
    bool inflated = compressed;
    if (compressed) {
      if (rest.empty()) continue;
      rest = rest.subspan(1);  // the compression method
    } else if (international) {
      // Compression flag and method, language tag, translated keyword.
      if (rest.size() < 2) continue;
      inflated = rest[0] != 0;
      rest = rest.subspan(2);
      for (int skip = 0; skip < 2; ++skip) {
        const auto end = std::find(rest.begin(), rest.end(), 0);
        if (end == rest.end()) {
          rest = {};
          break;
        }
        rest = rest.subspan(static_cast<std::size_t>(end - rest.begin()) + 1);
      }
    }
    const bool isXmp = keyword == "XML:com.adobe.xmp";
    const bool isExif = keyword == "Raw profile type exif" || keyword == "Raw profile type APP1";
    if ((!isXmp || !xmp.empty()) && (!isExif || !exif.empty())) continue;
    // Hex doubles the size of a raw profile.
    const std::size_t limit = isXmp ? kMaxXmpBytes : 2 * kMaxMetadataBytes + 4096;
    std::vector<std::uint8_t> plain;
    if (inflated) {
      plain = inflateCapped(rest, limit);
      rest = plain;
    }
    if (rest.size() > limit) continue;
    if (isXmp) guarded([&] { readXmpPacket(rest, xmp); });
    if (isExif) guarded([&] { readTiffBlock(rawProfile(rest), exif); });
  }
}

// A JPEG XL's Exif and xml boxes, in its container (a bare codestream has no metadata).
void readJxl(Bytes b, Exiv2::ExifData& exif, Exiv2::XmpData& xmp) {
  for (const decoders::isobmff::Box& box : decoders::isobmff::Children(b)) {
    if (box.Type == decoders::isobmff::FourCc("Exif") && exif.empty())
      guarded([&] { readExifBlock(box.Body, exif); });
    if (box.Type == decoders::isobmff::FourCc("xml ") && xmp.empty())
      guarded([&] { readXmpPacket(box.Body, xmp); });
  }
}

bool starts(Bytes b, std::string_view s, std::size_t at = 0) {
  return b.size() >= at + s.size() && std::memcmp(b.data() + at, s.data(), s.size()) == 0;
}

void readMetadata(Bytes b, Details& d) {
  Exiv2::ExifData exif;
  Exiv2::XmpData xmp;
  Exiv2::IptcData iptc;
  if (starts(b, "\xFF\xD8\xFF")) {
    guarded([&] { readImage(jpegHeaders(b), kind::jpeg, exif, xmp, iptc); });
  } else if (starts(b, "\x89PNG\r\n\x1A\n")) {
    readPng(b, exif, xmp);
  } else if (starts(b, "RIFF") && starts(b, "WEBP", 8)) {
    guarded([&] { readImage(webpChunks(b), kind::webp, exif, xmp, iptc); });
  } else if (starts(b, std::string_view("II*\0", 4)) || starts(b, std::string_view("MM\0*", 4))) {
    // A TIFF's metadata is its structure of directories, spread over the file: Exiv2 reads the
    // directories, not the pixels between them. Its XMP packet is looked at first.
    if (!declaresEntities(tiffXmp(b))) guarded([&] { readImage(b, kind::tiff, exif, xmp, iptc); });
  } else if (starts(b, "ftyp", 4)) {
    const decoders::isobmff::MetadataItems items = decoders::isobmff::ReadMetadataItems(b);
    guarded([&] { readExifBlock(items.Exif, exif); });
    guarded([&] { readXmpPacket(items.Xmp, xmp); });
  } else if (starts(b, std::string_view("\0\0\0\x0CJXL \r\n\x87\n", 12))) {
    readJxl(b, exif, xmp);
  }
  guarded([&] { fromExif(exif, d); });
  guarded([&] { fromXmpAndIptc(xmp, iptc, d); });
}

std::string formatName(Bytes b, const decoders::Info& info) {
  const std::string_view f = info.Format ? info.Format : "";
  if (f == "jpeg") return "JPEG";
  if (f == "png") return "PNG";
  if (f == "gif") return "GIF";
  if (f == "bmp") return "BMP";
  if (f == "tiff") return "TIFF";
  if (f == "webp") return "WebP";
  if (f == "jxl") return "JPEG XL";
  if (f == "heif") return decoders::isobmff::AvifBrand(b) ? "AVIF" : "HEIF";
  return {};
}

}  // namespace

Details ReadMetadata(std::span<const std::uint8_t> bytes) {
  Details d;
  try {
    setUpExiv2();
    readMetadata(bytes, d);
  } catch (...) {
    // Exiv2 throws on whatever it cannot read (and may run out of memory on a hostile block):
    // what was read before stays, the rest is empty.
  }
  return d;
}

Details ReadDetails(std::span<const std::uint8_t> bytes, const decoders::Info& info) {
  Details d = ReadMetadata(bytes);
  // Only a JPEG is turned by its EXIF orientation: HEIF, AVIF and JPEG XL turn themselves by
  // their own boxes and header, and the other formats are shown as stored. The tag of any other
  // format would tell of a turn the picture on screen never had.
  if (!info.Format || std::string_view(info.Format) != "jpeg") d.Orientation.clear();
  try {
    d.Format = formatName(bytes, info);
    if (!d.Format.empty() && info.Animated && info.Frames > 1)
      d.Format += ", animated, " + std::to_string(info.Frames) + " frames";
    else if (!d.Format.empty() && info.Animated)
      d.Format += ", animated";
    if (info.Format && std::string_view(info.Format) == "gif" && info.BitDepth > 0) {
      d.Depth = "palette of " + std::to_string(1 << info.BitDepth) + " colours";
    } else if (info.BitDepth > 0) {
      d.Depth =
          std::to_string(info.BitDepth) + (info.BitDepth == 1 ? " bit" : " bits") + " per channel";
    }
    if (info.Cmyk) d.Depth += d.Depth.empty() ? "CMYK" : ", CMYK";
    if (info.Alpha) d.Alpha = "yes";
    d.Profile = ProfileDescription(info.ColourProfile);
    // Colours given by code points instead of a profile: their primaries by name.
    if (d.Profile.empty() && info.ColourProfile.empty()) {
      switch (info.Colours.Primaries) {
        case 1:
          d.Profile = "sRGB primaries (code points)";
          break;
        case 9:
          d.Profile = "BT.2020 primaries (code points)";
          break;
        case 11:
          d.Profile = "DCI-P3 primaries (code points)";
          break;
        case 12:
          d.Profile = "Display P3 primaries (code points)";
          break;
        default:
          break;
      }
    }
    if (info.Colours.Transfer == decoders::kTransferPq) d.Transfer = "PQ (HDR)";
    if (info.Colours.Transfer == decoders::kTransferHlg) d.Transfer = "HLG (HDR)";
  } catch (...) {
    // Only memory can run out here; the fields made so far stay.
  }
  return d;
}

std::string ProfileDescription(std::span<const std::uint8_t> profile) {
  if (profile.empty() || profile.size() > decoders::kMaxColourProfileBytes) return {};
  cmsContext ctx = cmsCreateContext(nullptr, nullptr);
  if (!ctx) return {};
  // lcms2 reports what it cannot read through the context's handler; none: it is only absent.
  cmsSetLogErrorHandlerTHR(ctx, nullptr);
  std::string out;
  if (cmsHPROFILE h = cmsOpenProfileFromMemTHR(ctx, profile.data(),
                                               static_cast<cmsUInt32Number>(profile.size()))) {
    char buf[256] = {};
    if (cmsGetProfileInfoASCII(h, cmsInfoDescription, "en", "US", buf, sizeof buf) > 0)
      out = clean(buf);
    cmsCloseProfile(h);
  }
  cmsDeleteContext(ctx);
  return out;
}

Histogram CountLevels(const Picture& picture) {
  Histogram h;
  for (std::int64_t y = 0; y < picture.Height; ++y) {
    const std::uint8_t* p = picture.Row(y);
    for (std::int64_t x = 0; x < picture.Width; ++x, p += 4) {
      if (p[3] == 0) continue;
      // BT.709's weights in 4096ths: 871, 2929, 296.
      const unsigned luma = (871u * p[0] + 2929u * p[1] + 296u * p[2] + 2048u) >> 12;
      ++h.Counts[0][luma];
      ++h.Counts[1][p[0]];
      ++h.Counts[2][p[1]];
      ++h.Counts[3][p[2]];
      ++h.Pixels;
    }
  }
  return h;
}

}  // namespace picture
