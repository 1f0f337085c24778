/*
 * Gives the tests paths into the build tree, whole-file reading and writing, figures about running
 * processes taken from /proc, and the place of a colour in a screenshot. The functions share no
 * state and can be called in any order. The /proc lookups answer -1 when nothing matches, and a
 * colour search without a hit has a count of 0.
 */
#include "e2e/harness.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/picture_bytes.h"

namespace e2e {

std::string PluginPath() {
  return LUMASCOPE_BINARY_DIR "/lumascope";
}
std::string HostPath() {
  return LUMASCOPE_BINARY_DIR "/lumascope-host";
}

std::string ShotPath(const std::string& name) {
  std::filesystem::create_directories(LUMASCOPE_BINARY_DIR "/e2e-shots");
  return LUMASCOPE_BINARY_DIR "/e2e-shots/" + name + ".png";
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

pid_t ChildOf(pid_t parent) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    // A process may end between the listing and this read, and many entries are not processes;
    // both are passed over.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command name may hold blanks, so parse after the ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = -1;
    rest >> state >> ppid;
    if (ppid == parent) return std::stoi(e.path().filename().string());
  }
  return -1;
}

double StatusMegabytes(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon keeps a key from matching a longer one it begins. The kernel counts in kB: "VmRSS:
    // 20480 kB" gives 20.0.
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return -1;
}

ColourArea FindColour(const Image& image, Rgb c, int tolerance) {
  ColourArea a;
  // The minima start past the far edge, so the first match replaces them; without one the box
  // stays inverted.
  a.minX = image.width;
  a.minY = image.height;
  double sx = 0, sy = 0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* p = image.at(x, y);
      // Each channel is judged alone, bounds included: at tolerance 40, (215, 40, 0) still counts
      // as red, (214, 0, 0) does not.
      if (std::abs(p[0] - c.r) > tolerance || std::abs(p[1] - c.g) > tolerance ||
          std::abs(p[2] - c.b) > tolerance) {
        continue;
      }
      ++a.count;
      sx += x;
      sy += y;
      a.minX = std::min(a.minX, x);
      a.minY = std::min(a.minY, y);
      a.maxX = std::max(a.maxX, x);
      a.maxY = std::max(a.maxY, y);
    }
  }
  if (a.count > 0) {
    a.cx = sx / static_cast<double>(a.count);
    a.cy = sy / static_cast<double>(a.count);
  }
  return a;
}

std::string WithExifOrientation(const std::string& jpeg, int orientation) {
  const testsupport::Bytes segment = testsupport::ExifOrientationSegment(orientation);
  // The SOI marker is the first two bytes; input shorter than that makes substr throw.
  return jpeg.substr(0, 2) + std::string(segment.begin(), segment.end()) + jpeg.substr(2);
}

}  // namespace e2e
