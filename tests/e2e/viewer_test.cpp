// The real demo host and plug-in under a private X server with a window manager (openbox), used
// the way a person uses them: pictures are opened from the command line, the window is looked
// at, keys are pressed and the window is closed. Screenshots land in <build>/e2e-shots/.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "e2e/harness.h"
#include "picture/decode.h"
#include "picture/picture.h"
#include "picture/reduce.h"
#include "support/photo.h"
#include "support/pictures.h"

namespace e2e {
namespace {

using testsupport::MakeQuadrants;
using testsupport::MakeSolid;
using testsupport::RunConvert;

constexpr char kTitleSuffix[] = " — Picture Viewer";

class Viewer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x_.ok()) << "Xvfb or openbox did not start"; }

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

  XServer x_{WindowManager::Openbox};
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
  // Fitted: a 400x300 picture fills the view's height in a wider window with room for the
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

// Waits for the settled view: a shot taken while the window is still resizing or refitting (a
// slow machine, a sanitizer) shows the quadrants at a passing scale.
bool FittedQuadrants(const Image& shot) {
  return bool(UprightFittedCentred(shot));
}

TEST_F(Viewer, ShowsThePictureFittedAndCentredAndClosingAnswersOk) {
  ASSERT_TRUE(MakeQuadrants(dir_.file("quadrants.png"), 400, 300));
  auto host = StartHost({dir_.file("quadrants.png")});
  unsigned long window = WaitWindow("quadrants.png");
  ASSERT_NE(window, 0u) << HostStderr();
  std::optional<Image> shot = WaitShot(window, FittedQuadrants, "quadrants-png");
  ASSERT_TRUE(shot);
  // A first window, with nothing remembered, of a picture smaller than it: the least one, wide
  // enough for the whole toolbar.
  EXPECT_GE(shot->width, 640);
  EXPECT_LE(shot->width, 700);
  EXPECT_EQ(shot->height, 480);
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
  std::optional<Image> shot = WaitShot(window, FittedQuadrants, "exif-orientation-6");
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
                           "07-bmp.bmp",   "08-heic.heic",
                           "09-avif.avif", "10-jxl.jxl"};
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

// The box of a message in the view: black at 170 of 255 over the view's grey 48 leaves 16.
constexpr int kMessageBoxGrey = 48 * (255 - 170) / 255;

// The dark box of a message in the view, over the view's dark grey background, and where it
// lies: away from the toolbar and the status line, whose grey text is no box.
ColourArea MessageBox(const Image& shot) {
  ColourArea box;
  box.minX = shot.width;
  box.minY = shot.height;
  for (int y = 60; y < shot.height - 60; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const std::uint8_t* p = shot.at(x, y);
      if (std::abs(p[0] - kMessageBoxGrey) > 6 || std::abs(p[1] - kMessageBoxGrey) > 6 ||
          std::abs(p[2] - kMessageBoxGrey) > 6) {
        continue;
      }
      ++box.count;
      box.minX = std::min(box.minX, x);
      box.maxX = std::max(box.maxX, x);
      box.minY = std::min(box.minY, y);
      box.maxY = std::max(box.maxY, y);
    }
  }
  return box;
}

// A picture that cannot be shown is said so in the middle of the view; the action still ends
// well.
TEST_F(Viewer, PictureBeyondTheReadBudgetIsSaidSoInTheViewAndTheActionOk) {
  // Noise does not compress: far more than one 65536-byte chunk.
  ASSERT_TRUE(RunConvert({"-size", "400x300", "xc:", "+noise", "Random", dir_.file("noise.png")}));
  auto host = StartHost({"--entry-reads", "1", "--timing", dir_.file("noise.png")});
  unsigned long window = WaitWindow("noise.png");
  ASSERT_NE(window, 0u) << HostStderr();
  ASSERT_TRUE(WaitUntil([&] { return HostReported("timing: open-1 first content read"); }));
  std::optional<Image> shot = WaitShot(
      window, [](const Image& s) { return MessageBox(s).count > 2000; }, "message-in-view");
  ASSERT_TRUE(shot);
  const ColourArea box = MessageBox(*shot);
  EXPECT_GT(box.count, 2000);
  // In the middle of the view (below the toolbar, above the status line), with light text in it.
  EXPECT_NEAR((box.minX + box.maxX) / 2.0, shot->width / 2.0, 3);
  EXPECT_NEAR((box.minY + box.maxY) / 2.0, shot->height / 2.0, 40);
  int light = 0;
  for (int y = box.minY; y <= box.maxY; ++y) {
    for (int x = box.minX; x <= box.maxX; ++x)
      light += shot->at(x, y)[0] > 200;
  }
  EXPECT_GT(light, 200);
  x_.RequestClose(window);
  EXPECT_EQ(host->ReadLine(), "result: ok");
  EXPECT_EQ(host->Wait(), 0);
  // One read was granted and served; the picture never completed.
  EXPECT_NE(HostStderr().find("timing: open-1 first content read"), std::string::npos);
  EXPECT_EQ(HostStderr().find("delivered"), std::string::npos);
}

// Full screen shows the picture alone on black, fitted to the whole screen; Esc gives back the
// window as it was.
TEST_F(Viewer, FullScreenShowsThePictureAloneOnBlack) {
  ASSERT_TRUE(MakeQuadrants(dir_.file("quadrants.png"), 400, 300));
  auto host = StartHost({dir_.file("quadrants.png")});
  unsigned long window = WaitWindow("quadrants.png");
  ASSERT_NE(window, 0u) << HostStderr();
  const std::optional<Image> windowed = WaitShot(window, FittedQuadrants, "windowed");
  ASSERT_TRUE(windowed);

  ASSERT_TRUE(x_.PressKey(window, "F11"));
  std::optional<Image> shot = WaitShot(
      window,
      [](const Image& s) {
        // Refitted to the screen, not only on it.
        return s.width == 1280 && s.height == 1024 && ShowsQuadrants(s) &&
               FindColour(s, kYellow).maxX >= 1277;
      },
      "fullscreen");
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->width, 1280);
  EXPECT_EQ(shot->height, 1024);
  // 4:3 on a 5:4 screen: the whole width, black bands above and below, no toolbar, no status
  // bar.
  const ColourArea red = FindColour(*shot, kRed), yellow = FindColour(*shot, kYellow);
  // Within the view's fitting margin of 2 pixels.
  EXPECT_LE(red.minX, 2);
  EXPECT_GE(yellow.maxX, 1277);
  EXPECT_NEAR(yellow.maxY - red.minY + 1, 960, 4);
  int dark = 0, band = 0;
  for (int y : {0, 10, 20, shot->height - 20, shot->height - 10, shot->height - 1}) {
    for (int x = 0; x < shot->width; ++x, ++band) {
      const std::uint8_t* p = shot->at(x, y);
      dark += p[0] < 16 && p[1] < 16 && p[2] < 16;
    }
  }
  EXPECT_EQ(dark, band);

  ASSERT_TRUE(x_.PressKey(window, "Escape"));
  const int width = windowed->width;
  shot = WaitShot(
      window, [&](const Image& s) { return s.width == width && FittedQuadrants(s); },
      "windowed-again");
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->height, windowed->height);
  EXPECT_TRUE(UprightFittedCentred(*shot));
  x_.RequestClose(window);
  EXPECT_EQ(host->ReadLine(), "result: ok");
  EXPECT_EQ(host->Wait(), 0);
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
  // Fitted and settled: a view that changed size after the load may show a stand-in for a
  // moment, until the reduction to its new size is made.
  std::optional<Image> fitted = WaitShot(
      window,
      [](const Image& s) {
        const std::uint8_t* p = s.at(s.width / 2, s.height / 2);
        return p[0] > 100 && p[0] < 160 && sharpPixels(s) == 0;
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

// The first run of at least `run` near-black pixels met going from (x, y) by (dx, dy): the
// steps at which it begins and ends; none when there is no such run.
std::optional<std::pair<int, int>> darkRun(const Image& shot, int x, int y, int dx, int dy,
                                           int run) {
  int start = -1, length = 0, at = 0;
  for (; x >= 0 && y >= 0 && x < shot.width && y < shot.height; x += dx, y += dy, ++at) {
    const std::uint8_t* p = shot.at(x, y);
    if (p[0] < 24 && p[1] < 24 && p[2] < 24) {
      if (length++ == 0) start = at;
    } else {
      if (length >= run) return std::pair{start, at - 1};
      length = 0;
    }
  }
  return std::nullopt;
}

// Where the picture lies on screen and its scale down; across, the picture's whole columns
// make a scale of their own (`across`), as a picture loaded for the view has whole pixels both
// ways.
struct Placement {
  double x0 = 0, y0 = 0, scale = 0, across = 0;
};

// The picture placed at `at` (device pixels, fractions included) and reduced (picture::Reduce)
// onto the screen's pixels, in a copy of the shot. The reduction runs on the picture padded
// with the view's background `back` so that its pixels fall on the screen's: the padding is
// whole picture pixels, off by at most half of one from the true placement, a fifth of a screen
// pixel at the scales used here.
Image reducedOnScreen(const Image& shot, const picture::Picture& picture, Placement at,
                      std::uint8_t back) {
  const int left = static_cast<int>(std::floor(at.x0)), top = static_cast<int>(std::floor(at.y0));
  const int width = static_cast<int>(std::ceil(at.x0 + picture.Width * at.across)) - left;
  const int height = static_cast<int>(std::ceil(at.y0 + picture.Height * at.scale)) - top;
  const auto padLeft = std::lround((at.x0 - left) / at.across);
  const auto padTop = std::lround((at.y0 - top) / at.scale);
  const std::int64_t canvasWidth =
      std::max(std::lround(width / at.across), padLeft + picture.Width);
  const std::int64_t canvasHeight =
      std::max(std::lround(height / at.scale), padTop + picture.Height);
  std::unique_ptr<picture::Picture> canvas = picture::Picture::Zeroed(canvasWidth, canvasHeight);
  std::fill(canvas->Pixels.get(), canvas->Pixels.get() + canvas->ByteSize(), back);
  for (std::int64_t y = 0; y < picture.Height; ++y)
    std::memcpy(canvas->Row(y + padTop) + padLeft * 4, picture.Row(y),
                static_cast<std::size_t>(picture.Width) * 4);
  const std::unique_ptr<picture::Picture> reduced = picture::Reduce(*canvas, width, height);
  Image out = shot;
  for (int y = 0; y < height && y + top < out.height; ++y) {
    for (int x = 0; x < width && x + left < out.width; ++x)
      std::memcpy(&out.rgb[(static_cast<std::size_t>(y + top) * out.width + x + left) * 3],
                  reduced->Row(y) + 4 * x, 3);
  }
  return out;
}

// The PSNR, in dB, of the shot against the reference over the picture's inside: the outermost
// two pixels round, whose coverage the screen snaps to whole pixels, are left out.
double insidePsnr(const Image& shot, const Image& reference, Placement at,
                  const picture::Picture& picture) {
  const int left = static_cast<int>(std::floor(at.x0)), top = static_cast<int>(std::floor(at.y0));
  const int right = static_cast<int>(std::ceil(at.x0 + picture.Width * at.across));
  const int bottom = static_cast<int>(std::ceil(at.y0 + picture.Height * at.scale));
  double error = 0, samples = 0;
  for (int y = top + 2; y < bottom - 2 && y < shot.height; ++y) {
    for (int x = left + 2; x < right - 2 && x < shot.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double d = static_cast<double>(shot.at(x, y)[c]) - reference.at(x, y)[c];
        error += d * d;
      }
      samples += 3;
    }
  }
  return error == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * samples / error);
}

// A picture of the finest detail (1-pixel checkerboard and lines, zone plates, small text,
// 1-pixel colour stripes, in a black frame) fitted into the window through the real host and
// plug-in is on screen as its anti-aliased reduction, not as the aliasing of sampling it: the
// screenshot compared with the picture reduced (picture::Reduce) where it lies, as the plug-in
// reduces it: from the decode for the view it knew as the decode began, or from the picture
// loaded for the largest view the window may take (full screen's) where the view changed. The
// screen snaps the picture's edges to whole pixels, so its placement is found to an eighth of a
// pixel as the one that matches best. Both pictures are saved beside the other screenshots.
TEST_F(Viewer, FittedFineDetailIsOnScreenAsItsReduction) {
  constexpr int kWidth = 2400, kHeight = 1800;
  const testsupport::RgbPixels rgb = testsupport::FineDetailPixels(kWidth, kHeight);
  const testsupport::Bytes png = testsupport::EncodePng(rgb);
  WriteFile(dir_.file("fine.png"),
            std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  std::unique_ptr<picture::Picture> picture = picture::Picture::Zeroed(kWidth, kHeight);
  for (std::size_t i = 0, o = 0; i < rgb.Rgb.size(); i += 3, o += 4) {
    std::memcpy(picture->Pixels.get() + o, rgb.Rgb.data() + i, 3);
    picture->Pixels[o + 3] = 255;
  }
  // Full screen's view: the 1280 × 1024 screen less fitInView's margin of 2 on each side.
  const picture::PixelSize largest = picture::FittedSize({kWidth, kHeight}, {1276, 1020});
  const std::unique_ptr<picture::Picture> loaded =
      picture::Reduce(*picture, largest.Width, largest.Height);
  ASSERT_TRUE(loaded);

  auto host = StartHost({dir_.file("fine.png")});
  unsigned long window = WaitWindow("fine.png");
  ASSERT_NE(window, 0u) << HostStderr();
  // The frame of the picture, fitted to the view's height: a band of black down the middle and
  // one across, in the picture's shape. A dark mark over the view while the picture loads (the
  // busy mark) is a band of black too, but not in that shape.
  auto fitted = [](const Image& s) {
    const auto top = darkRun(s, s.width / 2, 0, 0, 1, 10);
    const auto bottom = darkRun(s, s.width / 2, s.height - 1, 0, -1, 10);
    if (!top || !bottom) return false;
    const int firstRow = top->first, lastRow = s.height - 1 - bottom->first;
    const auto left = darkRun(s, 0, (firstRow + lastRow) / 2, 1, 0, 10);
    const auto right = darkRun(s, s.width - 1, (firstRow + lastRow) / 2, -1, 0, 10);
    if (!left || !right) return false;
    const double columns = s.width - right->first - left->first;
    return std::abs(static_cast<double>(lastRow - firstRow + 1) / kHeight * kWidth - columns) <=
           1.0;
  };
  std::optional<Image> shot = WaitShot(window, fitted, "fine-detail-fitted");
  ASSERT_TRUE(shot);
  const auto top = darkRun(*shot, shot->width / 2, 0, 0, 1, 10);
  const auto bottom = darkRun(*shot, shot->width / 2, shot->height - 1, 0, -1, 10);
  ASSERT_TRUE(top && bottom);
  const int firstRow = top->first, lastRow = shot->height - 1 - bottom->first;
  const int middle = (firstRow + lastRow) / 2;
  const auto left = darkRun(*shot, 0, middle, 1, 0, 10);
  const auto right = darkRun(*shot, shot->width - 1, middle, -1, 0, 10);
  ASSERT_TRUE(left && right);
  const int firstColumn = left->first, lastColumn = shot->width - 1 - right->first;
  // Fitted to the height: the picture covers whole rows, so the scale is exact.
  const double scale = static_cast<double>(lastRow - firstRow + 1) / kHeight;
  EXPECT_NEAR(scale * kWidth, lastColumn - firstColumn + 1, 1.0);
  const std::uint8_t back = shot->at(firstColumn - 2, middle)[0];

  double best = 0;
  Placement bestAt;
  std::optional<Image> reference;
  // The view shown is reduced from the decode itself where the plug-in knew it as the decode
  // began, else from the picture loaded for the largest view.
  for (const picture::Picture* from : {picture.get(), loaded.get()}) {
    // The scale of that picture onto the screen.
    const double down =
        static_cast<double>(lastRow - firstRow + 1) / static_cast<double>(from->Height);
    const double across =
        std::round(down * static_cast<double>(from->Width)) / static_cast<double>(from->Width);
    for (int i = 0; i <= 8; ++i) {
      for (int j = 0; j <= 4; ++j) {
        const Placement at{firstColumn - 0.5 + i / 8.0, firstRow - 0.5 + j / 4.0, down, across};
        Image reduced = reducedOnScreen(*shot, *from, at, back);
        const double psnr = insidePsnr(*shot, reduced, at, *from);
        if (psnr > best) {
          best = psnr;
          bestAt = at;
          reference = std::move(reduced);
        }
      }
    }
  }
  reference->Save(ShotPath("fine-detail-fitted-reference"));
  RecordProperty("psnr_db", std::to_string(best));
  std::printf("fitted at %.4f from (%.3f, %.3f): %.2f dB\n", scale, bestAt.x0, bestAt.y0, best);
  // The window draws the reduction one pixel per device pixel: the shot is the reference to
  // within rounding. The two references are about 33 dB apart; drawn from the
  // picture's levels with a smooth last step, about 20.6 dB; sampled from the full picture,
  // about 13 dB.
  EXPECT_GE(best, 40.0);

  x_.RequestClose(window);
  EXPECT_EQ(host->ReadLine(), "result: ok");
  EXPECT_EQ(host->Wait(), 0);
}

}  // namespace
}  // namespace e2e
