#include "xserver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace host {

namespace {

int xErrors = 0;
int countXError(Display*, XErrorEvent*) {
  ++xErrors;
  return 0;
}

}  // namespace

XServer::XServer() {
  // Xvfb picks a free display itself and names it on the descriptor given to -displayfd.
  xvfb_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24",
                                         "-nolisten", "tcp"},
                std::vector<std::string>{}, runtime_.file("xvfb.log"));
  std::optional<std::string> number = xvfb_->ReadLine(kStartDeadline);
  if (!number || number->empty()) return;
  display_name_ = ":" + *number;
  XSetErrorHandler(countXError);
  display_ = XOpenDisplay(display_name_.c_str());
}

XServer::~XServer() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
  if (xvfb_ && xvfb_->running()) {
    kill(xvfb_->pid(), SIGTERM);
    xvfb_->Wait(kStepDeadline);
  }
}

std::vector<std::string> XServer::ClientEnv() const {
  // Settings of this server's own: what a window remembers here never reaches the user's
  // settings or another server's runs.
  return {"DISPLAY=" + display_name_, "QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + runtime_.path(),
          "XDG_CONFIG_HOME=" + runtime_.file("config")};
}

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
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  XSync(d, False);
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return 0;
  unsigned long found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) {
    std::optional<std::string> t = title(children[i]);
    if (t && t->size() >= suffix.size() &&
        t->compare(t->size() - suffix.size(), suffix.size(), suffix) == 0 &&
        Viewable(children[i])) {
      found = children[i];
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
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &e);
  XFlush(d);
}

bool XServer::PressKey(unsigned long window, const std::string& key) {
  Display* d = static_cast<Display*>(display_);
  XSetInputFocus(d, window, RevertToParent, CurrentTime);
  XSync(d, False);
  return Run({"xdotool", "key", key}, {"DISPLAY=" + display_name_});
}

std::optional<Image> XServer::Capture(unsigned long window) {
  return capture(window, 0);
}

std::optional<Image> XServer::CaptureBottom(unsigned long window, int rows) {
  return capture(window, rows);
}

std::optional<Image> XServer::capture(unsigned long window, int fromBottom) {
  Display* d = static_cast<Display*>(display_);
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, window, &a)) return std::nullopt;
  const int top = fromBottom > 0 ? std::max(0, a.height - fromBottom) : 0;
  a.height -= top;
  const int errorsBefore = xErrors;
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
