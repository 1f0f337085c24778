// A long session: the real demo host opens the same four pictures in one plug-in process
// action after action (--repeat), and the test acts as the user under a private X server with
// openbox: it waits for each picture, goes forward and back, zooms, and closes the window the
// way the window manager does. The plug-in's resident memory (VmRSS) is read from /proc after each
// action; the lowest of the five actions up to the 10th and the lowest of the last five must
// not differ by 50 MB or more. Between actions the plug-in may still hold memory of the last
// pictures (the allocator keeps large freed blocks as it sees fit, and the plug-in keeps a block
// of content for the next picture), and whether it does when the figure is read depends on
// timing: single readings swing by about 50 MB. A leak lifts the floor of every reading; what
// is held only at times does not.
//
// The number of actions is 15 by default; LUMASCOPE_SOAK_ACTIONS sets another (500 for the
// full soak run). Figures go to standard output.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "e2e/harness.h"
#include "support/pictures.h"

namespace e2e {
namespace {

using testsupport::MakeSolid;

constexpr int kDefaultActions = 15;
constexpr int kBaselineAction = 10;
constexpr int kWindowActions = 5;
constexpr double kMaxGrowthMegabytes = 50.0;
constexpr char kTitleSuffix[] = " — Picture Viewer";

int actionCount() {
  const char* text = std::getenv("LUMASCOPE_SOAK_ACTIONS");
  const int n = text ? std::atoi(text) : kDefaultActions;
  return n > kBaselineAction ? n : kDefaultActions;
}

TEST(Soak, ManyActionsInOneProcessKeepMemoryFlat) {
  XServer x{WindowManager::Openbox};
  ASSERT_TRUE(x.ok()) << "Xvfb or openbox did not start";
  TempDir dir;
  // Large enough for glibc to keep their freed memory in its arenas rather than unmapping
  // it at once; the JPEG is stored sideways, so it is turned through a buffer of its own.
  ASSERT_TRUE(MakeSolid(dir.file("stored.jpg"), 3000, 2000, "#ff0000"));
  WriteFile(dir.file("a.jpg"), WithExifOrientation(ReadFile(dir.file("stored.jpg")), 6));
  ASSERT_TRUE(MakeSolid(dir.file("b.png"), 2400, 1800, "#00ff00"));
  ASSERT_TRUE(MakeSolid(dir.file("c.gif"), 1000, 800, "#0000ff"));
  ASSERT_TRUE(MakeSolid(dir.file("d.tif"), 1800, 1200, "#ffff00"));
  struct Shown {
    const char* name;
    Rgb colour;
  };
  const Shown pictures[] = {
      {"a.jpg", kRed}, {"b.png", kGreen}, {"c.gif", kBlue}, {"d.tif", kYellow}};

  const int actions = actionCount();
  Process host({HostPath(), "--repeat", std::to_string(actions), dir.file("a.jpg"),
                dir.file("b.png"), dir.file("c.gif"), dir.file("d.tif")},
               x.ClientEnv(), dir.file("host.stderr"));

  auto waitShown = [&](const Shown& p) {
    unsigned long w = 0;
    const bool titled =
        WaitUntil([&] { return (w = x.FindWindow(std::string(p.name) + kTitleSuffix)) != 0; },
                  kStartDeadline);
    EXPECT_TRUE(titled) << p.name;
    if (!titled) return w;
    EXPECT_TRUE(WaitUntil([&] {
      std::optional<Image> shot = x.Capture(w);
      return shot && FindColour(*shot, p.colour).count > 5000;
    })) << p.name;
    return w;
  };

  pid_t plugin = -1;
  // The lowest readings of actions kBaselineAction - 4 to kBaselineAction, and of the last
  // kWindowActions actions.
  double baseline = std::numeric_limits<double>::infinity();
  double last = std::numeric_limits<double>::infinity();
  const auto started = std::chrono::steady_clock::now();
  for (int i = 1; i <= actions; ++i) {
    SCOPED_TRACE("action " + std::to_string(i));
    unsigned long w = waitShown(pictures[0]);
    ASSERT_NE(w, 0u);
    for (int k = 1; k < 4; ++k) {
      ASSERT_TRUE(x.PressKey(w, "Right"));
      w = waitShown(pictures[k]);
      ASSERT_NE(w, 0u);
    }
    // Back one, zoom out and to 100 %, then close.
    ASSERT_TRUE(x.PressKey(w, "Left"));
    ASSERT_TRUE(WaitUntil([&] { return x.FindWindow("c.gif" + std::string(kTitleSuffix)); }));
    ASSERT_TRUE(x.PressKey(w, "minus"));
    ASSERT_TRUE(x.PressKey(w, "1"));
    x.RequestClose(w);
    ASSERT_EQ(host.ReadLine(), "result: ok");
    if (plugin < 0) plugin = ChildOf(host.pid());
    ASSERT_GT(plugin, 0);
    const double rss = StatusMegabytes(plugin, "VmRSS");
    if (i > kBaselineAction - kWindowActions && i <= kBaselineAction)
      baseline = std::min(baseline, rss);
    if (i > actions - kWindowActions) last = std::min(last, rss);
    if (i % 10 == 0 || i == actions) {
      std::printf("soak: after %d actions (%.0f s) the plug-in's VmRSS is %.1f MB\n", i,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                  rss);
      std::fflush(stdout);
    }
    if (i == actions) {
      std::printf(
          "soak: growth of the lowest VmRSS of five actions, to action %d and to action "
          "%d: %.1f MB (limit %.0f MB)\n",
          kBaselineAction, actions, last - baseline, kMaxGrowthMegabytes);
      EXPECT_LT(last - baseline, kMaxGrowthMegabytes);
    }
  }
  EXPECT_EQ(host.ReadToEnd(), "");
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_EQ(ReadFile(dir.file("host.stderr")), "");
}

}  // namespace
}  // namespace e2e
