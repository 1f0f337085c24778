// The details of a picture: metadata written with Exiv2's own API (libheif's and by hand for
// the formats Exiv2 0.27 does not write) onto pictures made in code, read back through the
// load's road, and the format's facts from the decoders' probes.

#include "picture/details.h"

#include <gtest/gtest.h>
#include <webp/encode.h>
#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "picture/decode.h"
#include "support/colour_profiles.h"
#include "support/heif_writer.h"
#include "support/jxl_bytes.h"
#include "support/photo.h"
#include "support/picture_bytes.h"

namespace {

using testsupport::Bytes;

// One 64 × 48 photo feeds the JPEG, PNG, WebP, HEIC and AVIF cases. The tests compare the details
// read back and not the pixels, so its content is free to change as long as it stays opaque 8-bit
// RGB.
testsupport::RgbPixels pixels() {
  return testsupport::PhotoPixels(64, 48, {});
}

// An uncompressed 8 × 8 RGB TIFF of one strip, little-endian.
Bytes tiff() {
  // The header is eight bytes: the little-endian mark, the number 42 and the offset of the first
  // directory. That offset is 8, so the directory has to follow at once.
  Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
  // Room for it all at once (and no growth for GCC 12 to misread as writing out of bounds).
  b.reserve(512);
  auto put16 = [&](std::uint16_t v) { b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      b.push_back(std::uint8_t(v >> (8 * i)));
  };
  const std::uint16_t entries = 9;
  // The offsets are worked out before anything is written: 8 of header, 2 of entry count, 9 × 12
  // of entries and 4 of next-directory offset put the bit depths at 122, and their 6 bytes put the
  // pixels at 128. An entry added below needs `entries` raised with it, or both offsets point at
  // the wrong bytes.
  const std::uint32_t bitsAt = 8 + 2 + entries * 12 + 4, pixelsAt = bitsAt + 6;
  put16(entries);
  // The value is written as 32 bits whatever the type. In little-endian order a 16-bit value (type
  // 3) then lands in the first two bytes of the field, where TIFF looks for it.
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t v) {
    put16(tag);
    put16(type);
    put32(count);
    put32(v);
  };
  entry(256, 3, 1, 8);          // width
  entry(257, 3, 1, 8);          // height
  // Three 16-bit values take 6 bytes and do not fit the entry's 4, so the entry holds their offset
  // instead.
  entry(258, 3, 3, bitsAt);     // bits per sample
  entry(259, 3, 1, 1);          // no compression
  entry(262, 3, 1, 2);          // RGB
  entry(273, 4, 1, pixelsAt);   // strip offset
  entry(277, 3, 1, 3);          // samples per pixel
  entry(278, 3, 1, 8);          // rows per strip
  entry(279, 4, 1, 8 * 8 * 3);  // strip bytes
  // No further directory follows.
  put32(0);
  // The three bit depths, at `bitsAt`; they must come before the pixels.
  put16(8);
  put16(8);
  put16(8);
  b.resize(b.size() + 8 * 8 * 3, 0x80);
  return b;
}

Bytes webp() {
  const testsupport::RgbPixels p = pixels();
  std::uint8_t* out = nullptr;
  // Rows are packed, so the stride is three bytes a pixel. The encoder allocates the output
  // itself: it is copied into the vector and then given back with WebPFree.
  const std::size_t size = WebPEncodeRGB(p.Rgb.data(), p.Width, p.Height, p.Width * 3, 90, &out);
  Bytes b(out, out + size);
  WebPFree(out);
  return b;
}

// What every camera file of the table says.
Exiv2::ExifData cameraExif() {
  // Each value here has its shown form in cameraDetails(), so the two change together. The integer
  // casts matter, as Exiv2 picks the tag's stored type from the C++ type assigned.
  Exiv2::ExifData e;
  e["Exif.Image.Make"] = "Lumacam";
  e["Exif.Image.Model"] = "LX-100";
  e["Exif.Image.Software"] = "Lumascope tests 1.0";
  e["Exif.Image.Orientation"] = std::uint16_t(6);
  e["Exif.Photo.DateTimeOriginal"] = "2024:05:01 14:03:22";
  e["Exif.Photo.LensModel"] = "Luma 35mm F1.4";
  e["Exif.Photo.FocalLength"] = Exiv2::URational(35, 1);
  e["Exif.Photo.FocalLengthIn35mmFilm"] = std::uint16_t(52);
  e["Exif.Photo.FNumber"] = Exiv2::URational(28, 10);
  e["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 250);
  e["Exif.Photo.ISOSpeedRatings"] = std::uint16_t(400);
  // 0x19 has bit 0 set, the flash fired, and bits 3 and 4, the auto mode: "fired, auto".
  e["Exif.Photo.Flash"] = std::uint16_t(0x19);
  e["Exif.GPSInfo.GPSLatitudeRef"] = "N";
  Exiv2::URationalValue lat;
  // Degrees, minutes and seconds as three rationals: 48 + 51/60 + 30.12/3600 = 48.858367.
  lat.read("48/1 51/1 3012/100");
  e.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude"), &lat);
  e["Exif.GPSInfo.GPSLongitudeRef"] = "W";
  Exiv2::URationalValue lon;
  // 2 + 17/60 + 40.36/3600 = 2.294544, shown negative because the reference is W.
  lon.read("2/1 17/1 4036/100");
  e.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLongitude"), &lon);
  e["Exif.GPSInfo.GPSAltitude"] = Exiv2::URational(35, 1);
  // Reference 0 means above sea level, so the altitude shows as 35 m without a sign.
  e["Exif.GPSInfo.GPSAltitudeRef"] = std::uint8_t(0);
  return e;
}

// The fields that come from the decoders' probes, such as the format and the depth, stay empty
// here: ReadMetadata's result is compared with this as it is.
picture::Details cameraDetails() {
  picture::Details d;
  d.Taken = "2024-05-01 14:03:22";
  d.Make = "Lumacam";
  d.Model = "LX-100";
  d.Lens = "Luma 35mm F1.4";
  d.FocalLength = "35 mm (52 mm on 35 mm film)";
  d.Aperture = "f/2.8";
  d.Exposure = "1/250 s";
  d.Iso = "ISO 400";
  d.Flash = "fired, auto";
  d.Position = "48.858367, -2.294544, 35 m";
  d.Orientation = "turned a quarter right";
  d.Software = "Lumascope tests 1.0";
  return d;
}

// `picture` with the metadata written into it by Exiv2.
Bytes withMetadata(const Bytes& picture, const Exiv2::ExifData& exif,
                   const Exiv2::XmpData& xmp = {}, const Exiv2::IptcData& iptc = {}) {
  Exiv2::Image::AutoPtr image =
      Exiv2::ImageFactory::open(picture.data(), static_cast<long>(picture.size()));
  image->readMetadata();
  image->setExifData(exif);
  if (!xmp.empty()) image->setXmpData(xmp);
  if (!iptc.empty()) image->setIptcData(iptc);
  image->writeMetadata();
  Exiv2::BasicIo& io = image->io();
  // Reading starts at the current position, so the stream is rewound to get the whole file.
  io.seek(0, Exiv2::BasicIo::beg);
  Exiv2::DataBuf buf = io.read(static_cast<long>(io.size()));
  return Bytes(buf.pData_, buf.pData_ + buf.size_);
}

// The EXIF as a TIFF block, as a HEIF's Exif item and a JPEG XL's Exif box carry it.
Bytes tiffBlock(const Exiv2::ExifData& exif) {
  // The encoded block begins with its own TIFF header and has no "Exif" prefix as a JPEG segment
  // would; the containers add what they need before it.
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
  return Bytes(blob.begin(), blob.end());
}

Bytes heif(bool avif, const Bytes& exif) {
  // The writer takes 16-bit samples at any depth, so the 8-bit values are widened but not scaled.
  const testsupport::RgbPixels p = pixels();
  testsupport::HeifSettings s;
  s.Avif = avif;
  s.Exif = exif;
  return testsupport::EncodeHeif(p.Width, p.Height,
                                 std::vector<std::uint16_t>(p.Rgb.begin(), p.Rgb.end()), s);
}

// The size is big-endian and counts the 8 bytes of size and type as well as the body. Exactly four
// characters of `type` are written, which is why "xml " carries its trailing space.
void box(Bytes& out, const char* type, const Bytes& body) {
  testsupport::put32be(out, static_cast<std::uint32_t>(body.size() + 8));
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
}

// A JPEG XL in its container with an Exif box after the codestream: a zero offset, then the
// block.
Bytes jxl(const Bytes& exif) {
  testsupport::JxlPicture p;
  p.Width = 16;
  p.Height = 16;
  p.Frames = {Bytes(16 * 16 * 4, 0xC0)};
  Bytes b = testsupport::EncodeJxl(p, true);
  Bytes body(4 + exif.size(), 0);
  std::copy(exif.begin(), exif.end(), body.begin() + 4);
  box(b, "Exif", body);
  return b;
}

// Goes the whole way of a load, scaled for a 32 × 32 view. A failed decode is recorded with
// EXPECT, since ASSERT cannot be used in a function returning a value, and empty details go back
// to the caller.
picture::Details decodedDetails(const Bytes& bytes) {
  const base::SharedBytes content = std::make_shared<const std::vector<std::uint8_t>>(bytes);
  picture::Target t = picture::Target::ForView({32, 32});
  t.Describe = true;
  const picture::Decoded d = picture::Decode(base::CancelContext(), content, t);
  EXPECT_FALSE(d.Err) << d.Err.text();
  if (!d.Image || !d.Image->Facts) return {};
  return *d.Image->Facts;
}

// Blanks the five fields the probe fills, on a copy, so that the rest can be compared whole with
// one ==.
picture::Details metadataOnly(picture::Details d) {
  d.Format = d.Depth = d.Alpha = d.Profile = d.Transfer = {};
  return d;
}

// The picture is made by a function, so the building runs inside the loop, where SCOPED_TRACE
// names the format if it fails.
struct Written {
  const char* name;
  std::function<Bytes()> make;
  const char* format;
  const char* depth;
};

TEST(Details, EveryFormatThatCarriesExifShowsTheCameraFields) {
  const Written table[] = {
      {"jpeg", [] { return withMetadata(testsupport::EncodeJpeg(pixels(), 90), cameraExif()); },
       "JPEG", "8 bits per channel"},
      {"png", [] { return withMetadata(testsupport::EncodePng(pixels()), cameraExif()); }, "PNG",
       "8 bits per channel"},
      {"tiff", [] { return withMetadata(tiff(), cameraExif()); }, "TIFF", "8 bits per channel"},
      {"webp", [] { return withMetadata(webp(), cameraExif()); }, "WebP", "8 bits per channel"},
      {"heic", [] { return heif(false, tiffBlock(cameraExif())); }, "HEIF", "8 bits per channel"},
      {"avif", [] { return heif(true, tiffBlock(cameraExif())); }, "AVIF", "8 bits per channel"},
      {"jxl", [] { return jxl(tiffBlock(cameraExif())); }, "JPEG XL", "8 bits per channel"},
  };
  for (const Written& w : table) {
    SCOPED_TRACE(w.name);
    const Bytes bytes = w.make();
    ASSERT_FALSE(bytes.empty());
    const picture::Details d = decodedDetails(bytes);
    // The orientation tag is shown only where it turned the picture: a JPEG's.
    picture::Details shown = cameraDetails();
    if (std::string_view(w.name) != "jpeg") shown.Orientation.clear();
    EXPECT_EQ(metadataOnly(d), shown);
    EXPECT_EQ(d.Format, w.format);
    EXPECT_EQ(d.Depth, w.depth);
    EXPECT_EQ(d.Alpha, "");
    // Read directly, the orientation tag is reported for every format, so nothing is cleared from
    // the expected details here.
    EXPECT_EQ(picture::ReadMetadata(bytes), cameraDetails());
  }
}

TEST(Details, XmpAndIptcFillWhatExifLeavesOut) {
  Exiv2::XmpData xmp;
  xmp["Xmp.tiff.Make"] = "XmpMaker";
  xmp["Xmp.tiff.Model"] = "XM-2";
  xmp["Xmp.aux.Lens"] = "XmpLens 50";
  Exiv2::IptcData iptc;
  iptc["Iptc.Application2.DateCreated"] = "2023-02-03";
  iptc["Iptc.Application2.Program"] = "IptcWriter";
  // The EXIF is passed empty, so the make, model and lens can come only from the XMP, and the date
  // and software only from the IPTC.
  const Bytes jpeg = withMetadata(testsupport::EncodeJpeg(pixels(), 90), {}, xmp, iptc);
  const picture::Details d = picture::ReadMetadata(jpeg);
  EXPECT_EQ(d.Make, "XmpMaker");
  EXPECT_EQ(d.Model, "XM-2");
  EXPECT_EQ(d.Lens, "XmpLens 50");
  EXPECT_EQ(d.Taken, "2023-02-03");
  EXPECT_EQ(d.Software, "IptcWriter");
  // EXIF comes first where both tell.
  Exiv2::ExifData exif;
  exif["Exif.Image.Make"] = "ExifMaker";
  EXPECT_EQ(picture::ReadMetadata(withMetadata(testsupport::EncodePng(pixels()), exif, xmp)).Make,
            "ExifMaker");
}

TEST(Details, ADamagedExifBlockLeavesTheOtherBlocksRead) {
  // The EXIF of a JPEG XL cut inside its first directory, its XMP whole.
  testsupport::JxlPicture p;
  p.Width = 16;
  p.Height = 16;
  p.Frames = {Bytes(16 * 16 * 4, 0xC0)};
  Bytes b = testsupport::EncodeJxl(p, true);
  const Bytes block = tiffBlock(cameraExif());
  // Four bytes of offset, then 20 of the block: 8 of TIFF header, 2 of entry count and 10 of the
  // first entry's 12.
  Bytes exif(4 + 20, 0);
  std::copy(block.begin(), block.begin() + 20, exif.begin() + 4);
  box(b, "Exif", exif);
  const std::string xmp =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
      "xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:Make='XmpMaker'/></rdf:RDF></x:xmpmeta>";
  box(b, "xml ", Bytes(xmp.begin(), xmp.end()));
  const picture::Details d = decodedDetails(b);
  // The whole EXIF block says "Lumacam", so this value proves that the XMP was read after the EXIF
  // failed.
  EXPECT_EQ(d.Make, "XmpMaker");
  EXPECT_EQ(d.Format, "JPEG XL");
}

TEST(Details, APictureWithoutMetadataHasOnlyItsFormatsFields) {
  const picture::Details d = decodedDetails(testsupport::EncodePng(pixels()));
  EXPECT_EQ(metadataOnly(d), picture::Details{});
  EXPECT_EQ(d.Format, "PNG");
}

TEST(Details, AlphaDepthAndProfileComeFromTheProbe) {
  // A 16-bit RGBA PNG tagged with a Display P3 profile.
  const std::vector<Bytes> rows(4, Bytes(4 * 8, 0x7F));
  // Colour type 6 is RGBA; at 16 bits a pixel takes 8 bytes, hence rows of 4 × 8.
  Bytes png = testsupport::png(4, 4, 16, 6, rows);
  const Bytes profile = testsupport::DisplayP3LikeProfile();
  // An iCCP chunk holds the profile's name, a zero ending it, a zero for the compression method
  // and then the zlib stream.
  Bytes iccp = {'P', '3', 0, 0};
  const Bytes packed = testsupport::zlibStored(profile);
  iccp.insert(iccp.end(), packed.begin(), packed.end());
  // The first 33 bytes are the 8 of signature and the 25 of the IHDR chunk. The profile goes in
  // right after them, because PNG wants iCCP ahead of the image data.
  Bytes tagged(png.begin(), png.begin() + 33);
  testsupport::pngChunk(tagged, "iCCP", iccp);
  tagged.insert(tagged.end(), png.begin() + 33, png.end());
  const picture::Details d = decodedDetails(tagged);
  EXPECT_EQ(d.Depth, "16 bits per channel");
  EXPECT_EQ(d.Alpha, "yes");
  EXPECT_EQ(d.Profile, picture::ProfileDescription(profile));
  // Without this, two empty descriptions would pass the comparison above.
  EXPECT_FALSE(d.Profile.empty());
}

TEST(Details, AnHdrPictureNamesItsTransfer) {
  testsupport::JxlPicture p;
  p.Width = 8;
  p.Height = 8;
  p.Frames = {Bytes(8 * 8 * 4, 0x80)};
  // Code points 9 and 16 stand for BT.2020 primaries and the PQ transfer. The picture is given no
  // ICC profile, so its profile line is worded from the codes.
  p.Primaries = 9;
  p.Transfer = 16;
  p.Distance = 1;
  const picture::Details d = decodedDetails(testsupport::EncodeJxl(p));
  EXPECT_EQ(d.Transfer, "PQ (HDR)");
  EXPECT_EQ(d.Profile, "BT.2020 primaries (code points)");
}

TEST(Details, TheHistogramCountsEveryVisiblePixelByLevel) {
  auto p = picture::Picture::Zeroed(2, 2);
  const std::uint8_t px[4][4] = {
      {255, 0, 0, 255}, {0, 255, 0, 255}, {255, 255, 255, 255}, {9, 9, 9, 0}};
  std::memcpy(p->Pixels.get(), px, sizeof px);
  const picture::Histogram h = picture::CountLevels(*p);
  EXPECT_EQ(h.Pixels, 3u);
  // Index 0 counts luminance and 1 to 3 count red, green and blue. Red is 255 in the red and the
  // white pixel, and 0 in the green one.
  EXPECT_EQ(h.Counts[1][255], 2u);
  EXPECT_EQ(h.Counts[1][0], 1u);
  EXPECT_EQ(h.Counts[0][255], 1u);
  // 0.2126 × 255 is about 54 and, for green, 0.7152 × 255 about 182.
  EXPECT_EQ(h.Counts[0][54], 1u);   // red's luminance
  EXPECT_EQ(h.Counts[0][182], 1u);  // green's
  EXPECT_EQ(h.Counts[3][9], 0u);    // the transparent pixel is not counted
}

}  // namespace
