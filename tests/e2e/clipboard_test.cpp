// Ctrl+C in the viewer under a window manager puts the picture on the X clipboard, where
// another program (xclip) reads it: as a PNG at the picture's full resolution, and as the
// entry's own bytes under their type.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "picture/decode.h"
#include "support/photo.h"

namespace e2e {
namespace {

constexpr char kTitle[] = "photo.jpg — Picture Viewer";

class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x_.ok()) << "Xvfb or openbox did not start"; }

  // What xclip, a client of its own, reads of the clipboard as `type`; empty when nothing.
  std::string paste(const std::string& type) {
    const std::string out = dir_.file("pasted");
    const std::string command = "xclip -selection clipboard -t '" + type + "' -o > '" + out +
                                "' 2>>'" + dir_.file("xclip.err") + "'";
    if (!host::Run({"sh", "-c", command}, x_.ClientEnv())) return {};
    return ReadFile(out);
  }

  XServer x_{WindowManager::Openbox};
  TempDir dir_;
};

TEST_F(Clipboard, CtrlCGivesOtherProgramsTheFullPictureAndItsBytes) {
  const testsupport::Bytes jpeg =
      testsupport::EncodeJpeg(testsupport::PhotoPixels(2400, 1600, {}), 90);
  WriteFile(dir_.file("photo.jpg"),
            std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
  Process host({HostPath(), dir_.file("photo.jpg")}, x_.ClientEnv(), dir_.file("host.stderr"));
  unsigned long window = 0;
  ASSERT_TRUE(WaitUntil([&] { return (window = x_.FindWindow(kTitle)) != 0; }, kStartDeadline))
      << ReadFile(dir_.file("host.stderr"));
  ASSERT_TRUE(WaitUntil([&] { return x_.Viewable(window); }));

  // The photo on screen, not the empty view it comes into: before it, there is nothing to copy.
  ASSERT_TRUE(WaitUntil([&] {
    std::optional<Image> shot = x_.Capture(window);
    if (!shot) return false;
    const std::uint8_t* middle = shot->at(shot->width / 2, shot->height / 2);
    return std::abs(middle[0] - 0x30) + std::abs(middle[1] - 0x30) + std::abs(middle[2] - 0x30) >
           24;
  }));
  // Ctrl+C again while nothing has come: a slow plug-in (a sanitizer's) may take the first key
  // before its picture; the copy under way goes on through a second press.
  std::string targets;
  bool copied = false;
  for (int press = 0; press < 10 && !copied; ++press) {
    ASSERT_TRUE(x_.PressKey(window, "ctrl+c"));
    copied = WaitUntil(
        [&] {
          targets = paste("TARGETS");
          return targets.find("image/png") != std::string::npos;
        },
        std::chrono::seconds(3));
  }
  ASSERT_TRUE(copied) << ReadFile(dir_.file("xclip.err"));
  EXPECT_NE(targets.find("image/jpeg"), std::string::npos) << targets;

  const std::string png = paste("image/png");
  const picture::Decoded pasted =
      picture::Decode({}, std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
  ASSERT_TRUE(pasted.Image) << pasted.Err.text();
  EXPECT_EQ(pasted.Image->Width, 2400);
  EXPECT_EQ(pasted.Image->Height, 1600);
  EXPECT_EQ(paste("image/jpeg"), std::string(jpeg.begin(), jpeg.end()));

  x_.RequestClose(window);
  EXPECT_EQ(host.ReadLine(), "result: ok");
  EXPECT_EQ(host.Wait(), 0);
}

}  // namespace
}  // namespace e2e
