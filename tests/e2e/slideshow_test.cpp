// The slideshow and the held animation through the real demo host and plug-in under a private X
// server with openbox, driven by the keys and the context menu as a user does. What the user
// sees is what is checked: the title and colour of the picture on show, the window manager's
// full-screen state, and the status bar's pixels (the same frame gives the same status line;
// another frame, another). Times are never measured: a show must move on by itself and in
// order, and a held animation must stay still over several of its frames' delays. Screenshots
// land in <build>/e2e-shots/.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/animation_bytes.h"
#include "support/pictures.h"

namespace e2e {
namespace {

using host::Rect;
using testsupport::MakeSolid;

constexpr char kTitleSuffix[] = " — Picture Viewer";
constexpr char kFullScreen[] = "_NET_WM_STATE_FULLSCREEN";
constexpr int kStatusRows = 20;
// Long enough for a sanitised plug-in to load and show a picture many times over; the slideshow
// and the animation below change what is on show every few seconds at most.
constexpr Duration kShowDeadline = std::chrono::seconds(60);
// How long nothing may change once the show is stopped or the animation held: several of the
// slideshow's intervals and many of the animation's frame delays.
constexpr Duration kStillFor = std::chrono::seconds(8);

bool FullScreen(XServer& x, unsigned long window) {
  const std::vector<std::string> states = x.NetWmState(window);
  return std::find(states.begin(), states.end(), kFullScreen) != states.end();
}

bool Shows(const Image& shot, Rgb colour) {
  return FindColour(shot, colour).count > 2000;
}

bool Same(const Image& a, const Image& b) {
  return a.width == b.width && a.height == b.height && a.rgb == b.rgb;
}

// Three pictures a slideshow goes round, at a 2 s interval chosen in the context menu, starts in
// full screen on S and moves on by itself in the selection's order, round to the first; Esc
// stops it and leaves full screen, and the picture then stays.
TEST(Slideshow, MovesOnByItselfInFullScreenUntilEscStopsItAndLeavesFullScreen) {
  XServer x{WindowManager::Openbox};
  ASSERT_TRUE(x.ok()) << "Xvfb or openbox did not start";
  TempDir dir;
  struct Picture {
    std::string name;
    Rgb colour;
    const char* hex;
  };
  const std::vector<Picture> pictures = {
      {"a.png", kRed, "#ff0000"}, {"b.png", kGreen, "#00ff00"}, {"c.png", kBlue, "#0000ff"}};
  for (const Picture& p : pictures)
    ASSERT_TRUE(MakeSolid(dir.file(p.name), 300, 200, p.hex));
  const std::vector<std::string> env = x.ClientEnv();
  std::string config;
  for (const std::string& entry : env) {
    if (entry.starts_with("XDG_CONFIG_HOME=")) config = entry.substr(entry.find('=') + 1);
  }
  Process host({HostPath(), dir.path()}, env, dir.file("host.stderr"));
  auto hostStderr = [&] { return ReadFile(dir.file("host.stderr")); };

  // The picture `p` on show in `window`, alone: its title and its colour.
  auto showing = [&](unsigned long window, const Picture& p) {
    if (x.Title(window) != p.name + kTitleSuffix) return false;
    std::optional<Image> shot = x.Capture(window);
    if (!shot || !Shows(*shot, p.colour)) return false;
    for (const Picture& other : pictures) {
      if (other.name != p.name && Shows(*shot, other.colour)) return false;
    }
    return true;
  };

  unsigned long window = 0;
  ASSERT_TRUE(
      WaitUntil([&] { return (window = x.FindWindow(pictures[0].name + kTitleSuffix)) != 0; },
                kStartDeadline))
      << hostStderr();
  ASSERT_TRUE(WaitUntil([&] { return showing(window, pictures[0]); }, kShowDeadline))
      << hostStderr();
  ASSERT_FALSE(FullScreen(x, window));

  // The menu ends with "Slideshow interval", "Slideshow in full screen" and "Enlarge small
  // pictures"; from no item chosen, Up chooses the last. The submenu opens on its first choice,
  // 1 s; the next is 2 s.
  const std::optional<Rect> place = x.Geometry(window);
  ASSERT_TRUE(place);
  ASSERT_TRUE(x.RightClick(window, place->width / 2, place->height / 2));
  ASSERT_TRUE(WaitUntil([&] { return x.FindMenu() != 0; })) << "no context menu";
  for (const char* key : {"Up", "Up", "Up", "Right", "Down", "Return"})
    ASSERT_TRUE(x.PressKeyInMenu(key)) << key;
  ASSERT_TRUE(WaitUntil([&] { return x.FindMenu() == 0; })) << "the menu stays open";
  // The keys chose the item meant: the choice is remembered as it is made.
  EXPECT_TRUE(WaitUntil([&] {
    return ReadFile(config + "/lumascope/lumascope.conf").find("seconds=2\n") != std::string::npos;
  })) << ReadFile(config + "/lumascope/lumascope.conf");

  ASSERT_TRUE(x.PressKey(window, "s"));
  EXPECT_TRUE(WaitUntil([&] { return FullScreen(x, window); })) << "the show is not in full screen";
  // No key is pressed from here: b, c and round to a come by themselves, in that order.
  for (std::size_t n : {1, 2, 0}) {
    const Picture& p = pictures[n];
    SCOPED_TRACE(p.name);
    ASSERT_TRUE(WaitUntil([&] { return showing(window, p); }, kShowDeadline))
        << "the show did not move on to " << p.name << "; title " << x.Title(window) << "; "
        << hostStderr();
    if (std::optional<Image> shot = x.Capture(window))
      shot->Save(ShotPath("slideshow-" + p.name.substr(0, p.name.find('.'))));
  }
  // Pressed as soon as a picture is on show, well before its interval ends.
  ASSERT_TRUE(x.PressKey(window, "Escape"));
  EXPECT_TRUE(WaitUntil([&] { return !FullScreen(x, window); })) << "still in full screen";
  const bool moved = WaitUntil([&] { return !showing(window, pictures[0]); }, kStillFor);
  EXPECT_FALSE(moved) << "the show went on after Esc, to " << x.Title(window);
  EXPECT_FALSE(FullScreen(x, window));

  x.RequestClose(window);
  EXPECT_EQ(host.ReadLine(), "result: ok");
  EXPECT_EQ(host.Wait(), 0);
}

// An animation of four coloured frames, each shown for half a second, for ever.
struct HeldAnimation : ::testing::Test {
  static constexpr std::array<Rgb, 4> kFrames{kRed, kGreen, kBlue, kYellow};

  // The index of the one frame whose colour fills the shot, or -1 (none, or a mixture).
  static int FrameShown(const Image& shot) {
    int shown = -1;
    for (int i = 0; i < static_cast<int>(kFrames.size()); ++i) {
      const std::int64_t count = FindColour(shot, kFrames[static_cast<std::size_t>(i)]).count;
      if (count > 20000) {
        if (shown >= 0) return -1;
        shown = i;
      } else if (count > 2000) {
        return -1;
      }
    }
    return shown;
  }

  // The frame on show and the status line under it, once two looks in a row agree.
  struct Look {
    int frame = -1;
    Image status;
  };
  std::optional<Look> settled(unsigned long window, const std::function<bool(const Look&)>& want) {
    std::optional<Look> last, result;
    WaitUntil(
        [&] {
          std::optional<Image> shot = x_.Capture(window);
          std::optional<Image> status = x_.CaptureBottom(window, kStatusRows);
          if (!shot || !status || status->height != kStatusRows) return false;
          Look now{FrameShown(*shot), std::move(*status)};
          const bool still = last && last->frame == now.frame && Same(last->status, now.status);
          last = std::move(now);
          if (still && last->frame >= 0 && want(*last)) result = last;
          return result.has_value();
        },
        kShowDeadline);
    return result;
  }

  XServer x_{WindowManager::Openbox};
  TempDir dir_;
};

// P holds the animation on its frame and the status line tells it (the line changes); "." steps
// one frame on, "," one back to the very frame and status line held first; P again lets it go
// on, and the status line is as it was while it played.
TEST_F(HeldAnimation, PHoldsItOnAFrameThatPeriodAndCommaStepAndPLetsItGoOn) {
  ASSERT_TRUE(x_.ok()) << "Xvfb or openbox did not start";
  const std::vector<std::array<std::uint8_t, 3>> palette{
      {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}};
  std::vector<testsupport::GifAnimFrame> frames;
  for (std::uint8_t i = 0; i < 4; ++i) {
    frames.push_back(testsupport::SolidGifFrame(0, 0, 400, 300, i));
    frames.back().DelayCs = 50;
  }
  const testsupport::Bytes gif = testsupport::AnimatedGif(400, 300, palette, frames);
  WriteFile(dir_.file("moving.gif"), std::string(gif.begin(), gif.end()));
  Process host({HostPath(), dir_.file("moving.gif")}, x_.ClientEnv(), dir_.file("host.stderr"));
  auto hostStderr = [&] { return ReadFile(dir_.file("host.stderr")); };

  unsigned long window = 0;
  ASSERT_TRUE(WaitUntil(
      [&] { return (window = x_.FindWindow("moving.gif — Picture Viewer")) != 0; }, kStartDeadline))
      << hostStderr();
  // Playing: two frames one after the other, under one status line.
  const std::optional<Look> first = settled(window, [](const Look&) { return true; });
  ASSERT_TRUE(first) << hostStderr();
  const std::optional<Look> playing =
      settled(window, [&](const Look& l) { return l.frame != first->frame; });
  ASSERT_TRUE(playing) << "the animation does not play";
  ASSERT_TRUE(Same(first->status, playing->status)) << "the status line changes as it plays";

  ASSERT_TRUE(x_.PressKey(window, "p"));
  const std::optional<Look> held =
      settled(window, [&](const Look& l) { return !Same(l.status, playing->status); });
  ASSERT_TRUE(held) << "the status line does not tell the held frame";
  if (std::optional<Image> shot = x_.Capture(window)) shot->Save(ShotPath("animation-held"));
  // Held: neither the picture nor the status line changes over many frames' delays.
  const bool changed = WaitUntil(
      [&] {
        std::optional<Image> shot = x_.Capture(window);
        std::optional<Image> status = x_.CaptureBottom(window, kStatusRows);
        return shot && status && (FrameShown(*shot) != held->frame || !Same(*status, held->status));
      },
      kStillFor);
  ASSERT_FALSE(changed) << "the held animation goes on";

  const int next = (held->frame + 1) % static_cast<int>(kFrames.size());
  ASSERT_TRUE(x_.PressKey(window, "period"));
  const std::optional<Look> stepped = settled(window, [&](const Look& l) {
    return l.frame == next && !Same(l.status, held->status) && !Same(l.status, playing->status);
  });
  EXPECT_TRUE(stepped) << "\".\" did not step one frame on, to frame " << next + 1;

  ASSERT_TRUE(x_.PressKey(window, "comma"));
  const std::optional<Look> back = settled(window, [&](const Look& l) {
    return l.frame == held->frame && Same(l.status, held->status);
  });
  EXPECT_TRUE(back) << "\",\" did not step back to the held frame";

  ASSERT_TRUE(x_.PressKey(window, "p"));
  const std::optional<Look> resumed = settled(window, [&](const Look& l) {
    return l.frame != held->frame && Same(l.status, playing->status);
  });
  EXPECT_TRUE(resumed) << "P again does not let the animation go on";

  x_.RequestClose(window);
  EXPECT_EQ(host.ReadLine(), "result: ok");
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_EQ(hostStderr(), "");
}

}  // namespace
}  // namespace e2e
