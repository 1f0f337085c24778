#pragma once

// Test harness for the end-to-end tests: the real programs run as child processes on pipes
// with deadlines, on a private X server (Xvfb) under openbox where a test is about what a
// user sees, bare where it is about the plug-in alone, through the demo host's own helpers
// (tools/host), with the checks of what the screen shows and of the processes that the tests
// add. Every wait has a deadline; nothing here sleeps to synchronise. Picture fixtures are
// written with support/pictures.h.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/image.h"
#include "host/lines.h"
#include "host/process.h"
#include "host/temp_dir.h"
#include "host/xserver.h"

namespace e2e {

using namespace std::chrono_literals;
using host::Duration;
using host::Image;
using host::kStartDeadline;
using host::kStepDeadline;
using host::Lines;
using host::Process;
using host::TempDir;
using host::WaitUntil;
using host::WindowManager;
using host::XServer;

std::string PluginPath();                       // the real plug-in in the build tree
std::string HostPath();                         // the real demo host in the build tree
std::string ShotPath(const std::string& name);  // build/e2e-shots/<name>.png

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view bytes);

// The first child of `parent` found in /proc (the plug-in a demo host started), or -1.
pid_t ChildOf(pid_t parent);
// A memory figure of /proc/<pid>/status ("VmRSS", "VmHWM") in MB, or -1.
double StatusMegabytes(pid_t pid, const std::string& key);

struct Rgb {
  int r, g, b;
};

// Where pixels close to a colour lie in an image.
struct ColourArea {
  std::int64_t count = 0;
  double cx = 0, cy = 0;  // centroid
  int minX = 0, minY = 0, maxX = -1, maxY = -1;
};
ColourArea FindColour(const Image& image, Rgb colour, int tolerance = 40);

// Inserts an Exif APP1 segment with the given orientation right after the JPEG's SOI.
std::string WithExifOrientation(const std::string& jpeg, int orientation);

inline constexpr Rgb kRed{255, 0, 0};
inline constexpr Rgb kGreen{0, 255, 0};
inline constexpr Rgb kBlue{0, 0, 255};
inline constexpr Rgb kYellow{255, 255, 0};

}  // namespace e2e
