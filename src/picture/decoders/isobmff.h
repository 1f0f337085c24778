#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The few boxes of an ISO-BMFF file (HEIF, AVIF) that libheif 1.15 reads wrongly or not at all,
// read from the bytes in place: the transforms of the primary image, which libheif applies in a
// way its own reported size can disagree with, whether the image is monochrome, and the samples
// of a picture track. Stateless functions of the bytes; every length is checked against
// them, and a malformed box reads as absent.
namespace picture::decoders::isobmff {

// A box: its four-character type and what follows its header, up to its end.
struct Box {
  std::uint32_t Type = 0;
  std::span<const std::uint8_t> Body;
};

constexpr std::uint32_t FourCc(const char (&s)[5]) {
  return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
         std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint32_t(std::uint8_t(s[3]));
}

// The boxes laid one after another in `bytes`, up to the first that does not fit.
std::vector<Box> Children(std::span<const std::uint8_t> bytes);

// The first child of `type`, if any.
std::optional<Box> Child(std::span<const std::uint8_t> bytes, std::uint32_t type);

// Whether the file is an AVIF, a still picture or a sequence: its first box is an ftyp whose
// major brand is avif or avis. Its compatible brands do not count: a file of another major
// brand is a HEIF whatever it lists. The brand is read as far as the bytes go, as the codec's
// sniff reads it, so a file cut inside its ftyp box after the major brand still tells it.
bool AvifBrand(std::span<const std::uint8_t> file);

// Where a shown pixel is found in the coded image: x = A·X + B·Y + C, y = D·X + E·Y + F for the
// pixel (X, Y) of a Width × Height picture shown. The identity for an image with no transform.
struct Geometry {
  std::int64_t A = 1, B = 0, C = 0, D = 0, E = 1, F = 0;
  std::int64_t Width = 0, Height = 0;
  bool Upright() const { return A == 1 && B == 0 && D == 0 && E == 1; }
};

// What the primary image of a still file carries beside its coded data.
struct Primary {
  // The size the image is coded at: its ispe, or an AV1 image's sequence header.
  std::int64_t CodedWidth = 0, CodedHeight = 0;
  // The coded image's size (ispe) turned, mirrored and cropped by its clap, irot and imir
  // properties in the order the file lists them.
  Geometry Shown;
  // The coded image is monochrome (the av1C or hvcC configuration says so).
  bool Monochrome = false;
};

// The primary image's properties, or nothing when the file has no meta box with a primary item
// and its size, or a transform that leaves no pixel (a crop outside the image), and when the
// size coded cannot be told from the size shown (an ispe listed after a quarter turn or a crop,
// as libheif 1.15 writes it, of an image not AV1).
std::optional<Primary> ReadPrimary(std::span<const std::uint8_t> file);

// The metadata items of a still file: the data of its first Exif item (its 4-byte offset to
// the TIFF header, then the block) and of its first XMP item (a mime item of
// application/rdf+xml), each its first extent; empty where there is none.
struct MetadataItems {
  std::span<const std::uint8_t> Exif;
  std::span<const std::uint8_t> Xmp;
};
MetadataItems ReadMetadataItems(std::span<const std::uint8_t> file);

// Samples of a track read at most: a sample table may claim billions; a sequence longer than
// this plays its first ones (some 20 minutes at the shortest delay shown).
inline constexpr std::size_t kMaxSequenceSamples = std::size_t{1} << 16;

// Samples decoded for one frame at most, the sync sample with them: libheif (Debian 12's)
// refuses an item of more coded pictures. A sample further from the sync sample before it holds
// the frame before it instead.
inline constexpr std::size_t kMaxChainedSamples = 8;

// A frame of an image sequence: the picture track's samples from a sync sample (one that
// decodes alone) to the frame's own, whose last picture is the frame, with the alpha track's
// samples of the same numbers. It shows until the next frame.
struct SequenceFrame {
  std::size_t First = 0;
  std::size_t Count = 1;
  // From the track's sample durations (stts) and its timescale (mdhd).
  std::int64_t DurationMs = 0;
};

// The picture track of an image sequence (the first of av01, hvc1 or hev1 samples), with its
// alpha track where one refers to it. Borrows the file's bytes.
struct Sequence {
  // The sample entry's size. Every frame is coded at one size: an AV1 frame at its sequence
  // header's, which the still of a frame shows at (ReadPrimary) where the two disagree.
  std::int64_t Width = 0, Height = 0;
  // Passes its edit list asks for (0 for ever): with none, for ever, as browsers play an AVIS;
  // an edit that does not repeat, once; one that repeats, as often as the track's duration
  // holds it.
  int Plays = 0;
  // The samples the table places within the file, at most kMaxSequenceSamples, of the picture
  // track and of its alpha track (none where there is no alpha).
  std::size_t Samples = 0;
  std::vector<std::span<const std::uint8_t>> ColourSamples;
  std::vector<std::span<const std::uint8_t>> AlphaSamples;
  // Every sync sample is a frame; so is an HEVC sample up to kMaxChainedSamples after one, in
  // a track that shows its samples in the order it decodes them. AV1 samples other than sync
  // samples cannot be decoded: libheif hands dav1d an item's data whole and takes the first
  // picture.
  std::vector<SequenceFrame> Frames;
  // What FrameAsStill describes each frame by: the coding's configuration of both tracks and
  // the picture track's colr boxes.
  bool Av1 = false;
  Box ColourConfig;
  std::optional<Box> AlphaConfig;
  std::vector<Box> Colours;
};

// The image sequence of a file with a moov box, or nothing when it has no track of av01, hvc1
// or hev1 samples whose first sample lies within the file.
std::optional<Sequence> ReadSequence(std::span<const std::uint8_t> file);

// A frame of the sequence set out as a still HEIF file of its own, which libheif 1.15 reads:
// the frame's samples (and its alpha's) one after another as the data of the primary item,
// with the configuration and colours of its sample entry. Empty for an index past the frames.
std::vector<std::uint8_t> FrameAsStill(const Sequence& sequence, std::size_t index);

// FrameAsStill of a file's first frame: the picture of a file that holds it in a track alone
// (an AVIF or HEIF image sequence with no still image, which libheif 1.15 does not read).
std::vector<std::uint8_t> FirstFrameAsStill(std::span<const std::uint8_t> file);

}  // namespace picture::decoders::isobmff
