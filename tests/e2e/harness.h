#pragma once

// Test harness for the end-to-end tests: child processes on pipes with deadlines, a private
// X server (Xvfb) with the few Xlib operations a user's actions need, and picture fixtures
// made with ImageMagick. Every wait has a deadline; nothing here sleeps to synchronise. The
// demo host's --screenshots mode plays the user through it as well.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/pipes.h"

namespace e2e {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

inline constexpr Duration kStartDeadline = 20s;  // a window or a first line to appear
inline constexpr Duration kStepDeadline = 10s;   // any later step

std::string PluginPath();                       // the real plug-in in the build tree
std::string HostPath();                         // the real demo host in the build tree
std::string ShotPath(const std::string& name);  // build/e2e-shots/<name>.png

// A fresh directory, removed with its contents when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view bytes);

// Lines read from a descriptor, each within a deadline.
using Lines = testsupport::Lines;

// A child process with pipes on its standard input and output; its standard error goes to a
// file. The environment is the test's own with `env` ("NAME=value") laid over it. Destroying
// a process that still runs kills it.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& stderrFile);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Write(std::string_view bytes);
  void CloseInput();
  // Closes the reading end of the child's standard output, as a host that went away does;
  // the child's next write fails.
  void CloseOutput();
  // The next line of standard output without its line feed; none at the deadline or at the
  // end of the output.
  std::optional<std::string> ReadLine(Duration deadline = kStepDeadline) {
    return out_.Read(deadline);
  }
  // Everything further on standard output up to its end; none at the deadline.
  std::optional<std::string> ReadToEnd(Duration deadline = kStepDeadline) {
    return out_.ReadToEnd(deadline);
  }
  // The exit status (128 + signal when killed by one); none at the deadline, when the process
  // is killed.
  std::optional<int> Wait(Duration deadline = kStepDeadline);
  bool running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int outFd_ = -1;
  Lines out_{-1};
  std::optional<int> status_;
};

// The first child of `parent` found in /proc (the plug-in a demo host started), or -1.
pid_t ChildOf(pid_t parent);
// A memory figure of /proc/<pid>/status ("VmRSS", "VmHWM") in MB, or -1.
double StatusMegabytes(pid_t pid, const std::string& key);

// Polls `done` every 20 ms until it holds or the deadline passes.
bool WaitUntil(const std::function<bool()>& done, Duration deadline = kStepDeadline);

// An RGB raster, 3 bytes per pixel, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  const std::uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * width + x) * 3]; }
  // Writes a PNG (through ImageMagick) for a person to look at.
  void Save(const std::string& pngPath) const;
};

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

// A private X server on a free display with a 1280x1024 screen and no window manager, and a
// connection to it. Environment entries for clients: DISPLAY, the xcb platform and a private
// runtime directory (without one Qt warns on standard error).
class XServer {
 public:
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool ok() const { return display_ != nullptr; }
  std::vector<std::string> ClientEnv() const;

  // The viewable top-level window whose title is exactly `title`, or 0.
  unsigned long FindWindow(const std::string& title);
  // The first viewable top-level window whose title ends with `suffix`, or 0.
  unsigned long FindWindowEndingWith(const std::string& suffix);
  std::string Title(unsigned long window);
  bool Viewable(unsigned long window);
  // Asks the window to close the way a window manager does on the user's click.
  void RequestClose(unsigned long window);
  // Presses and releases a key (an X keysym name such as "Right") in the focused window.
  bool PressKey(unsigned long window, const std::string& key);
  // The window's contents as they are on the screen.
  std::optional<Image> Capture(unsigned long window);
  // The bottom `rows` rows of the window (the status bar), cheaper to take than the whole.
  std::optional<Image> CaptureBottom(unsigned long window, int rows);

 private:
  std::optional<std::string> title(unsigned long window);
  std::optional<Image> capture(unsigned long window, int fromBottom);

  std::optional<Process> xvfb_;
  std::string display_name_;
  void* display_ = nullptr;  // Display*
  TempDir runtime_;
};

// Runs ImageMagick's convert with these arguments; true when it succeeded.
bool RunConvert(const std::vector<std::string>& args);

// Picture fixtures (ImageMagick's convert). Four solid quadrants, top-left red, top-right
// green, bottom-left blue, bottom-right yellow, w x h in all; any format by the extension.
bool MakeQuadrants(const std::string& path, int width, int height);
bool MakeSolid(const std::string& path, int width, int height, const std::string& colour);
// Inserts an Exif APP1 segment with the given orientation right after the JPEG's SOI.
std::string WithExifOrientation(const std::string& jpeg, int orientation);

inline constexpr Rgb kRed{255, 0, 0};
inline constexpr Rgb kGreen{0, 255, 0};
inline constexpr Rgb kBlue{0, 0, 255};
inline constexpr Rgb kYellow{255, 255, 0};

}  // namespace e2e
