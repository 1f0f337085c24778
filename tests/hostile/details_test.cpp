// Hostile metadata through the details reader, each file in a child process of its own so that a
// crash shows as such: EXIF directories that claim huge counts, loop back on themselves or chain
// without end, blocks cut short, offsets past the end, enormous strings and XMP packets, a
// decompression bomb of a PNG text chunk, makers' notes of garbage, in every container the reader
// opens. Each must leave its fields empty (or whatever it read before the damage) within 50 ms of
// CPU, and a picture whose metadata is hostile loads as it would without its details. The CPU time
// is that of the reading thread alone, measured in the child; the figures go into a report on
// standard output, and the test fails beyond four times the budget (sanitizer builds run slower),
// as the decoders' hostile tests do. The fuzzers' findings (tests/hostile/regressions/) go through
// it too.

#include <gtest/gtest.h>
#include <time.h>
#include <webp/encode.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "hostile/corpus.h"
#include "picture/decode.h"
#include "picture/details.h"
#include "support/heif_writer.h"
#include "support/photo.h"
#include "support/picture_bytes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr double kBudgetSeconds = 0.050;
constexpr double kBudgetMegabytes = 200.0;
constexpr double kTolerance = 4.0;
constexpr std::chrono::milliseconds kHang{60000};

// ---- builders ----

using hostile::le16;
using hostile::le32;
using hostile::putLe32;
void be32(Bytes& b, std::uint32_t v) {
  testsupport::put32be(b, v);
}

struct Entry {
  std::uint16_t tag, type;
  std::uint32_t count, value;
};

// A little-endian TIFF block: its header, then one directory of `entries` at offset 8 (its
// count as given, which may claim more than are there), its next-directory offset, and `tail`.
Bytes tiff(const std::vector<Entry>& entries, std::uint32_t next = 0, const Bytes& tail = {},
           std::optional<std::uint16_t> claimed = {}) {
  Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
  le16(b, claimed.value_or(static_cast<std::uint16_t>(entries.size())));
  for (const Entry& e : entries) {
    le16(b, e.tag);
    le16(b, e.type);
    le32(b, e.count);
    le32(b, e.value);
  }
  le32(b, next);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}
// Where the tail of tiff(entries) starts.
std::uint32_t tailAt(std::size_t entries) {
  return static_cast<std::uint32_t>(8 + 2 + 12 * entries + 4);
}

Bytes smallJpeg() {
  return testsupport::EncodeJpeg(testsupport::PhotoPixels(32, 24, {}), 80);
}
Bytes smallPng() {
  return testsupport::EncodePng(testsupport::PhotoPixels(32, 24, {}));
}

// A JPEG with an APP1 segment of `prefix` and `block` (a segment's payload at most).
Bytes jpegWith(const Bytes& block, std::string_view prefix = std::string_view("Exif\0\0", 6)) {
  const Bytes base = smallJpeg();
  Bytes b(base.begin(), base.begin() + 2);
  const std::size_t length = 2 + prefix.size() + block.size();
  b.insert(b.end(),
           {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
  b.insert(b.end(), prefix.begin(), prefix.end());
  b.insert(b.end(), block.begin(), block.end());
  b.insert(b.end(), base.begin() + 2, base.end());
  return b;
}

// A PNG with one more chunk after its IHDR.
Bytes pngWith(const char* type, const Bytes& data) {
  const Bytes base = smallPng();
  Bytes b(base.begin(), base.begin() + 33);
  testsupport::pngChunk(b, type, data);
  b.insert(b.end(), base.begin() + 33, base.end());
  return b;
}

// An extended WebP: VP8X, the chunk, then the simple WebP's picture chunk.
Bytes webpWith(const char* type, const Bytes& data) {
  const testsupport::RgbPixels p = testsupport::PhotoPixels(32, 24, {});
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeRGB(p.Rgb.data(), p.Width, p.Height, p.Width * 3, 80, &out);
  const Bytes simple(out, out + size);
  WebPFree(out);
  Bytes chunks = {'V', 'P', '8', 'X'};
  le32(chunks, 10);
  chunks.insert(chunks.end(), {0x08, 0, 0, 0, 31, 0, 0, 23, 0, 0});
  chunks.insert(chunks.end(), type, type + 4);
  le32(chunks, static_cast<std::uint32_t>(data.size()));
  chunks.insert(chunks.end(), data.begin(), data.end());
  if (data.size() & 1) chunks.push_back(0);
  chunks.insert(chunks.end(), simple.begin() + 12, simple.end());
  Bytes b = {'R', 'I', 'F', 'F'};
  le32(b, static_cast<std::uint32_t>(chunks.size() + 4));
  b.insert(b.end(), {'W', 'E', 'B', 'P'});
  b.insert(b.end(), chunks.begin(), chunks.end());
  return b;
}

// A JPEG XL container whose only boxes after the signature and ftyp are `boxes` (no
// codestream: the reader needs none).
Bytes jxlWith(const Bytes& boxes) {
  Bytes b = {0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  const char ftyp[] = "ftypjxl \0\0\0\0jxl ";
  be32(b, 20);
  b.insert(b.end(), ftyp, ftyp + 16);
  b.insert(b.end(), boxes.begin(), boxes.end());
  return b;
}
Bytes box(const char* type, const Bytes& body, std::optional<std::uint32_t> claimed = {}) {
  Bytes b;
  be32(b, claimed.value_or(static_cast<std::uint32_t>(body.size() + 8)));
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes heifWith(const Bytes& exif) {
  const testsupport::RgbPixels p = testsupport::PhotoPixels(16, 16, {});
  testsupport::HeifSettings s;
  s.Exif = exif;
  return testsupport::EncodeHeif(p.Width, p.Height,
                                 std::vector<std::uint16_t>(p.Rgb.begin(), p.Rgb.end()), s);
}

Bytes deflated(const Bytes& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
  out.resize(size);
  return out;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i)
    out += s;
  return out;
}

// A PNG's iTXt XMP chunk of `count` rdf:Description elements, each naming a camera make.
std::string pngXmpOfDescriptions(std::size_t count) {
  std::string x = "XML:com.adobe.xmp";
  x.append(5, '\0');
  x +=
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>" +
      repeat("<rdf:Description xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:Make='m'/>", count) +
      "</rdf:RDF></x:xmpmeta>";
  return x;
}

// An XMP packet whose entities, expanded, would be a billion "lol"s.
std::string billionLaughs() {
  std::string x = "<?xml version='1.0'?><!DOCTYPE l [<!ENTITY l0 'lol'>";
  for (int i = 1; i < 10; ++i)
    x += "<!ENTITY l" + std::to_string(i) + " '" + repeat("&l" + std::to_string(i - 1) + ";", 10) +
         "'>";
  x += "]><x:xmpmeta xmlns:x='adobe:ns:meta/'>&l9;</x:xmpmeta>";
  return x;
}
Bytes bytesOf(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// A directory of a camera's usual tags with an Exif sub-directory pointer.
std::vector<Entry> camera(std::uint32_t exifAt) {
  return {{0x010F, 2, 4, 0x0041424D},  // Make "MBA"
          {0x0112, 3, 1, 6},           // orientation
          {0x8769, 4, 1, exifAt}};     // Exif sub-directory
}

struct Hostile {
  std::string name;
  std::function<Bytes()> make;
  // Whether the file is a picture that must still load.
  bool picture = true;
};

std::vector<Hostile> corpus() {
  std::vector<Hostile> files;
  // Directories that claim far more entries than the block holds.
  files.push_back({"jpeg-ifd-count-65535-in-a-small-block",
                   [] { return jpegWith(tiff(camera(8), 0, {}, 0xFFFF)); }});
  files.push_back({"tiff-ifd-count-65535-all-there",
                   [] {
                     std::vector<Entry> many(0xFFFF, Entry{0x010F, 2, 4, 0x41414141});
                     return tiff(many);
                   },
                   false});
  files.push_back({"jpeg-ifd-4000-entries-each-a-sub-directory", [] {
                     std::vector<Entry> many(4000, Entry{0x8769, 4, 1, 8});
                     return jpegWith(tiff(many));
                   }});
  // Directories that loop: the next directory is itself, the Exif directory points back.
  files.push_back({"jpeg-ifd-next-is-itself", [] { return jpegWith(tiff(camera(8), 8)); }});
  files.push_back({"jpeg-exif-sub-directory-is-ifd0", [] { return jpegWith(tiff(camera(8))); }});
  files.push_back(
      {"jpeg-gps-and-interop-point-back-to-ifd0", [] {
         return jpegWith(tiff({{0x8825, 4, 1, 8}, {0xA005, 4, 1, 8}, {0x8769, 4, 1, 8}}));
       }});
  // A chain of 5000 directories, each pointing at the next.
  files.push_back({"tiff-chain-of-5000-directories",
                   [] {
                     Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
                     for (std::uint32_t i = 0; i < 5000; ++i) {
                       le16(b, 1);
                       le16(b, 0x0131);
                       le16(b, 2);
                       le32(b, 4);
                       le32(b, 0x00585858);
                       le32(b, static_cast<std::uint32_t>(b.size() + 4));
                     }
                     le32(b, 0);
                     return b;
                   },
                   false});
  // Offsets and counts past the end.
  files.push_back({"jpeg-make-offset-past-the-end", [] {
                     return jpegWith(tiff({{0x010F, 2, 64, 0xFFFFFFF0}}));
                   }});
  files.push_back({"jpeg-make-count-2147483647", [] {
                     return jpegWith(tiff({{0x010F, 2, 0x7FFFFFFF, 26}}));
                   }});
  files.push_back({"jpeg-rational-count-overflows-its-size", [] {
                     return jpegWith(tiff({{0x829D, 5, 0x20000001, 26}}));
                   }});
  files.push_back({"jpeg-ifd0-offset-past-the-end", [] {
                     Bytes t = tiff(camera(8));
                     putLe32(t, 4, 0xFFFFFFF8);
                     return jpegWith(t);
                   }});
  files.push_back(
      {"jpeg-exif-directory-past-the-end", [] { return jpegWith(tiff(camera(0x7FFFFFF0))); }});
  // Blocks cut short at every few bytes of a real camera's block.
  for (std::size_t cut : {9, 14, 21, 33, 47}) {
    files.push_back(
        {"jpeg-camera-block-cut-at-" + std::to_string(cut), [cut] {
           Bytes t = tiff(camera(tailAt(3)), 0, tiff({{0x829A, 5, 1, 8}, {0x8827, 3, 1, 400}}));
           t.resize(std::min(cut, t.size()));
           return jpegWith(t);
         }});
  }
  // Enormous strings: a Make of most of a segment, a Make of most of a megabyte in a TIFF.
  files.push_back({"jpeg-make-of-65000-bytes", [] {
                     Bytes tail(65000, 'M');
                     return jpegWith(tiff({{0x010F, 2, 65000, tailAt(1)}}, 0, tail));
                   }});
  files.push_back({"tiff-make-of-1000000-bytes",
                   [] {
                     Bytes tail(1000000, 'M');
                     return tiff({{0x010F, 2, 1000000, tailAt(1)}}, 0, tail);
                   },
                   false});
  // Makers' notes of garbage under the names of the makers Exiv2 decodes them for.
  for (const char* maker : {"Canon", "NIKON", "SONY", "OLYMPUS", "FUJIFILM", "Panasonic"}) {
    files.push_back(
        {std::string("jpeg-makernote-of-garbage-for-") + maker, [maker] {
           Bytes tail(4000);
           std::uint32_t x = 12345;
           for (std::uint8_t& v : tail) {
             x = x * 1103515245 + 12345;
             v = static_cast<std::uint8_t>(x >> 16);
           }
           const std::uint32_t makeAt = tailAt(2);
           const std::uint32_t exifAt = makeAt + 16;
           Bytes rest(16, 0);
           std::memcpy(rest.data(), maker, std::strlen(maker));
           // The Exif directory: one entry, the maker note over the garbage.
           le16(rest, 1);
           le16(rest, 0x927C);
           le16(rest, 7);
           le32(rest, static_cast<std::uint32_t>(tail.size()));
           le32(rest, exifAt + 18);
           rest.insert(rest.end(), tail.begin(), tail.end());
           return jpegWith(tiff({{0x010F, 2, 16, makeAt}, {0x8769, 4, 1, exifAt}}, 0, rest));
         }});
  }
  // XMP: as large as a segment, nested deeper than any parser should follow, a billion laughs.
  files.push_back({"jpeg-xmp-of-65000-bytes", [] {
                     const std::string x = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><!--" +
                                           repeat("a", 64900) + "--></x:xmpmeta>";
                     return jpegWith(bytesOf(x),
                                     std::string_view("http://ns.adobe.com/xap/1.0/\0", 29));
                   }});
  files.push_back({"png-xmp-nested-100000-deep", [] {
                     std::string x = "XML:com.adobe.xmp";
                     x.append(5, '\0');
                     x += repeat("<a>", 100000) + repeat("</a>", 100000);
                     return pngWith("iTXt", bytesOf(x));
                   }});
  files.push_back({"png-xmp-billion-laughs", [] {
                     std::string x = "XML:com.adobe.xmp";
                     x.append(5, '\0');
                     x += billionLaughs();
                     return pngWith("iTXt", bytesOf(x));
                   }});
  files.push_back({"png-xmp-nested-36000-deep-within-the-bound", [] {
                     std::string x = "XML:com.adobe.xmp";
                     x.append(5, '\0');
                     x += repeat("<a>", 36000) + repeat("</a>", 36000);
                     return pngWith("iTXt", bytesOf(x));
                   }});
  files.push_back({"png-xmp-of-250000-bytes-of-descriptions",
                   [] { return pngWith("iTXt", bytesOf(pngXmpOfDescriptions(3300))); }});
  files.push_back({"jpeg-xmp-billion-laughs", [] {
                     const std::string x = billionLaughs();
                     return jpegWith(bytesOf(x),
                                     std::string_view("http://ns.adobe.com/xap/1.0/\0", 29));
                   }});
  files.push_back(
      {"tiff-xml-packet-billion-laughs",
       [] {
         const std::string x = billionLaughs();
         return tiff({{0x02BC, 7, static_cast<std::uint32_t>(x.size()), tailAt(1)}}, 0, bytesOf(x));
       },
       false});
  files.push_back({"png-xmp-of-900000-bytes",
                   [] { return pngWith("iTXt", bytesOf(pngXmpOfDescriptions(12000))); }});
  // A text chunk of EXIF as hex (as ImageMagick and Exiv2 write it) that inflates to 64 MB.
  files.push_back({"png-raw-profile-exif-bomb", [] {
                     Bytes data = bytesOf("Raw profile type exif");
                     data.push_back(0);
                     data.push_back(0);
                     std::string text = "\nexif\n 99999999\n";
                     text += repeat("0", 64 * 1024 * 1024);
                     const Bytes packed = deflated(bytesOf(text));
                     data.insert(data.end(), packed.begin(), packed.end());
                     return pngWith("zTXt", data);
                   }});
  files.push_back({"png-exif-chunk-ifd-loop", [] { return pngWith("eXIf", tiff(camera(8), 8)); }});
  files.push_back({"webp-exif-ifd-count-65535",
                   [] { return webpWith("EXIF", tiff(camera(8), 0, {}, 0xFFFF)); }});
  files.push_back({"webp-exif-chunk-claims-more-than-the-file", [] {
                     Bytes b = webpWith("EXIF", tiff(camera(8)));
                     putLe32(b, 12 + 18 + 4, 0x7FFFFFFF);
                     return b;
                   }});
  files.push_back({"heic-exif-ifd-loop", [] { return heifWith(tiff(camera(8), 8)); }});
  files.push_back(
      {"heic-exif-count-65535", [] { return heifWith(tiff(camera(8), 0, {}, 0xFFFF)); }});
  files.push_back({"jxl-exif-offset-past-the-box",
                   [] {
                     Bytes body;
                     be32(body, 0xFFFFFFF0);
                     const Bytes t = tiff(camera(8));
                     body.insert(body.end(), t.begin(), t.end());
                     return jxlWith(box("Exif", body));
                   },
                   false});
  files.push_back({"jxl-exif-box-claims-4-gb",
                   [] {
                     Bytes body(4, 0);
                     const Bytes t = tiff(camera(8), 8);
                     body.insert(body.end(), t.begin(), t.end());
                     return jxlWith(box("Exif", body, 0xFFFFFFF0));
                   },
                   false});
  files.push_back(
      {"jxl-exif-of-2-mb",
       [] {
         Bytes body(4, 0);
         const Bytes t = tiff({{0x010F, 2, 2000000, tailAt(1)}}, 0, Bytes(2000000, 'M'));
         body.insert(body.end(), t.begin(), t.end());
         return jxlWith(box("Exif", body));
       },
       false});
  return files;
}

// ---- the child ----

struct Measured {
  std::string outcome;
  std::string death;
  double readSeconds = 0;  // the reader's own CPU time
  double peakMegabytes = 0;
};

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Reads the metadata in a child (and, for a picture, loads it for the window with and without
// its details); the child reports "<cpu seconds> <outcome>": the outcome is "read" once the
// reader returned, then for a picture whether it loads as it does without its details.
Measured readInChild(const Bytes& bytes, bool picture) {
  const hostile::ChildRun child = hostile::RunMeasured(
      [&] {
        const double start = threadSeconds();
        const picture::Details d = picture::ReadMetadata(bytes);
        const double took = threadSeconds() - start;
        std::string outcome = std::to_string(took) + " read";
        if (picture) {
          // The load with its details gives what the load without them gives.
          picture::Target plain = picture::Target::ForView({64, 64});
          picture::Target described = plain;
          described.Describe = true;
          const auto content = std::make_shared<const Bytes>(bytes);
          const picture::Decoded a = picture::Decode(base::CancelContext(), content, plain);
          const picture::Decoded b = picture::Decode(base::CancelContext(), content, described);
          const bool same = (a.Image != nullptr) == (b.Image != nullptr) && a.Err == b.Err &&
                            (!b.Image || b.Image->Facts);
          outcome += same ? " loads as without them" : " loads otherwise";
        }
        // A field is a line, never a page.
        return hostile::ChildReport{std::move(outcome), d.Make.size() > 1000 ? 3 : 0};
      },
      kHang);
  Measured run;
  run.death = child.death;
  run.readSeconds = std::atof(child.text.c_str());
  run.outcome = child.text;
  if (const auto space = run.outcome.find(' '); space != std::string::npos)
    run.outcome = run.outcome.substr(space + 1);
  run.peakMegabytes = child.peakMegabytes;
  return run;
}

void check(const std::string& name, const Bytes& bytes, bool picture) {
  const Measured run = readInChild(bytes, picture);
  std::printf("%-52s %9zu %8.4f %9.1f  %s\n", name.c_str(), bytes.size(), run.readSeconds,
              run.peakMegabytes, run.death.empty() ? run.outcome.c_str() : run.death.c_str());
  EXPECT_EQ(run.death, "") << name;
  EXPECT_EQ(run.outcome, picture ? "read loads as without them" : "read") << name;
  EXPECT_LE(run.readSeconds, kTolerance * kBudgetSeconds) << name;
  EXPECT_LE(run.peakMegabytes, kTolerance * kBudgetMegabytes) << name;
}

TEST(DetailsHostile, EveryFileReadsWithinItsBudgetAndThePictureStillLoads) {
  std::printf("%-52s %9s %8s %9s  %s\n", "file", "bytes", "cpu s", "peak MB", "outcome");
  for (const Hostile& h : corpus()) {
    const Bytes bytes = h.make();
    ASSERT_FALSE(bytes.empty()) << h.name;
    check(h.name, bytes, h.picture);
  }
}

// The fuzzers' findings, pictures or not, through the reader alone.
TEST(DetailsRegressions, EveryFileReadsWithinTheBudget) {
  const std::filesystem::path dir = LUMASCOPE_SOURCE_DIR "/tests/hostile/regressions";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    check(entry.path().filename().string(), bytes, false);
  }
}

}  // namespace
