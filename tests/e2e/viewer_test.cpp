// The real demo host and plug-in under a private X server, used the way a person uses them:
// pictures are opened from the command line, the window is looked at, keys are pressed and the
// window is closed. Screenshots land in <build>/e2e-shots/.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>

#include "e2e/harness.h"

namespace e2e {
namespace {

constexpr char kTitleSuffix[] = " — Picture Viewer";

class Viewer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x_.ok()) << "Xvfb did not start"; }

  std::unique_ptr<Process> StartHost(std::vector<std::string> args) {
    args.insert(args.begin(), HostPath());
    return std::make_unique<Process>(args, x_.ClientEnv(), dir_.file("host.stderr"));
  }
  std::string HostStderr() const { return ReadFile(dir_.file("host.stderr")); }

  // The window once it shows `name`'s title.
  unsigned long WaitWindow(const std::string& name, Duration deadline = kStartDeadline) {
    unsigned long w = 0;
    WaitUntil([&] { return (w = x_.FindWindow(name + kTitleSuffix)) != 0; }, deadline);
    return w;
  }

  // A screenshot once `shown` holds for it (the last one taken at the deadline).
  std::optional<Image> WaitShot(unsigned long window,
                                const std::function<bool(const Image&)>& shown,
                                const std::string& shotName) {
    std::optional<Image> shot;
    WaitUntil([&] {
      shot = x_.Capture(window);
      return shot && shown(*shot);
    });
    if (shot) shot->Save(ShotPath(shotName));
    return shot;
  }

  // Whether the host reported on standard error that `what` happened (its --timing lines).
  bool HostReported(const std::string& what) {
    return HostStderr().find(what) != std::string::npos;
  }

  XServer x_;
  TempDir dir_;
};

bool ShowsColour(const Image& shot, Rgb colour) {
  return FindColour(shot, colour).count > 2000;
}

bool ShowsQuadrants(const Image& shot) {
  return ShowsColour(shot, kRed) && ShowsColour(shot, kGreen) && ShowsColour(shot, kBlue) &&
         ShowsColour(shot, kYellow);
}

// The 4:3 quadrant picture, upright, fitted into the view and centred in it.
::testing::AssertionResult UprightFittedCentred(const Image& shot) {
  const ColourArea red = FindColour(shot, kRed), green = FindColour(shot, kGreen),
                   blue = FindColour(shot, kBlue), yellow = FindColour(shot, kYellow);
  std::ostringstream where;
  for (auto [name, a] :
       {std::pair{"red", red}, {"green", green}, {"blue", blue}, {"yellow", yellow}}) {
    where << name << " (" << a.minX << "," << a.minY << ")-(" << a.maxX << "," << a.maxY << ") ";
  }
  if (!(red.cx < green.cx && blue.cx < yellow.cx && red.cy < blue.cy && green.cy < yellow.cy)) {
    return ::testing::AssertionFailure() << "quadrants out of place: " << where.str();
  }
  const int left = std::min(red.minX, blue.minX), right = std::max(green.maxX, yellow.maxX);
  const int top = std::min(red.minY, green.minY), bottom = std::max(blue.maxY, yellow.maxY);
  const double width = right - left + 1, height = bottom - top + 1;
  if (std::abs(width / height - 4.0 / 3.0) > 0.03) {
    return ::testing::AssertionFailure() << "aspect " << width / height << ": " << where.str();
  }
  // Fitted: a 400x300 picture fills the view's height in a 960x720 window with room for the
  // toolbar and the status line, and sits in the middle across.
  if (height < 0.75 * shot.height || top < 10 || bottom > shot.height - 10) {
    return ::testing::AssertionFailure()
           << "not fitted between toolbar and status line: " << where.str();
  }
  if (std::abs((left + right) / 2.0 - shot.width / 2.0) > 3) {
    return ::testing::AssertionFailure() << "not centred across: " << where.str();
  }
  return ::testing::AssertionSuccess();
}

TEST_F(Viewer, ShowsThePictureFittedAndCentredAndClosingAnswersOk) {
  ASSERT_TRUE(MakeQuadrants(dir_.file("quadrants.png"), 400, 300));
  auto host = StartHost({dir_.file("quadrants.png")});
  unsigned long window = WaitWindow("quadrants.png");
  ASSERT_NE(window, 0u) << HostStderr();
  std::optional<Image> shot = WaitShot(window, ShowsQuadrants, "quadrants-png");
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->width, 960);
  EXPECT_EQ(shot->height, 720);
  EXPECT_TRUE(UprightFittedCentred(*shot));

  x_.RequestClose(window);
  EXPECT_EQ(host->ReadLine(), "result: ok");
  EXPECT_EQ(host->ReadToEnd(), "");
  EXPECT_EQ(host->Wait(), 0);
  EXPECT_EQ(HostStderr(), "");
}

TEST_F(Viewer, JpegWithExifOrientationSixIsShownUpright) {
  // Stored turned a quarter to the left; orientation 6 says to turn it right to show it.
  ASSERT_TRUE(MakeQuadrants(dir_.file("upright.png"), 400, 300));
  ASSERT_TRUE(RunConvert(
      {dir_.file("upright.png"), "-rotate", "-90", "-quality", "95", dir_.file("stored.jpg")}));
  WriteFile(dir_.file("sideways.jpg"), WithExifOrientation(ReadFile(dir_.file("stored.jpg")), 6));

  auto host = StartHost({dir_.file("sideways.jpg")});
  unsigned long window = WaitWindow("sideways.jpg");
  ASSERT_NE(window, 0u) << HostStderr();
  std::optional<Image> shot = WaitShot(window, ShowsQuadrants, "exif-orientation-6");
  ASSERT_TRUE(shot);
  EXPECT_TRUE(UprightFittedCentred(*shot));
  x_.RequestClose(window);
  EXPECT_EQ(host->ReadLine(), "result: ok");
  EXPECT_EQ(host->Wait(), 0);
}

TEST_F(Viewer, RightKeyShowsTheNextPictureOfTheFolder) {
  ASSERT_TRUE(MakeSolid(dir_.file("b.png"), 300, 200, "#0000ff"));
  ASSERT_TRUE(MakeSolid(dir_.file("a.png"), 300, 200, "#ff0000"));
  ASSERT_TRUE(MakeSolid(dir_.file("notes.txt"), 1, 1, "#000000"));  // not a picture by name
  auto host = StartHost({dir_.path()});
  unsigned long window = WaitWindow("a.png");
  ASSERT_NE(window, 0u) << HostStderr();
  ASSERT_TRUE(WaitShot(
      window, [](const Image& s) { return ShowsColour(s, kRed); }, "folder-a"));

  ASSERT_TRUE(x_.PressKey(window, "Right"));
  EXPECT_EQ(WaitWindow("b.png", kStepDeadline), window);
  std::optional<Image> shot = WaitShot(
      window, [](const Image& s) { return ShowsColour(s, kBlue) && !ShowsColour(s, kRed); },
      "folder-b");
  ASSERT_TRUE(shot);
  EXPECT_TRUE(ShowsColour(*shot, kBlue));

  x_.RequestClose(window);
  EXPECT_EQ(host->ReadLine(), "result: ok");
  EXPECT_EQ(host->Wait(), 0);
}

TEST_F(Viewer, ClosingAnswersTheActionAndThePluginServesTheNextOne) {
  ASSERT_TRUE(MakeQuadrants(dir_.file("q.jpg"), 400, 300));
  auto host = StartHost({"--repeat", "2", "--timing", dir_.file("q.jpg")});
  for (const char* action : {"open-1", "open-2"}) {
    SCOPED_TRACE(action);
    // The picture of this very action has arrived; only then is the window this action's.
    ASSERT_TRUE(WaitUntil(
        [&] {
          return HostReported(std::string("timing: ") + action + " entry 0 (q.jpg) delivered");
        },
        kStartDeadline))
        << HostStderr();
    unsigned long window = WaitWindow("q.jpg");
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(WaitShot(window, ShowsQuadrants, std::string("repeat-") + action));
    x_.RequestClose(window);
    EXPECT_EQ(host->ReadLine(), "result: ok");
  }
  EXPECT_EQ(host->ReadToEnd(), "");
  EXPECT_EQ(host->Wait(), 0);
  // Only the host's own timing report; nothing from the plug-in.
  std::istringstream lines(HostStderr());
  for (std::string line; std::getline(lines, line);)
    EXPECT_EQ(line.rfind("timing: ", 0), 0u) << line;
}

TEST_F(Viewer, BundledSamplesAllShow) {
  auto host = StartHost({"--timing"});
  const char* samples[] = {"01-jpeg.jpg",  "02-jpeg-exif-orientation-6.jpg",
                           "03-png.png",   "04-gif.gif",
                           "05-webp.webp", "06-tiff.tif",
                           "07-bmp.bmp"};
  unsigned long window = 0;
  int index = 0;
  for (const char* name : samples) {
    SCOPED_TRACE(name);
    if (index > 0) {
      ASSERT_TRUE(x_.PressKey(window, "Right"));
    }
    const std::string delivered = "entry " + std::to_string(index) + " (" + name + ") delivered";
    ASSERT_TRUE(WaitUntil([&] { return HostReported(delivered); }, kStartDeadline)) << HostStderr();
    window = WaitWindow(name, kStepDeadline);
    ASSERT_NE(window, 0u);
    // The sample fills the view across (3:2 in a wider-than-high view): the pixel a quarter in
    // from the left edge, at mid-height, belongs to the picture, not to the empty view.
    std::optional<Image> shot = WaitShot(
        window,
        [](const Image& s) {
          const std::uint8_t* p = s.at(s.width / 4, s.height / 2);
          return !(p[0] > 235 && p[1] > 235 && p[2] > 235);
        },
        std::string("sample-") + name);
    ASSERT_TRUE(shot);
    ++index;
  }
  x_.RequestClose(window);
  EXPECT_EQ(host->ReadLine(), "result: ok");
  EXPECT_EQ(host->Wait(), 0);
}

TEST_F(Viewer, PictureBeyondTheReadBudgetLeavesTheViewEmptyAndTheActionOk) {
  // Noise does not compress: far more than one 65536-byte chunk.
  ASSERT_TRUE(RunConvert({"-size", "400x300", "xc:", "+noise", "Random", dir_.file("noise.png")}));
  auto host = StartHost({"--entry-reads", "1", "--timing", dir_.file("noise.png")});
  unsigned long window = WaitWindow("noise.png");
  ASSERT_NE(window, 0u) << HostStderr();
  ASSERT_TRUE(WaitUntil([&] { return HostReported("timing: open-1 first content read"); }));
  // Painted (the toolbar's light background), with nothing in the middle of the view.
  std::optional<Image> shot = WaitShot(
      window,
      [](const Image& s) {
        const std::uint8_t* bar = s.at(s.width - 5, 5);
        const std::uint8_t* middle = s.at(s.width / 2, s.height / 2);
        return bar[0] > 200 && middle[0] > 250 && middle[1] > 250 && middle[2] > 250;
      },
      "over-budget");
  ASSERT_TRUE(shot);
  x_.RequestClose(window);
  EXPECT_EQ(host->ReadLine(), "result: ok");
  EXPECT_EQ(host->Wait(), 0);
  // One read was granted and served; the picture never completed.
  EXPECT_NE(HostStderr().find("timing: open-1 first content read"), std::string::npos);
  EXPECT_EQ(HostStderr().find("delivered"), std::string::npos);
}

// Pixels in the middle of the view that differ from their right neighbour by most of the range:
// a one-pixel checkerboard shown one picture pixel to a screen pixel has them all, fitted (an
// average of them, grey) none.
int sharpPixels(const Image& shot) {
  int sharp = 0;
  for (int y = shot.height / 2 - 50; y < shot.height / 2 + 50; ++y) {
    for (int x = shot.width / 2 - 50; x < shot.width / 2 + 50; ++x) {
      if (std::abs(int(shot.at(x, y)[0]) - int(shot.at(x + 1, y)[0])) > 200) ++sharp;
    }
  }
  return sharp;
}

// A large picture is shown fitted from a reduction to the view's size; at 100 % it shows its
// own pixels, loaded on demand without reading the entry again.
TEST_F(Viewer, HundredPercentShowsTheFullResolution) {
  ASSERT_TRUE(RunConvert({"-size", "3000x2000", "pattern:gray50", dir_.file("checker.png")}));
  auto host = StartHost({"--timing", dir_.file("checker.png")});
  unsigned long window = WaitWindow("checker.png");
  ASSERT_NE(window, 0u) << HostStderr();
  std::optional<Image> fitted = WaitShot(
      window,
      [](const Image& s) {
        const std::uint8_t* p = s.at(s.width / 2, s.height / 2);
        return p[0] > 100 && p[0] < 160;
      },
      "checker-fitted");
  ASSERT_TRUE(fitted);
  EXPECT_EQ(sharpPixels(*fitted), 0);

  ASSERT_TRUE(x_.PressKey(window, "1"));
  std::optional<Image> full = WaitShot(
      window, [](const Image& s) { return sharpPixels(s) > 9000; }, "checker-100");
  ASSERT_TRUE(full);
  EXPECT_GT(sharpPixels(*full), 9000);

  x_.RequestClose(window);
  EXPECT_EQ(host->ReadLine(), "result: ok");
  EXPECT_EQ(host->Wait(), 0);
  // One delivery of the entry: the full resolution came from what the plug-in kept.
  const std::string err = HostStderr();
  const std::size_t first = err.find("delivered");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(err.find("delivered", first + 1), std::string::npos);
}

TEST(HostWithPlugin, RefusedGrantIsPrintedAsTheResultWithStatusOne) {
  TempDir dir;
  ASSERT_TRUE(MakeSolid(dir.file("a.png"), 10, 10, "#ff0000"));
  Process host({HostPath(), "--chunk", "65537", dir.file("a.png")},
               {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + dir.path()}, dir.file("stderr"));
  EXPECT_EQ(host.ReadLine(kStartDeadline), "result: viewer_unavailable: invalid viewer reference");
  EXPECT_EQ(host.ReadToEnd(), "");
  EXPECT_EQ(host.Wait(), 1);
  EXPECT_EQ(ReadFile(dir.file("stderr")), "");
}

}  // namespace
}  // namespace e2e
