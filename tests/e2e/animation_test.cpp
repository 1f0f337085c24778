// An animated GIF through the real demo host and plug-in under a private X server with a window
// manager (openbox): the window shows its first frame, then its second at the first frame's
// delay, and closing answers the action. Screenshots land in <build>/e2e-shots/.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/animation_bytes.h"

namespace e2e {
namespace {

TEST(Animation, TheWindowShowsTheFirstFrameThenTheSecond) {
  XServer x{WindowManager::Openbox};
  ASSERT_TRUE(x.ok()) << "Xvfb or openbox did not start";
  TempDir dir;
  // Red for a second, then blue for three, for ever.
  const std::vector<std::array<std::uint8_t, 3>> palette{{255, 0, 0}, {0, 0, 255}};
  std::vector<testsupport::GifAnimFrame> frames{testsupport::SolidGifFrame(0, 0, 400, 300, 0),
                                                testsupport::SolidGifFrame(0, 0, 400, 300, 1)};
  frames[0].DelayCs = 100;
  frames[1].DelayCs = 300;
  const testsupport::Bytes gif = testsupport::AnimatedGif(400, 300, palette, frames);
  WriteFile(dir.file("moving.gif"), std::string(gif.begin(), gif.end()));

  Process host({HostPath(), dir.file("moving.gif")}, x.ClientEnv(), dir.file("host.stderr"));
  unsigned long window = 0;
  WaitUntil([&] { return (window = x.FindWindow("moving.gif — Picture Viewer")) != 0; },
            kStartDeadline);
  ASSERT_NE(window, 0u) << ReadFile(dir.file("host.stderr"));

  auto shotShowing = [&](Rgb colour, const std::string& name) {
    std::optional<Image> shot;
    WaitUntil([&] {
      shot = x.Capture(window);
      return shot && FindColour(*shot, colour).count > 2000;
    });
    if (shot) shot->Save(ShotPath(name));
    return shot && FindColour(*shot, colour).count > 2000;
  };
  EXPECT_TRUE(shotShowing(kRed, "animation-first-frame"));
  ASSERT_TRUE(shotShowing(kBlue, "animation-second-frame"));
  // The second frame in the first one's place: fitted as the first was, with no red left.
  const std::optional<Image> second = x.Capture(window);
  ASSERT_TRUE(second);
  EXPECT_EQ(FindColour(*second, kRed).count, 0);
  EXPECT_GT(FindColour(*second, kBlue).count, 100000);

  x.RequestClose(window);
  EXPECT_EQ(host.ReadLine(), "result: ok");
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_EQ(ReadFile(dir.file("host.stderr")), "");
}

}  // namespace
}  // namespace e2e
