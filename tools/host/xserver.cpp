/*
 * Runs a private Xvfb, with openbox on request, and plays a user and a pager on it. The
 * constructor learns the display number from Xvfb, opens one Xlib connection and then starts the
 * window manager; the window queries need that connection open. Queries and captures go over it,
 * keys and clicks go through a short-lived xdotool, and changes of a window's place or state are
 * messages to the root window for a window manager to act on. X errors are counted instead of
 * ending the program.
 */
#include "xserver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>

namespace host {

namespace {

// Xlib's default handler would end the program on an error. A window may vanish between two
// requests, so errors are only counted, for the whole process; a caller compares the count before
// and after its requests, with an XSync in between so that late errors have arrived.
int xErrors = 0;
int countXError(Display*, XErrorEvent*) {
  ++xErrors;
  return 0;
}

// How deep a client window may sit under its top-level frame (openbox: one level).
constexpr int kFrameDepth = 3;

// A window property of 32-bit items, released on destruction.
class property {
 public:
  property(Display* d, Window w, const char* name, Atom type) {
    Atom actual;
    int format;
    unsigned long after;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so at most 1024 items are read. A missing property still
    // succeeds but yields no data, and one of another format is freed here; both read as size 0.
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, type, &actual,
                           &format, &count_, &after, &data) == Success &&
        data && format == 32) {
      data_ = data;
    } else if (data) {
      XFree(data);
      count_ = 0;
    }
  }
  ~property() {
    if (data_) XFree(data_);
  }
  property(const property&) = delete;
  property& operator=(const property&) = delete;

  unsigned long size() const { return data_ ? count_ : 0; }
  // Xlib hands 32-bit items as longs.
  unsigned long operator[](unsigned long i) const {
    // A long has 64 bits on 64-bit Linux although the property's items have 32, so stepping
    // through the data in 32-bit integers would give wrong items. The index must be below size().
    return reinterpret_cast<const unsigned long*>(data_)[i];
  }

 private:
  unsigned char* data_ = nullptr;
  unsigned long count_ = 0;
};

// A message of 32-bit items about `window`.
XEvent clientMessage(Display* d, Window window, const char* type,
                     std::initializer_list<long> data) {
  // Zeroed first, so items not given are 0. The event holds five longs, so `data` may have at most
  // five.
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, type, False);
  e.xclient.format = 32;
  std::copy(data.begin(), data.end(), e.xclient.data.l);
  return e;
}

}  // namespace

XServer::XServer(WindowManager wm, const std::string& screen) {
  // Xvfb picks a free display itself and names it on the descriptor given to -displayfd.
  xvfb_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", screen + "x24",
                                         "-nolisten", "tcp"},
                std::vector<std::string>{}, runtime_.file("xvfb.log"));
  // Xvfb writes the line once it accepts connections, so this read is also the wait for its start:
  // a line of 99 makes the display :99. Without a line, no connection is opened.
  std::optional<std::string> number = xvfb_->ReadLine(kStartDeadline);
  if (!number || number->empty()) return;
  display_name_ = ":" + *number;
  XSetErrorHandler(countXError);
  display_ = XOpenDisplay(display_name_.c_str());
  if (display_ && (wm == WindowManager::Openbox || wm == WindowManager::OpenboxMaximising))
    managed_ = startWindowManager(wm == WindowManager::OpenboxMaximising);
}

// Openbox with its stock settings and a home of its own: it writes nothing outside this
// server's folder. It has taken the screen once it names its check window on the root window,
// as every client that looks for a window manager sees it.
bool XServer::startWindowManager(bool maximising) {
  const std::string home = runtime_.file("openbox-home");
  std::filesystem::create_directories(home);
  if (maximising) {
    // The stock settings with one rule more: every application's window maximised.
    std::ifstream stock("/etc/xdg/openbox/rc.xml");
    std::string rc((std::istreambuf_iterator<char>(stock)), std::istreambuf_iterator<char>());
    const std::string end = "</applications>";
    // The last closing tag, so that the rule joins the end of the list. An absent stock file reads
    // as empty text and gives false before openbox starts.
    const std::size_t at = rc.rfind(end);
    if (at == std::string::npos) return false;
    rc.insert(at, "<application class=\"*\"><maximized>yes</maximized></application>\n");
    std::filesystem::create_directories(home + "/config/openbox");
    std::ofstream(home + "/config/openbox/rc.xml") << rc;
  }
  wm_.emplace(std::vector<std::string>{"openbox", "--sm-disable"},
              std::vector<std::string>{
                  "DISPLAY=" + display_name_, "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                  "XDG_CACHE_HOME=" + home + "/cache", "XDG_DATA_HOME=" + home + "/data",
                  "XDG_RUNTIME_DIR=" + runtime_.path()},
              runtime_.file("openbox.log"));
  // The wait also ends when openbox exits, so that a failed start does not use up the deadline;
  // the second question then tells the two outcomes apart.
  return WaitUntil([this] { return windowManagerRuns() || !wm_->running(); }, kStartDeadline) &&
         windowManagerRuns();
}

bool XServer::windowManagerRuns() {
  Display* d = static_cast<Display*>(display_);
  property root(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (root.size() != 1) return false;
  // A window manager that died leaves the root's entry naming a window that is gone.
  const int errorsBefore = xErrors;
  property check(d, root[0], "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  XSync(d, False);
  return xErrors == errorsBefore && check.size() == 1 && check[0] == root[0];
}

XServer::~XServer() {
  // The window manager goes first, while its server still runs. The connection closes before Xvfb
  // ends, since Xlib ends the whole program when it finds its server gone.
  if (wm_ && wm_->running()) {
    kill(wm_->pid(), SIGTERM);
    wm_->Wait(kStepDeadline);
  }
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
  if (xvfb_ && xvfb_->running()) {
    kill(xvfb_->pid(), SIGTERM);
    xvfb_->Wait(kStepDeadline);
  }
}

std::vector<std::string> XServer::ClientEnv() const {
  // Settings of each client's own: what a window remembers here never reaches the user's
  // settings or another run's.
  const std::string config = runtime_.file("config-" + std::to_string(++clients_));
  std::filesystem::create_directories(config);
  return {"DISPLAY=" + display_name_, "QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + runtime_.path(),
          "XDG_CONFIG_HOME=" + config};
}

// Prefers the UTF-8 title and falls back to the older WM_NAME. None means that neither was found,
// which findClient takes for a frame to look into; an empty title is still a title.
std::optional<std::string> XServer::title(unsigned long window) {
  Display* d = static_cast<Display*>(display_);
  Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, window, netName, 0, 4096, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    std::string t(reinterpret_cast<char*>(data), count);
    XFree(data);
    return t;
  }
  char* name = nullptr;
  if (XFetchName(d, window, &name) && name) {
    std::string t(name);
    XFree(name);
    return t;
  }
  return std::nullopt;
}

std::string XServer::Title(unsigned long window) {
  return title(window).value_or("");
}

bool XServer::Viewable(unsigned long window) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(static_cast<Display*>(display_), window, &a)) return false;
  return a.map_state == IsViewable;
}

unsigned long XServer::FindWindowEndingWith(const std::string& suffix) {
  Display* d = static_cast<Display*>(display_);
  XSync(d, False);
  return findClient(DefaultRootWindow(d), suffix, kFrameDepth);
}

// Depth first through the frames: a window manager's frame has no title of its own, the client
// inside it has.
unsigned long XServer::findClient(unsigned long parent, const std::string& suffix, int depth) {
  Display* d = static_cast<Display*>(display_);
  Window root, up, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, parent, &root, &up, &children, &n)) return 0;
  unsigned long found = 0;
  // A titled window is compared and not entered, whether it matches or not; an untitled one is
  // entered while `depth` lasts. From the root with depth 3 this reaches a client three levels
  // below its top-level window. The first match in stacking order from the bottom wins.
  for (unsigned int i = 0; i < n && !found; ++i) {
    if (!Viewable(children[i])) continue;
    std::optional<std::string> t = title(children[i]);
    if (t && t->size() >= suffix.size() &&
        t->compare(t->size() - suffix.size(), suffix.size(), suffix) == 0) {
      found = children[i];
    } else if (!t && depth > 0) {
      found = findClient(children[i], suffix, depth - 1);
    }
  }
  if (children) XFree(children);
  return found;
}

unsigned long XServer::FindWindow(const std::string& title) {
  unsigned long w = FindWindowEndingWith(title);
  return w && Title(w) == title ? w : 0;
}

void XServer::RequestClose(unsigned long window) {
  Display* d = static_cast<Display*>(display_);
  XEvent e =
      clientMessage(d, window, "WM_PROTOCOLS",
                    {static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False)), CurrentTime});
  XSendEvent(d, window, False, NoEventMask, &e);
  XFlush(d);
}

bool XServer::PressKey(unsigned long window, const std::string& key) {
  Display* d = static_cast<Display*>(display_);
  // xdotool types into whatever has the focus, over a connection of its own. Without the XSync,
  // its key could reach the server before our focus request and go to another window.
  XSetInputFocus(d, window, RevertToParent, CurrentTime);
  XSync(d, False);
  return Run({"xdotool", "key", key}, {"DISPLAY=" + display_name_});
}

bool XServer::DoubleClick(unsigned long window, int x, int y) {
  return Run({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(x),
              std::to_string(y), "click", "--repeat", "2", "--delay", "60", "1"},
             {"DISPLAY=" + display_name_});
}

bool XServer::MovePointer(unsigned long window, int x, int y) {
  return Run({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(x),
              std::to_string(y)},
             {"DISPLAY=" + display_name_});
}

bool XServer::RightClick(unsigned long window, int x, int y) {
  return Run({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(x),
              std::to_string(y), "click", "3"},
             {"DISPLAY=" + display_name_});
}

unsigned long XServer::FindMenu() {
  Display* d = static_cast<Display*>(display_);
  XSync(d, False);
  Window root, up, *children = nullptr;
  unsigned int n = 0;
  // The server lists the children from bottom to top, so the loop counts down. Menus are
  // override-redirect windows, which a window manager leaves unframed, so they are looked for
  // among the root's own children.
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &up, &children, &n)) return 0;
  unsigned long found = 0;
  // The topmost first. Not the input-only windows that clients keep mapped, nor the window
  // manager's check window, mapped off the screen.
  for (unsigned int i = n; i-- > 0 && !found;) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, children[i], &a) && a.override_redirect &&
        a.map_state == IsViewable && a.c_class == InputOutput && a.x + a.width > 0 &&
        a.y + a.height > 0) {
      found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

// Leaves the focus alone, unlike PressKey: an open menu holds the keyboard, and moving the focus
// could close it.
bool XServer::PressKeyInMenu(const std::string& key) {
  return Run({"xdotool", "key", key}, {"DISPLAY=" + display_name_});
}

void XServer::MoveResize(unsigned long window, const Rect& place) {
  Display* d = static_cast<Display*>(display_);
  // The place is the client's own (static gravity), all four of its parts given, asked as a
  // pager asks: for the user.
  constexpr long kStaticGravity = 10, kAllParts = 0xf << 8, kFromUser = 2L << 12;
  // The flags come to 0xa | 0xf00 | 0x2000 = 0x2f0a. The message goes to the root window with the
  // masks a window manager listens on; where none runs, nothing moves.
  XEvent e = clientMessage(
      d, window, "_NET_MOVERESIZE_WINDOW",
      {kStaticGravity | kAllParts | kFromUser, place.x, place.y, place.width, place.height});
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
}

std::optional<Rect> XServer::Geometry(unsigned long window) {
  Display* d = static_cast<Display*>(display_);
  XWindowAttributes a;
  Window child;
  int x = 0, y = 0;
  // Attributes place a window within its parent, which is the frame under a window manager, so the
  // corner is translated to the root: a client at 4,20 in a borderless frame at 100,100 gives
  // 104,120.
  if (!XGetWindowAttributes(d, window, &a) ||
      !XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child)) {
    return std::nullopt;
  }
  return Rect{x, y, a.width, a.height};
}

std::optional<unsigned long> XServer::frame(unsigned long window) {
  Display* d = static_cast<Display*>(display_);
  Window top = window;
  for (;;) {
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, top, &root, &parent, &children, &n)) return std::nullopt;
    if (children) XFree(children);
    // Without a window manager the parent is the root at once and the window is its own frame, so
    // callers need not tell the cases apart.
    if (parent == root) return top;
    top = parent;
  }
}

std::optional<Rect> XServer::FrameGeometry(unsigned long window) {
  Display* d = static_cast<Display*>(display_);
  std::optional<unsigned long> top = frame(window);
  // The frame's border is part of what the user sees of it.
  XWindowAttributes a;
  if (!top || !XGetWindowAttributes(d, *top, &a)) return std::nullopt;
  // The top-level's parent is the root, so x and y need no translation, and they already name the
  // outer corner of the border. The width leaves the border out: 800 with a border of 1 gives 802.
  return Rect{a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
}

std::vector<std::string> XServer::NetWmState(unsigned long window) {
  Display* d = static_cast<Display*>(display_);
  property states(d, window, "_NET_WM_STATE", XA_ATOM);
  std::vector<std::string> names;
  for (unsigned long i = 0; i < states.size(); ++i) {
    if (char* name = XGetAtomName(d, states[i])) {
      names.emplace_back(name);
      XFree(name);
    }
  }
  return names;
}

void XServer::AddNetWmState(unsigned long window, const std::string& first,
                            const std::string& second) {
  constexpr long kAdd = 1;
  changeNetWmState(window, kAdd, first, second);
}

void XServer::ToggleNetWmState(unsigned long window, const std::string& state) {
  constexpr long kToggle = 2;
  changeNetWmState(window, kToggle, state, "");
}

void XServer::changeNetWmState(unsigned long window, long how, const std::string& first,
                               const std::string& second) {
  Display* d = static_cast<Display*>(display_);
  constexpr long kFromUser = 2;  // as a pager or a title bar's button asks
  const long other = second.empty() ? 0 : static_cast<long>(XInternAtom(d, second.c_str(), False));
  XEvent e = clientMessage(
      d, window, "_NET_WM_STATE",
      {how, static_cast<long>(XInternAtom(d, first.c_str(), False)), other, kFromUser});
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
}

std::optional<Image> XServer::Capture(unsigned long window) {
  return capture(window, 0);
}

std::optional<Image> XServer::CaptureFrame(unsigned long window) {
  std::optional<unsigned long> top = frame(window);
  if (!top) return std::nullopt;
  return capture(*top, 0);
}

std::optional<Image> XServer::CaptureBottom(unsigned long window, int rows) {
  return capture(window, rows);
}

std::optional<Image> XServer::capture(unsigned long window, int fromBottom) {
  Display* d = static_cast<Display*>(display_);
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, window, &a)) return std::nullopt;
  // With a height of 600, asking for 80 rows gives top 520 and 80 rows to read; 0, or more rows
  // than the window has, gives the whole window.
  const int top = fromBottom > 0 ? std::max(0, a.height - fromBottom) : 0;
  a.height -= top;
  const int errorsBefore = xErrors;
  // This fails with an X error when the window is not viewable or reaches off the screen; the
  // caller then gets none.
  XImage* x = XGetImage(d, window, 0, top, static_cast<unsigned>(a.width),
                        static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  XSync(d, False);
  if (!x || xErrors != errorsBefore) {
    if (x) XDestroyImage(x);
    return std::nullopt;
  }
  Image image;
  image.width = a.width;
  image.height = a.height;
  image.rgb.resize(static_cast<size_t>(a.width) * a.height * 3);
  auto channel = [](unsigned long pixel, unsigned long mask) {
    // Shifts the mask down to its lowest set bit and scales the value to 0..255. A mask of 0xf800
    // gives shift 11 and mask 31, so 31 becomes 255 and 16 becomes 131; a mask of 0 gives 0
    // without dividing by it.
    int shift = 0;
    while (mask && !(mask & 1)) {
      mask >>= 1;
      ++shift;
    }
    return static_cast<std::uint8_t>(((pixel >> shift) & mask) * 255 / (mask ? mask : 1));
  };
  for (int y = 0; y < a.height; ++y) {
    for (int xx = 0; xx < a.width; ++xx) {
      unsigned long p = XGetPixel(x, xx, y);
      std::uint8_t* out = &image.rgb[(static_cast<size_t>(y) * a.width + xx) * 3];
      out[0] = channel(p, x->red_mask);
      out[1] = channel(p, x->green_mask);
      out[2] = channel(p, x->blue_mask);
    }
  }
  XDestroyImage(x);
  return image;
}

}  // namespace host
