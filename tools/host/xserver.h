#pragma once

#include <optional>
#include <string>
#include <vector>

#include "image.h"
#include "process.h"
#include "temp_dir.h"

namespace host {

// Whether a private X server runs a window manager, as a desktop does, or is bare. Openbox
// keeps its stock settings; OpenboxMaximising also maximises every window it maps, as tiling and
// small-screen desktops do.
enum class WindowManager { None, Openbox, OpenboxMaximising };

// A window's place in root coordinates.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// A private X server (Xvfb) on a free display with a screen of `screen` (WxH), openbox managing it
// or bare, a connection to it, and the few operations a user's actions need. Windows are the
// clients' own (under a window manager: inside its frames). Environment entries for clients:
// DISPLAY, the xcb platform, a private runtime directory (without one Qt warns on standard
// error) and, fresh for each call, a private settings folder so that no client remembers
// another's choices. Used by one thread; the server and its window manager end with this
// object.
class XServer {
 public:
  explicit XServer(WindowManager wm = WindowManager::None, const std::string& screen = "1280x1024");
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // The server runs, and so does its window manager if one was asked for.
  bool ok() const { return display_ != nullptr && (!wm_ || managed_); }
  std::vector<std::string> ClientEnv() const;

  // The viewable client window whose title is exactly `title`, or 0.
  unsigned long FindWindow(const std::string& title);
  // The first viewable client window whose title ends with `suffix`, or 0.
  unsigned long FindWindowEndingWith(const std::string& suffix);
  std::string Title(unsigned long window);
  bool Viewable(unsigned long window);
  // Asks the window to close the way a window manager does on the user's click.
  void RequestClose(unsigned long window);
  // Presses and releases a key (an X keysym name such as "Right") in the focused window.
  bool PressKey(unsigned long window, const std::string& key);
  // Double-clicks the left button at (x, y) in the window.
  bool DoubleClick(unsigned long window, int x, int y);
  // Moves the pointer to (x, y) in the window, where it rests.
  bool MovePointer(unsigned long window, int x, int y);
  // Clicks the right button at (x, y) in the window, as a user asks for a context menu.
  bool RightClick(unsigned long window, int x, int y);
  // The menu open on the screen (a viewable top-level window that no window manager frames),
  // or 0.
  unsigned long FindMenu();
  // Presses and releases a key wherever the keyboard goes now: to an open menu, which holds it.
  bool PressKeyInMenu(const std::string& key);
  // Asks the window manager to put the window's client area at `place`, as a user's drag of
  // its frame does.
  void MoveResize(unsigned long window, const Rect& place);
  // The window's place on the screen (its client area), and that of the frame around it (the
  // window itself when nothing frames it).
  std::optional<Rect> Geometry(unsigned long window);
  std::optional<Rect> FrameGeometry(unsigned long window);
  // The atoms in the window's _NET_WM_STATE, by name.
  std::vector<std::string> NetWmState(unsigned long window);
  // Asks the window manager to add the states (such as "_NET_WM_STATE_MAXIMIZED_VERT") to the
  // window, as its title bar's buttons do.
  void AddNetWmState(unsigned long window, const std::string& first, const std::string& second);
  // Asks the window manager to toggle a state of the window (such as
  // "_NET_WM_STATE_FULLSCREEN"), as its own key bindings and pagers do.
  void ToggleNetWmState(unsigned long window, const std::string& state);
  // The window's contents as they are on the screen.
  std::optional<Image> Capture(unsigned long window);
  // The window with the frame around it (title bar, borders), as a desktop shows it.
  std::optional<Image> CaptureFrame(unsigned long window);
  // The bottom `rows` rows of the window (the status bar), cheaper to take than the whole.
  std::optional<Image> CaptureBottom(unsigned long window, int rows);

 private:
  std::optional<std::string> title(unsigned long window);
  std::optional<Image> capture(unsigned long window, int fromBottom);
  // The top-level window holding `window`: its frame, or the window itself on a bare server.
  std::optional<unsigned long> frame(unsigned long window);
  unsigned long findClient(unsigned long parent, const std::string& suffix, int depth);
  bool startWindowManager(bool maximising);
  void changeNetWmState(unsigned long window, long how, const std::string& first,
                        const std::string& second);
  bool windowManagerRuns();

  TempDir runtime_;
  std::optional<Process> xvfb_;
  std::optional<Process> wm_;
  bool managed_ = false;
  std::string display_name_;
  void* display_ = nullptr;  // Display*
  mutable int clients_ = 0;
};

}  // namespace host
