#pragma once

#include <optional>
#include <string>
#include <vector>

#include "image.h"
#include "process.h"
#include "temp_dir.h"

namespace host {

// A private X server (Xvfb) on a free display with a 1280x1024 screen and no window manager,
// a connection to it, and the few operations a user's actions need. Environment entries for
// clients: DISPLAY, the xcb platform and a private runtime directory (without one Qt warns on
// standard error). Used by one thread; the server ends with this object.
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

}  // namespace host
