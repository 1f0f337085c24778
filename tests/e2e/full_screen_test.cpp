// Full screen under a window manager (openbox), toggled the ways a user does: F11, Esc and a
// double-click on the picture, and the window manager's own toggle (its key binding, a pager), in
// any order, from a normal or a maximised window, each sequence on a server of its own. Full screen
// is the window manager's own (its state property says so, and it gives the window the whole
// screen without a frame); leaving it gives the window back exactly as it was: its place, its
// size, maximised or not, and its frame with the title bar on the screen.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/pictures.h"

namespace e2e {
namespace {

using host::Rect;
using testsupport::MakeQuadrants;

constexpr char kTitle[] = "quadrants.png — Picture Viewer";
constexpr Rect kScreen{0, 0, 1280, 1024};
constexpr char kFullScreen[] = "_NET_WM_STATE_FULLSCREEN";
constexpr char kMaximisedVert[] = "_NET_WM_STATE_MAXIMIZED_VERT";
constexpr char kMaximisedHorz[] = "_NET_WM_STATE_MAXIMIZED_HORZ";

enum class Toggle { F11, Escape, DoubleClick, WindowManager };

struct Sequence {
  const char* name;
  bool maximised;  // the window is maximised before the first toggle
  std::vector<Toggle> toggles;
};

void PrintTo(const Sequence& s, std::ostream* out) {
  *out << s.name;
}

std::ostream& operator<<(std::ostream& out, const Rect& r) {
  return out << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}

bool Has(const std::vector<std::string>& states, const std::string& state) {
  return std::find(states.begin(), states.end(), state) != states.end();
}

// How the window manager has the window: its state property, the client's place and the
// frame's.
struct Look {
  std::vector<std::string> states;
  Rect client, frame;

  bool fullScreen() const { return Has(states, kFullScreen); }
  bool maximised() const { return Has(states, kMaximisedVert) && Has(states, kMaximisedHorz); }
};

std::ostream& operator<<(std::ostream& out, const Look& l) {
  out << "client " << l.client << ", frame " << l.frame << ", state {";
  for (const std::string& s : l.states)
    out << " " << s;
  return out << " }";
}

class FullScreen : public ::testing::TestWithParam<Sequence> {
 protected:
  void SetUp() override { ASSERT_TRUE(x_.ok()) << "Xvfb or openbox did not start"; }

  std::optional<Look> look(unsigned long window) {
    std::optional<Rect> client = x_.Geometry(window), frame = x_.FrameGeometry(window);
    if (!client || !frame) return std::nullopt;
    return Look{x_.NetWmState(window), *client, *frame};
  }

  // The window once its look holds `settled` and stays the same between two looks: the
  // window manager moves and resizes a window in separate steps (the last look taken at the
  // deadline).
  Look waitLook(unsigned long window, const std::function<bool(const Look&)>& settled) {
    std::optional<Look> now, last;
    WaitUntil([&] {
      last = std::move(now);
      now = look(window);
      return now && last && settled(*now) && now->client == last->client &&
             now->frame == last->frame && now->states == last->states;
    });
    return now.value_or(Look{});
  }

  bool toggle(unsigned long window, Toggle t, const Look& current) {
    switch (t) {
      case Toggle::F11:
        return x_.PressKey(window, "F11");
      case Toggle::Escape:
        return x_.PressKey(window, "Escape");
      case Toggle::DoubleClick:
        return x_.DoubleClick(window, current.client.width / 2, current.client.height / 2);
      case Toggle::WindowManager:
        x_.ToggleNetWmState(window, kFullScreen);
        return true;
    }
    return false;
  }

  XServer x_{WindowManager::Openbox};
  TempDir dir_;
};

TEST_P(FullScreen, IsTheWindowManagersAndLeavingGivesTheWindowBackAsItWas) {
  const Sequence& sequence = GetParam();
  ASSERT_TRUE(MakeQuadrants(dir_.file("quadrants.png"), 400, 300));
  Process host({HostPath(), dir_.file("quadrants.png")}, x_.ClientEnv(), dir_.file("host.stderr"));
  unsigned long window = 0;
  ASSERT_TRUE(WaitUntil([&] { return (window = x_.FindWindow(kTitle)) != 0; }, kStartDeadline))
      << ReadFile(dir_.file("host.stderr"));
  ASSERT_TRUE(WaitUntil([&] {
    std::optional<Image> shot = x_.Capture(window);
    return shot && FindColour(*shot, kYellow).count > 2000;
  }));

  if (sequence.maximised) x_.AddNetWmState(window, kMaximisedVert, kMaximisedHorz);
  const Look before = waitLook(window, [&](const Look& l) {
    return l.maximised() == sequence.maximised && !l.fullScreen() &&
           (!sequence.maximised || l.frame.width == kScreen.width);
  });
  ASSERT_EQ(before.maximised(), sequence.maximised) << before;
  ASSERT_GT(before.client.y, before.frame.y) << "no title bar above the picture: " << before;

  bool full = false;
  int step = 0;
  for (Toggle t : sequence.toggles) {
    SCOPED_TRACE("toggle " + std::to_string(++step));
    const Look current = *look(window);
    ASSERT_TRUE(toggle(window, t, current));
    full = t == Toggle::Escape ? false : !full;
    const Look now = waitLook(window, [&](const Look& l) {
      return full ? l.fullScreen() && l.client == kScreen && l.frame == kScreen
                  : !l.fullScreen() && l.client == before.client && l.frame == before.frame;
    });
    if (full) {
      // The whole screen and nothing of the frame on it.
      EXPECT_TRUE(now.fullScreen()) << now;
      EXPECT_EQ(now.client, kScreen) << now;
      EXPECT_EQ(now.frame, kScreen) << now;
    } else {
      EXPECT_FALSE(now.fullScreen()) << now;
      EXPECT_EQ(now.client, before.client) << now;
      EXPECT_EQ(now.frame, before.frame) << now;
      EXPECT_EQ(now.maximised(), sequence.maximised) << now;
    }
  }
  if (!full) {
    // The title bar, above the picture inside the frame, is on the screen to grab.
    const Look after = *look(window);
    EXPECT_GE(after.frame.y, 0) << after;
    EXPECT_GT(after.client.y, after.frame.y) << after;
    EXPECT_GE(after.frame.x, 0) << after;
    EXPECT_LE(after.frame.x + after.frame.width, kScreen.width) << after;
  }

  x_.RequestClose(window);
  EXPECT_EQ(host.ReadLine(), "result: ok");
  EXPECT_EQ(host.Wait(), 0);
}

using enum Toggle;

INSTANTIATE_TEST_SUITE_P(
    Toggles, FullScreen,
    ::testing::Values(
        Sequence{"F11", false, {F11}}, Sequence{"F11Twice", false, {F11, F11}},
        Sequence{"F11DoubleClick", false, {F11, DoubleClick}},
        Sequence{"F11Esc", false, {F11, Escape}},
        Sequence{"DoubleClickTwice", false, {DoubleClick, DoubleClick}},
        Sequence{"DoubleClickEsc", false, {DoubleClick, Escape}},
        Sequence{"F11EscF11F11Esc", false, {F11, Escape, F11, F11, Escape}},
        Sequence{"MixedEightTimes",
                 false,
                 {F11, Escape, DoubleClick, F11, F11, DoubleClick, DoubleClick, Escape, Escape}},
        // Full screen the window manager ends or grants by its own means is the session's too:
        // the next F11 or double-click acts from there.
        Sequence{"F11WindowManagerF11Esc", false, {F11, WindowManager, F11, Escape}},
        Sequence{"WindowManagerF11DoubleClick", false, {WindowManager, F11, DoubleClick}},
        Sequence{"WindowManagerTwiceDoubleClickWindowManager",
                 false,
                 {WindowManager, WindowManager, DoubleClick, WindowManager}},
        Sequence{"MaximisedF11Esc", true, {F11, Escape}},
        Sequence{"MaximisedDoubleClickF11F11Esc", true, {DoubleClick, F11, F11, Escape}}),
    [](const ::testing::TestParamInfo<Sequence>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
