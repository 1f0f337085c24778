// Going back and forth through a folder with the real demo host and plug-in under a private X
// server with openbox: every picture shows each time the user comes to it, and the host hands
// each one out only once. Screenshots land in <build>/e2e-shots/.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/pictures.h"

namespace e2e {
namespace {

using testsupport::MakeSolid;

constexpr char kTitleSuffix[] = " — Picture Viewer";

bool Shows(const Image& shot, Rgb colour) {
  return FindColour(shot, colour).count > 2000;
}

// How often `text` occurs in `in`.
int Occurrences(const std::string& in, const std::string& text) {
  int n = 0;
  for (std::size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1))
    ++n;
  return n;
}

TEST(Navigation, RightRightLeftLeftShowsEveryPictureEachTime) {
  XServer x{WindowManager::Openbox};
  ASSERT_TRUE(x.ok()) << "Xvfb or openbox did not start";
  TempDir dir;
  struct Picture {
    std::string name;
    Rgb colour;
    const char* hex;
  };
  const std::vector<Picture> pictures = {{"a.png", kRed, "#ff0000"},
                                         {"b.png", kGreen, "#00ff00"},
                                         {"c.png", kBlue, "#0000ff"},
                                         {"d.png", kYellow, "#ffff00"}};
  for (const Picture& p : pictures)
    ASSERT_TRUE(MakeSolid(dir.file(p.name), 300, 200, p.hex));

  // Small pieces, so that a step can cancel a picture's read half-way.
  Process host({HostPath(), "--timing", "--chunk", "64", dir.path()}, x.ClientEnv(),
               dir.file("host.stderr"));
  auto hostStderr = [&] { return ReadFile(dir.file("host.stderr")); };

  unsigned long window = 0;
  const std::vector<std::pair<const char*, int>> steps = {
      {nullptr, 0}, {"Right", 1}, {"Right", 2}, {"Left", 1}, {"Left", 0}};
  int step = 0;
  for (auto [key, index] : steps) {
    const Picture& want = pictures[static_cast<std::size_t>(index)];
    SCOPED_TRACE(std::to_string(step) + ": " + want.name);
    if (key) {
      ASSERT_TRUE(x.PressKey(window, key));
    }
    unsigned long shown = 0;
    ASSERT_TRUE(WaitUntil([&] { return (shown = x.FindWindow(want.name + kTitleSuffix)) != 0; },
                          step == 0 ? kStartDeadline : kStepDeadline))
        << hostStderr();
    window = shown;
    std::optional<Image> shot;
    const bool ok = WaitUntil([&] {
      shot = x.Capture(window);
      if (!shot || !Shows(*shot, want.colour)) return false;
      for (const Picture& other : pictures) {
        if (other.name != want.name && Shows(*shot, other.colour)) return false;
      }
      return true;
    });
    if (shot) shot->Save(ShotPath("navigate-" + std::to_string(step) + "-" + want.name));
    ASSERT_TRUE(ok) << "the picture did not show; host: " << hostStderr();
    ++step;
  }

  x.RequestClose(window);
  EXPECT_EQ(host.ReadLine(), "result: ok");
  EXPECT_EQ(host.Wait(), 0);
  // Each picture was handed out whole exactly once, however often it was shown; the last one
  // at most once, when it was read ahead.
  const std::string report = hostStderr();
  for (int n = 0; n < 3; ++n) {
    const std::string delivered = "entry " + std::to_string(n) + " (" +
                                  pictures[static_cast<std::size_t>(n)].name + ") delivered";
    EXPECT_EQ(Occurrences(report, delivered), 1) << report;
  }
  EXPECT_LE(Occurrences(report, "entry 3 (d.png) delivered"), 1) << report;
}

}  // namespace
}  // namespace e2e
