#include "e2e/harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/picture_bytes.h"

extern char** environ;

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// A write into the pipe of a child that has died must fail, not end the test program.
const bool kSigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

int remainingMs(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

std::string Convert() {
  // The real ImageMagick; a convert earlier on PATH may be a stand-in.
  return std::filesystem::exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert";
}

bool run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
         std::string_view input = {}) {
  TempDir dir;
  Process p(argv, env, dir.file("stderr"));
  if (!input.empty()) p.Write(input);
  p.CloseInput();
  p.ReadToEnd(kStartDeadline);
  return p.Wait(kStartDeadline) == 0;
}

int xErrors = 0;
int countXError(Display*, XErrorEvent*) {
  ++xErrors;
  return 0;
}

}  // namespace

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

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumascope-e2e-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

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

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& stderrFile) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();

  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    bool overridden = std::any_of(env.begin(), env.end(), [&](const std::string& o) {
      return o.compare(0, name.size() + 1, std::string(name) + "=") == 0;
    });
    if (!overridden) environment.emplace_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp, args;
  for (std::string& e : environment)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Its own process group, so that a kill reaches whatever it started too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  if (posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  outFd_ = out[0];
  out_ = Lines(outFd_);
  if (pid_ < 0) status_ = 127;
}

Process::~Process() {
  if (!status_ && pid_ > 0) {
    kill(-pid_, SIGKILL);
    Wait(kStepDeadline);
  }
  CloseInput();
  if (outFd_ >= 0) close(outFd_);
}

bool Process::Write(std::string_view bytes) {
  return testsupport::WriteAll(in_, bytes);
}

void Process::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Process::CloseOutput() {
  if (outFd_ >= 0) close(outFd_);
  outFd_ = -1;
  out_ = Lines(-1);
}

std::optional<int> Process::Wait(Duration deadline) {
  if (status_) return status_;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  bool ended = true;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const Clock::time_point until = Clock::now() + deadline;
    int r;
    do {
      r = poll(&p, 1, remainingMs(until));
    } while (r < 0 && errno == EINTR);
    ended = r > 0;
    close(pidfd);
  }
  if (!ended) kill(-pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  if (!ended) return std::nullopt;
  return status_;
}

bool Process::running() {
  if (status_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return false;
  }
  return true;
}

pid_t ChildOf(pid_t parent) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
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
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return -1;
}

bool WaitUntil(const std::function<bool()>& done, Duration deadline) {
  const Clock::time_point until = Clock::now() + deadline;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

void Image::Save(const std::string& pngPath) const {
  std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  ppm.append(reinterpret_cast<const char*>(rgb.data()), rgb.size());
  run({Convert(), "ppm:-", "png:" + pngPath}, {}, ppm);
}

ColourArea FindColour(const Image& image, Rgb c, int tolerance) {
  ColourArea a;
  a.minX = image.width;
  a.minY = image.height;
  double sx = 0, sy = 0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* p = image.at(x, y);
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
  return {"DISPLAY=" + display_name_, "QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + runtime_.path()};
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
  return run({"xdotool", "key", key}, {"DISPLAY=" + display_name_});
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

bool RunConvert(const std::vector<std::string>& args) {
  std::vector<std::string> argv{Convert()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

bool MakeQuadrants(const std::string& path, int width, int height) {
  const std::string half = std::to_string(width / 2) + "x" + std::to_string(height / 2);
  return run({Convert(), "-size", half, "xc:#ff0000", "xc:#00ff00", "+append", "(", "-size", half,
              "xc:#0000ff", "xc:#ffff00", "+append", ")", "-append", "-quality", "95", path});
}

bool MakeSolid(const std::string& path, int width, int height, const std::string& colour) {
  return run({Convert(), "-size", std::to_string(width) + "x" + std::to_string(height),
              "xc:" + colour, "-quality", "95", path});
}

std::string WithExifOrientation(const std::string& jpeg, int orientation) {
  const testsupport::Bytes segment = testsupport::ExifOrientationSegment(orientation);
  return jpeg.substr(0, 2) + std::string(segment.begin(), segment.end()) + jpeg.substr(2);
}

}  // namespace e2e
