#pragma once

// Hostile pictures, built byte by byte when the tests run: headers that claim huge sizes,
// decompression bombs just inside the 32-megapixel limit, files cut short at several offsets,
// absurd offsets and counts, JPEGs with thousands of progressive scans or with fewer and
// dearer ones, malformed EXIF, and colour profiles that are huge, garbage or lie.
// Every file is small; the bombs decode to at most 33554432 pixels.
// Beside them, what the hostile tests share: byte writers, and the child process each file
// is tried in, measured.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hostile {

using Bytes = std::vector<std::uint8_t>;

// What decoding a file may give. Each allowed outcome is an error text, or a picture written
// as "picture WxH uniform RRGGBBAA" (every pixel the same), "picture WxH mixed", or
// "picture WxH *" (either).
struct File {
  std::string name;
  Bytes bytes;
  std::vector<std::string> outcomes;
};

// The formats of the corpus: "png", "gif", "bmp", "tiff", "jpeg", "webp", "heif" (HEIC and
// AVIF), "jxl", and "colour" for pictures with hostile colour profiles, which are decoded for
// display (in true colours).
const std::vector<std::string>& Formats();

// The files of one format, built at the first call; at least five per format.
const std::vector<File>& Corpus(const std::string& format);

// The outcome of a decode in the form the expectations use.
std::string PictureOutcome(std::int64_t width, std::int64_t height, const std::uint8_t* rgba);

// Whether an allowed outcome is a picture (of whatever size and colours).
bool IsPicture(const std::string& outcome);

// Whether `outcome` is one of those the file allows.
bool Allowed(const File& file, const std::string& outcome);

// `v` appended little-endian: its low 16 bits, or all 32.
inline void le16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void le32(Bytes& b, std::uint32_t v) {
  le16(b, v & 0xFFFF);
  le16(b, v >> 16);
}
// `v` written little-endian over the four bytes from `at`, which must be there already.
inline void putLe32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// What a child process run by RunMeasured hands back: the text it writes to its parent, and
// the status it exits with.
struct ChildReport {
  std::string text;
  int exitStatus = 0;
};

// How a child process went.
struct ChildRun {
  // What the child wrote, as far as it came before the child ended or was killed.
  std::string text;
  // Still running at the deadline, and killed.
  bool hung = false;
  // How the child ended when it did not exit with status 0: "hung", "killed by signal N" or
  // "exit status N"; empty when it did.
  std::string death;
  // The child's user and system time over its whole life (fork included), and its peak RSS.
  double cpuSeconds = 0;
  double peakMegabytes = 0;
};

// Runs `child` in a forked process of its own, so that a crash shows as such and the child's
// CPU time and peak RSS can be read with wait4; a child still running `hang` after the fork is
// killed. Blocks the calling thread until the child is reaped. The child leaves by _exit once it
// has written its report (no exit handlers or test teardown run in it); an exception out of
// `child` ends it by std::terminate, which shows as a signal.
ChildRun RunMeasured(const std::function<ChildReport()>& child, std::chrono::milliseconds hang);

}  // namespace hostile
