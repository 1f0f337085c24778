// The real plug-in driven directly over its pipes, as a host would, with exact protocol lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"
#include "pluginhost/json.h"
#include "pluginhost/records.h"
#include "support/host.h"
#include "support/pictures.h"

// Last: Xlib's macros would otherwise reach into the headers above.
#include <X11/Xlib.h>

namespace e2e {
namespace {

using testsupport::MakeQuadrants;

const std::string kHandshake = testsupport::HandshakeLine();
const std::string kShutdown = testsupport::ShutdownLine();
const std::string kToken(testsupport::kToken);

// The open action "open-1" for one picture, with the given token.
std::string OpenLine(const std::string& token, const std::string& name) {
  pluginhost::ContentHandle handle = testsupport::Handle(1);
  handle.Token = token;
  return testsupport::OpenLine("open-1", {name}, handle);
}

// The plug-in without a screen, for exchanges that never show the window.
class PluginOffscreen : public ::testing::Test {
 protected:
  std::vector<std::string> Env() const {
    return {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + dir_.path()};
  }
  std::string Stderr() const { return ReadFile(dir_.file("stderr")); }

  TempDir dir_;
};

TEST_F(PluginOffscreen, EndOfInputEndsQuietlyWithStatusZero) {
  Process plugin({PluginPath()}, Env(), dir_.file("stderr"));
  plugin.CloseInput();
  EXPECT_EQ(plugin.ReadToEnd(), "");
  EXPECT_EQ(plugin.Wait(), 0);
  EXPECT_EQ(Stderr(), "");
}

TEST_F(PluginOffscreen, HandshakeIsEchoedAndShutdownEndsWithStatusZero) {
  Process plugin({PluginPath()}, Env(), dir_.file("stderr"));
  plugin.Write(kHandshake + "\n");
  EXPECT_EQ(plugin.ReadLine(kStartDeadline), kHandshake);
  plugin.Write(kShutdown + "\n");
  EXPECT_EQ(plugin.ReadToEnd(), "");
  EXPECT_EQ(plugin.Wait(), 0);
  EXPECT_EQ(Stderr(), "");
}

TEST_F(PluginOffscreen, GarbageLinePrintsOneErrorLineAndExitsZero) {
  Process plugin({PluginPath()}, Env(), dir_.file("stderr"));
  plugin.Write(kHandshake + "\nthis is not json\n" + kShutdown + "\n");
  EXPECT_EQ(plugin.ReadLine(kStartDeadline), kHandshake);
  EXPECT_EQ(plugin.ReadToEnd(), "");
  EXPECT_EQ(plugin.Wait(), 0);
  EXPECT_EQ(Stderr(), "lumascope: invalid plugin message\n");
}

TEST_F(PluginOffscreen, RefusedSelectionIsAnsweredAndTheSessionGoesOn) {
  Process plugin({PluginPath()}, Env(), dir_.file("stderr"));
  std::string upper = kToken;
  upper[10] = 'A';
  plugin.Write(kHandshake + "\n" + OpenLine(upper, "a.png") + "\n");
  EXPECT_EQ(plugin.ReadLine(kStartDeadline), kHandshake);
  EXPECT_EQ(plugin.ReadLine(), testsupport::AnswerLine("open-1", "invalid viewer token"));
  // Still serving: a second handshake is a protocol failure, reported on standard error.
  plugin.Write(kHandshake + "\n");
  EXPECT_EQ(plugin.ReadToEnd(), "");
  EXPECT_EQ(plugin.Wait(), 0);
  EXPECT_EQ(Stderr(), "lumascope: unexpected handshake\n");
}

// A whole action over the real pipes: the exact content read, the window with the picture,
// and the exact answer when the window is closed.
TEST(PluginOnScreen, ContentReadWindowAndAnswerAreExact) {
  XServer x;
  ASSERT_TRUE(x.ok());
  TempDir dir;
  MakeQuadrants(dir.file("q.png"), 160, 120);
  const std::string picture = ReadFile(dir.file("q.png"));
  ASSERT_FALSE(picture.empty());

  Process plugin({PluginPath()}, x.ClientEnv(), dir.file("stderr"));
  plugin.Write(kHandshake + "\n" + OpenLine(kToken, "q.png") + "\n");
  EXPECT_EQ(plugin.ReadLine(kStartDeadline), kHandshake);
  EXPECT_EQ(plugin.ReadLine(kStartDeadline),
            R"({"protocol":"quarn-plugin","version":1,"id":"open-1-content-1","type":"request",)"
            R"("capability":"action_handler.lumascope","method":"content.read","payload":{)"
            R"("parent_request_id":"open-1","token":")" +
                kToken + R"(","max_bytes":65536,"entry_index":0}})");

  pluginhost::ContentReadResult result;
  result.Token = kToken;
  result.Bytes.assign(picture.begin(), picture.end());
  result.Eof = true;
  result.EntryIndex = 0;
  plugin.Write(testsupport::ContentReplyLine("open-1-content-1", result) + "\n");

  unsigned long window = 0;
  ASSERT_TRUE(WaitUntil([&] { return (window = x.FindWindow("q.png — Picture Viewer")) != 0; },
                        kStartDeadline));
  std::optional<Image> shot;
  EXPECT_TRUE(WaitUntil([&] {
    shot = x.Capture(window);
    return shot && FindColour(*shot, kYellow).count > 1000;
  }));
  x.RequestClose(window);
  EXPECT_EQ(plugin.ReadLine(), testsupport::AnswerLine("open-1"));
  EXPECT_TRUE(WaitUntil([&] { return !x.Viewable(window); }));
  plugin.Write(kShutdown + "\n");
  EXPECT_EQ(plugin.ReadToEnd(), "");
  EXPECT_EQ(plugin.Wait(), 0);
  EXPECT_EQ(ReadFile(dir.file("stderr")), "");
}

// A second connection to the X server that hears of every top-level window mapped from its
// start on, and lists the top-level windows, mapped or not.
class topLevels {
 public:
  explicit topLevels(const XServer& x) {
    for (const std::string& entry : x.ClientEnv()) {
      if (entry.rfind("DISPLAY=", 0) == 0) display_ = XOpenDisplay(entry.c_str() + 8);
    }
    if (!display_) return;
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
  }
  ~topLevels() {
    if (display_) XCloseDisplay(display_);
  }
  topLevels(const topLevels&) = delete;
  topLevels& operator=(const topLevels&) = delete;

  bool ok() const { return display_ != nullptr; }
  std::vector<unsigned long> all() {
    ::Window root, parent, *children = nullptr;
    unsigned int n = 0;
    std::vector<unsigned long> out;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &n)) {
      out.assign(children, children + n);
    }
    if (children) XFree(children);
    return out;
  }
  // Top-level windows mapped since the watch began.
  int mapped() {
    XSync(display_, False);
    while (XPending(display_)) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type == MapNotify) ++mapped_;
    }
    return mapped_;
  }

 private:
  Display* display_ = nullptr;
  int mapped_ = 0;
};

// The window is readied for its first show while the plug-in waits for an action: its X
// window exists but is never mapped, and a plug-in that gets no action ends without ever
// having shown anything.
TEST(PluginOnScreen, WindowIsReadiedHiddenAndNothingIsMappedWithoutAnAction) {
  XServer x;
  ASSERT_TRUE(x.ok());
  topLevels windows(x);
  ASSERT_TRUE(windows.ok());
  TempDir dir;

  Process plugin({PluginPath()}, x.ClientEnv(), dir.file("stderr"));
  plugin.Write(kHandshake + "\n");
  EXPECT_EQ(plugin.ReadLine(kStartDeadline), kHandshake);
  unsigned long window = 0;
  EXPECT_TRUE(WaitUntil([&] {
    for (unsigned long w : windows.all()) {
      if (x.Title(w) == "Picture Viewer") window = w;
    }
    return window != 0;
  }));
  EXPECT_FALSE(x.Viewable(window));

  plugin.Write(kShutdown + "\n");
  EXPECT_EQ(plugin.ReadToEnd(), "");
  EXPECT_EQ(plugin.Wait(), 0);
  EXPECT_EQ(ReadFile(dir.file("stderr")), "");
  EXPECT_EQ(windows.mapped(), 0);
}

}  // namespace
}  // namespace e2e
