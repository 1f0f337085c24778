// The habits of a viewer window, tried through the real demo host and plug-in under a private X
// server with a window manager (openbox), as a user meets them: the dark view around and under a
// picture, a small picture enlarged smoothly until the context menu's switch turns enlargement
// off for good, the window shaped to its first picture and coming back where the user left it,
// the zoom keys zooming about the middle of the view wherever the pointer rests, Space reading a
// tall picture down and then moving on, and the next picture at a kept zoom coming centred.
// Settings live in a folder of the test's own, shared by the plug-in processes that should
// remember. Screenshots land in <build>/e2e-shots/.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/harness.h"
#include "support/photo.h"
#include "support/pictures.h"

namespace e2e {
namespace {

using host::Rect;
using testsupport::MakeQuadrants;
using testsupport::MakeSolid;
using testsupport::RunConvert;

constexpr char kTitleSuffix[] = " — Picture Viewer";
constexpr Rect kScreen{0, 0, 1280, 1024};
constexpr Rgb kMagenta{255, 0, 255};

std::string Text(const Rect& r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) +
         "+" + std::to_string(r.y);
}

// The view's dark grey, exactly: a blend with anything else is not it.
bool ViewGrey(const std::uint8_t* p) {
  return std::abs(p[0] - 0x30) <= 2 && std::abs(p[1] - 0x30) <= 2 && std::abs(p[2] - 0x30) <= 2;
}

// The runs of the view's grey at least `least` long met going from (x, y) by (dx, dy), as the
// first and last coordinate along the way (y down a column, x across a row).
std::vector<std::pair<int, int>> GreyRuns(const Image& shot, int x, int y, int dx, int dy,
                                          int least) {
  std::vector<std::pair<int, int>> runs;
  int start = -1;
  const auto along = [&] { return dx != 0 ? x : y; };
  const auto close = [&](int end) {
    if (start >= 0 && end - start + 1 >= least) runs.emplace_back(start, end);
    start = -1;
  };
  for (; x >= 0 && y >= 0 && x < shot.width && y < shot.height; x += dx, y += dy) {
    if (!ViewGrey(shot.at(x, y))) {
      close(along() - 1);
    } else if (start < 0) {
      start = along();
    }
  }
  close(along() - 1);
  return runs;
}

// Whether every pixel of the rectangle (inclusive) is the view's grey.
::testing::AssertionResult AllGrey(const Image& shot, int left, int top, int right, int bottom) {
  for (int y = top; y <= bottom; ++y) {
    for (int x = left; x <= right; ++x) {
      const std::uint8_t* p = shot.at(x, y);
      if (!ViewGrey(p)) {
        return ::testing::AssertionFailure()
               << "(" << x << ", " << y << ") is rgb(" << int(p[0]) << ", " << int(p[1]) << ", "
               << int(p[2]) << "), not the view's #303030";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// A wide photo fitted across the view: bands of the view above and below it, equal (the photo
// is centred), and nothing but the view's grey in them from side to side.
::testing::AssertionResult PhotoOnGrey(const Image& shot) {
  const std::vector<std::pair<int, int>> runs = GreyRuns(shot, shot.width / 2, 0, 0, 1, 20);
  if (runs.size() != 2) {
    return ::testing::AssertionFailure()
           << runs.size() << " bands of the view's grey down the middle, not 2";
  }
  const auto [above, below] = std::pair{runs[0], runs[1]};
  if (std::abs((above.second - above.first) - (below.second - below.first)) > 2) {
    return ::testing::AssertionFailure() << "bands of " << above.second - above.first + 1 << " and "
                                         << below.second - below.first + 1 << " rows";
  }
  // Clear of the view's frame at the sides; the row next to the photo may blend with its edge.
  if (::testing::AssertionResult r =
          AllGrey(shot, 4, above.first, shot.width - 5, above.second - 1);
      !r) {
    return r << " above the photo";
  }
  if (::testing::AssertionResult r =
          AllGrey(shot, 4, below.first + 1, shot.width - 5, below.second);
      !r) {
    return r << " below the photo";
  }
  return ::testing::AssertionSuccess();
}

// A picture transparent but for a red rectangle in its middle, a quarter of it: the view's
// grey all across the middle row but for the rectangle (the view beside the picture and the
// picture's transparent part alike), and above and below the rectangle inside the picture.
::testing::AssertionResult ClearOnGrey(const Image& shot) {
  const ColourArea red = FindColour(shot, kRed);
  if (red.count < 10000) return ::testing::AssertionFailure() << "no red rectangle";
  const int middleRow = (red.minY + red.maxY) / 2, middleColumn = (red.minX + red.maxX) / 2;
  // The rectangle's edge may blend with the grey over two pixels.
  if (::testing::AssertionResult r = AllGrey(shot, 4, middleRow, red.minX - 3, middleRow); !r) {
    return r << " left of the rectangle";
  }
  if (::testing::AssertionResult r =
          AllGrey(shot, red.maxX + 3, middleRow, shot.width - 5, middleRow);
      !r) {
    return r << " right of the rectangle";
  }
  // The picture's transparent margin above and below the rectangle is half its height.
  const int margin = (red.maxY - red.minY) / 2 - 3;
  if (::testing::AssertionResult r =
          AllGrey(shot, middleColumn - 20, red.minY - margin, middleColumn + 20, red.minY - 3);
      !r) {
    return r << " above the rectangle";
  }
  if (::testing::AssertionResult r =
          AllGrey(shot, middleColumn - 20, red.maxY + 3, middleColumn + 20, red.maxY + margin);
      !r) {
    return r << " below the rectangle";
  }
  return ::testing::AssertionSuccess();
}

// Where a marker colour lies on screen: its middle and its size.
struct Marker {
  double x = 0, y = 0;
  int width = 0, height = 0;
};

std::optional<Marker> FindMarker(const Image& shot, Rgb colour) {
  const ColourArea a = FindColour(shot, colour);
  if (a.count < 100) return std::nullopt;
  return Marker{(a.minX + a.maxX) / 2.0, (a.minY + a.maxY) / 2.0, a.maxX - a.minX + 1,
                a.maxY - a.minY + 1};
}

std::ostream& operator<<(std::ostream& out, const Marker& m) {
  return out << m.width << "x" << m.height << " about (" << m.x << ", " << m.y << ")";
}

// The quadrants picture (top-left red) with a magenta marker of a tenth of its sides in its
// middle: where the marker is and how large says where the picture's middle is and its scale.
bool MakeMarkedQuadrants(const std::string& path, int width, int height) {
  const std::string half = std::to_string(width / 2) + "x" + std::to_string(height / 2);
  const int w = width / 10, h = height / 10;
  const int left = (width - w) / 2, top = (height - h) / 2;
  return RunConvert({"-size", half, "xc:#ff0000", "xc:#00ff00", "+append", "(", "-size", half,
                     "xc:#0000ff", "xc:#ffff00", "+append", ")", "-append", "-fill", "#ff00ff",
                     "-draw",
                     "rectangle " + std::to_string(left) + "," + std::to_string(top) + " " +
                         std::to_string(left + w - 1) + "," + std::to_string(top + h - 1),
                     path});
}

// The longest run of pixels other than the view's grey across row `y`: a picture's width on
// screen where the rest of the row is the view.
int PictureWidthAt(const Image& shot, int y) {
  int longest = 0, run = 0;
  for (int x = 0; x < shot.width; ++x) {
    run = ViewGrey(shot.at(x, y)) ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  return longest;
}

class Habits : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x_.ok()) << "Xvfb or openbox did not start"; }

  // The host with a client's environment; its settings in `settings` when one is given, so
  // that one run finds what another left there, and in a fresh folder otherwise.
  std::unique_ptr<Process> StartHost(const std::vector<std::string>& pictures,
                                     const std::string& settings = {}) {
    std::vector<std::string> args{HostPath()};
    args.insert(args.end(), pictures.begin(), pictures.end());
    std::vector<std::string> env = x_.ClientEnv();
    if (!settings.empty()) {
      for (std::string& entry : env) {
        if (entry.starts_with("XDG_CONFIG_HOME=")) entry = "XDG_CONFIG_HOME=" + settings;
      }
    }
    return std::make_unique<Process>(args, env, dir_.file("host.stderr"));
  }
  std::string HostStderr() const { return ReadFile(dir_.file("host.stderr")); }

  unsigned long WaitWindow(const std::string& name, Duration deadline = kStartDeadline) {
    unsigned long w = 0;
    WaitUntil([&] { return (w = x_.FindWindow(name + kTitleSuffix)) != 0; }, deadline);
    return w;
  }

  // A screenshot once `shown` holds for it and the next one is the same: a window still
  // resizing, scrolling or repainting (a slow machine, a sanitizer) shows passing states. The
  // last one taken at the deadline otherwise.
  std::optional<Image> SettledShot(unsigned long window,
                                   const std::function<bool(const Image&)>& shown,
                                   const std::string& shotName) {
    std::optional<Image> shot, last;
    WaitUntil([&] {
      last = std::move(shot);
      shot = x_.Capture(window);
      return shot && last && shot->width == last->width && shot->height == last->height &&
             shot->rgb == last->rgb && shown(*shot);
    });
    if (shot) shot->Save(ShotPath(shotName));
    return shot;
  }

  // The client area's place once it holds `placed` and stays the same between two looks: the
  // window manager moves and resizes in separate steps.
  std::optional<Rect> SettledPlace(unsigned long window,
                                   const std::function<bool(const Rect&)>& placed) {
    std::optional<Rect> now, last;
    WaitUntil([&] {
      last = now;
      now = x_.Geometry(window);
      return now && last && *now == *last && placed(*now);
    });
    return now;
  }

  // Closes the window as the window manager's button does; the action ends well.
  void Close(unsigned long window, Process& host) {
    x_.RequestClose(window);
    EXPECT_EQ(host.ReadLine(), "result: ok") << HostStderr();
    EXPECT_EQ(host.Wait(), 0);
  }

  XServer x_{WindowManager::Openbox};
  TempDir dir_;
};

// The view is one dark grey: around a photo, and under a picture's transparent part, where a
// white view, or a checkerboard, would show.
TEST_F(Habits, ViewIsOneDarkGreyAroundAPhotoAndUnderATransparentPicture) {
  const testsupport::Bytes jpeg =
      testsupport::EncodeJpeg(testsupport::PhotoPixels(600, 300, testsupport::PhotoLook{}), 90);
  WriteFile(dir_.file("a-photo.jpg"),
            std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
  ASSERT_TRUE(RunConvert({"-size", "400x300", "xc:none", "-fill", "#ff0000", "-draw",
                          "rectangle 100,75 299,224", "PNG32:" + dir_.file("b-clear.png")}));
  auto host = StartHost({dir_.path()});
  unsigned long window = WaitWindow("a-photo.jpg");
  ASSERT_NE(window, 0u) << HostStderr();
  std::optional<Image> shot = SettledShot(
      window, [](const Image& s) { return bool(PhotoOnGrey(s)); }, "habits-photo");
  ASSERT_TRUE(shot);
  EXPECT_TRUE(PhotoOnGrey(*shot));

  ASSERT_TRUE(x_.PressKey(window, "Right"));
  ASSERT_EQ(WaitWindow("b-clear.png", kStepDeadline), window);
  shot = SettledShot(
      window, [](const Image& s) { return bool(ClearOnGrey(s)); }, "habits-transparent");
  ASSERT_TRUE(shot);
  EXPECT_TRUE(ClearOnGrey(*shot));
  Close(window, *host);
}

// A 60 × 40 quadrants picture as the view shows it: its red quadrant's size, and how many
// columns between the red and the green quadrants are neither (the blend of a smooth
// enlargement; none where pixels are drawn as squares).
struct SmallLook {
  int redWidth = 0, redHeight = 0, blend = 0;
};

std::optional<SmallLook> LookAtSmall(const Image& shot) {
  const ColourArea red = FindColour(shot, kRed), green = FindColour(shot, kGreen),
                   blue = FindColour(shot, kBlue), yellow = FindColour(shot, kYellow);
  if (red.count < 200 || green.count < 200 || blue.count < 200 || yellow.count < 200) {
    return std::nullopt;
  }
  return SmallLook{red.maxX - red.minX + 1, red.maxY - red.minY + 1, green.minX - red.maxX - 1};
}

bool AtHundredPercent(const Image& shot) {
  const std::optional<SmallLook> l = LookAtSmall(shot);
  return l && std::abs(l->redWidth - 30) <= 1 && std::abs(l->redHeight - 20) <= 1;
}

// Fit enlarges a small picture smoothly, not as squares; the context menu's last item, the
// switch "Enlarge small pictures", turns that off, and the next plug-in process remembers it.
TEST_F(Habits, SmallPictureIsEnlargedSmoothlyUntilTheMenuSwitchTurnsThatOffForGood) {
  ASSERT_TRUE(MakeQuadrants(dir_.file("small.png"), 60, 40));
  const std::string settings = dir_.file("settings");
  auto host = StartHost({dir_.file("small.png")}, settings);
  unsigned long window = WaitWindow("small.png");
  ASSERT_NE(window, 0u) << HostStderr();
  std::optional<Image> shot = SettledShot(
      window,
      [](const Image& s) {
        const std::optional<SmallLook> l = LookAtSmall(s);
        return l && l->redWidth > 200;
      },
      "habits-small-enlarged");
  ASSERT_TRUE(shot);
  std::optional<SmallLook> look = LookAtSmall(*shot);
  ASSERT_TRUE(look);
  // Fitted into a 640 × 480 window about ten times over, the red quadrant's 30 columns and the
  // green's next to it blend over about ten screen columns.
  EXPECT_GT(look->redWidth, 200);
  EXPECT_GE(look->blend, 4) << "the enlargement is drawn as squares";

  ASSERT_TRUE(x_.RightClick(window, shot->width / 2, shot->height / 2));
  ASSERT_TRUE(WaitUntil([&] { return x_.FindMenu() != 0; })) << "no context menu";
  // From no item chosen, Up chooses the last one.
  ASSERT_TRUE(x_.PressKeyInMenu("Up"));
  ASSERT_TRUE(x_.PressKeyInMenu("Return"));
  EXPECT_TRUE(WaitUntil([&] { return x_.FindMenu() == 0; })) << "the menu stays open";
  shot = SettledShot(window, AtHundredPercent, "habits-small-not-enlarged");
  ASSERT_TRUE(shot);
  EXPECT_TRUE(AtHundredPercent(*shot));
  Close(window, *host);

  auto again = StartHost({dir_.file("small.png")}, settings);
  window = WaitWindow("small.png");
  ASSERT_NE(window, 0u) << HostStderr();
  shot = SettledShot(window, AtHundredPercent, "habits-small-not-enlarged-again");
  ASSERT_TRUE(shot);
  EXPECT_TRUE(AtHundredPercent(*shot)) << "the switch was not remembered";
  Close(window, *again);
}

// A first window with nothing remembered takes the shape of its first picture, centred on the
// screen; a window the user moved and resized comes back there in the next plug-in process,
// whatever its picture.
TEST_F(Habits, FirstWindowTakesItsPicturesShapeAndAMovedWindowComesBackWhereItWasLeft) {
  ASSERT_TRUE(MakeQuadrants(dir_.file("small.png"), 400, 300));
  ASSERT_TRUE(MakeQuadrants(dir_.file("wide.png"), 3000, 1500));
  const std::string settings = dir_.file("settings");
  const auto centred = [](const Rect& r) {
    return std::abs(2 * r.x + r.width - kScreen.width) <= 1 &&
           std::abs(2 * r.y + r.height - kScreen.height) <= 1;
  };

  // The least window round a picture smaller than it (640 × 480, or as much wider as its toolbar
  // needs whole with the desktop's font); a large one gets 80 % of the screen's width, its height
  // following the picture's shape (within 80 % of the screen's height).
  auto host = StartHost({dir_.file("small.png")}, settings);
  unsigned long window = WaitWindow("small.png");
  ASSERT_NE(window, 0u) << HostStderr();
  auto least = [](const Rect& r) { return r.width >= 640 && r.width <= 700 && r.height == 480; };
  std::optional<Rect> place = SettledPlace(window, least);
  ASSERT_TRUE(place);
  EXPECT_TRUE(least(*place)) << Text(*place);
  EXPECT_TRUE(centred(*place)) << Text(*place);
  {
    auto wide = StartHost({dir_.file("wide.png")});
    unsigned long w = WaitWindow("wide.png");
    ASSERT_NE(w, 0u) << HostStderr();
    const std::optional<Rect> r = SettledPlace(w, [](const Rect& r) { return r.width == 1024; });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->width, 1024) << Text(*r);
    EXPECT_GT(r->height, 480) << Text(*r);
    EXPECT_LE(r->height, 819) << Text(*r);
    EXPECT_TRUE(centred(*r)) << Text(*r);
    Close(w, *wide);
  }

  // The user gives the first window another place, and closes it by key.
  constexpr Rect kLeft{100, 150, 800, 500};
  x_.MoveResize(window, kLeft);
  place = SettledPlace(window, [&](const Rect& r) { return r == kLeft; });
  ASSERT_TRUE(place && *place == kLeft)
      << "the window manager did not move the window: " << (place ? Text(*place) : "gone");
  ASSERT_TRUE(x_.PressKey(window, "ctrl+w"));
  EXPECT_EQ(host->ReadLine(), "result: ok") << HostStderr();
  EXPECT_EQ(host->Wait(), 0);

  auto again = StartHost({dir_.file("wide.png")}, settings);
  window = WaitWindow("wide.png");
  ASSERT_NE(window, 0u) << HostStderr();
  place = SettledPlace(window, [&](const Rect& r) { return r == kLeft; });
  ASSERT_TRUE(place);
  EXPECT_TRUE(*place == kLeft) << "the window's place was not remembered: " << Text(*place);
  Close(window, *again);
}

// The zoom keys zoom about the middle of the view with the pointer resting over its corner (the
// wheel's place, not theirs); the next picture at the kept zoom comes centred, not at its
// top-left corner.
TEST_F(Habits, ZoomKeysKeepTheViewsMiddleAndTheNextPictureComesCentred) {
  ASSERT_TRUE(MakeMarkedQuadrants(dir_.file("a.png"), 400, 300));
  ASSERT_TRUE(MakeMarkedQuadrants(dir_.file("b.png"), 600, 400));
  auto host = StartHost({dir_.path()});
  unsigned long window = WaitWindow("a.png");
  ASSERT_NE(window, 0u) << HostStderr();
  // Fitted: all four quadrants whole, the marker in their middle.
  std::optional<Image> shot = SettledShot(
      window,
      [](const Image& s) {
        const std::optional<Marker> m = FindMarker(s, kMagenta);
        return m && m->width > 40 && FindColour(s, kRed).count > 10000 &&
               FindColour(s, kYellow).count > 10000 && !GreyRuns(s, 4, 0, 0, 1, 100).empty();
      },
      "habits-zoom-fitted");
  ASSERT_TRUE(shot);
  const std::optional<Marker> fitted = FindMarker(*shot, kMagenta);
  ASSERT_TRUE(fitted);
  // The fitted picture is centred in the view: its middle is the view's.
  const double middleX = fitted->x, middleY = fitted->y;

  // The pointer rests near the view's top-left corner, inside it.
  const std::vector<std::pair<int, int>> side = GreyRuns(*shot, 4, 0, 0, 1, 100);
  ASSERT_FALSE(side.empty());
  ASSERT_TRUE(x_.MovePointer(window, 12, side.front().first + 12));

  struct Step {
    const char* key;
    bool larger;
  };
  Marker before = *fitted;
  int step = 0;
  for (const Step& s : {Step{"plus", true}, Step{"plus", true}, Step{"minus", false}}) {
    SCOPED_TRACE(std::string("key ") + s.key);
    ASSERT_TRUE(x_.PressKey(window, s.key));
    const auto zoomed = [&](const Image& i) {
      const std::optional<Marker> m = FindMarker(i, kMagenta);
      return m && (s.larger ? m->width > before.width * 1.1 : m->width < before.width / 1.1) &&
             std::abs(m->x - middleX) <= 2 && std::abs(m->y - middleY) <= 2;
    };
    shot = SettledShot(window, zoomed, "habits-zoom-" + std::to_string(++step));
    ASSERT_TRUE(shot);
    const std::optional<Marker> now = FindMarker(*shot, kMagenta);
    ASSERT_TRUE(now);
    EXPECT_NEAR(now->x, middleX, 2) << *now;
    EXPECT_NEAR(now->y, middleY, 2) << *now;
    if (s.larger) {
      EXPECT_GT(now->width, before.width * 1.1) << *now;
    } else {
      EXPECT_LT(now->width, before.width / 1.1) << *now;
    }
    before = *now;
  }
  // Zoomed in past fit, whatever the steps were: b at this zoom is larger than the view both
  // ways, so that its top-left corner and its middle are different places to show it at.
  ASSERT_GT(before.width, fitted->width);

  // b's marker is 60 pixels wide against a's 40: at the same zoom it is half as wide again. The
  // picture covers the view, whose scroll bars now take a strip on two sides: its middle is
  // that of the part the quadrants cover.
  ASSERT_TRUE(x_.PressKey(window, "Right"));
  ASSERT_EQ(WaitWindow("b.png", kStepDeadline), window);
  const double width = before.width * 1.5;
  const auto offCentre = [](const Image& i, const Marker& m) {
    const ColourArea red = FindColour(i, kRed), yellow = FindColour(i, kYellow);
    return std::max(std::abs(m.x - (red.minX + yellow.maxX) / 2.0),
                    std::abs(m.y - (red.minY + yellow.maxY) / 2.0));
  };
  const auto centredAtKeptZoom = [&](const Image& i) {
    const std::optional<Marker> m = FindMarker(i, kMagenta);
    return m && std::abs(m->width - width) <= 3 && offCentre(i, *m) <= 2;
  };
  shot = SettledShot(window, centredAtKeptZoom, "habits-zoom-next");
  ASSERT_TRUE(shot);
  const std::optional<Marker> next = FindMarker(*shot, kMagenta);
  ASSERT_TRUE(next) << "the next picture's middle is not in the view";
  EXPECT_NEAR(next->width, width, 3) << *next;
  EXPECT_LE(offCentre(*shot, *next), 2) << *next;
  Close(window, *host);
}

// Space at 100 % reads a picture taller than the view down page by page and, at its bottom,
// moves on to the next picture.
TEST_F(Habits, SpaceReadsATallPictureDownAndThenMovesOn) {
  // Red to blue down 2300 rows, every page of it another; the last 100 rows yellow.
  ASSERT_TRUE(RunConvert({"-size", "400x2300", "gradient:#ff0000-#0000ff", "-size", "400x100",
                          "xc:#ffff00", "-append", dir_.file("a.png")}));
  ASSERT_TRUE(MakeSolid(dir_.file("b.png"), 300, 200, "#00ff00"));
  auto host = StartHost({dir_.path()});
  unsigned long window = WaitWindow("a.png");
  ASSERT_NE(window, 0u) << HostStderr();
  ASSERT_TRUE(SettledShot(
      window, [](const Image& s) { return PictureWidthAt(s, s.height / 2) > 50; },
      "habits-tall-fitted"));
  ASSERT_TRUE(x_.PressKey(window, "1"));
  std::optional<Image> shot = SettledShot(
      window,
      [](const Image& s) {
        return std::abs(PictureWidthAt(s, s.height / 2) - 400) <= 1 &&
               FindColour(s, kYellow).count == 0;
      },
      "habits-tall-100");
  ASSERT_TRUE(shot);
  ASSERT_EQ(PictureWidthAt(*shot, shot->height / 2), 400);

  const std::string next = std::string("b.png") + kTitleSuffix;
  int presses = 0;
  bool moved = false, bottomSeen = false;
  while (!moved && presses < 10) {
    bottomSeen = FindColour(*shot, kYellow).count > 1000;
    ASSERT_TRUE(x_.PressKey(window, "space"));
    ++presses;
    const Image before = *shot;
    shot = SettledShot(
        window,
        [&](const Image& s) {
          return x_.FindWindow(next) == window || s.width != before.width || s.rgb != before.rgb;
        },
        "habits-tall-space-" + std::to_string(presses));
    ASSERT_TRUE(shot);
    moved = x_.FindWindow(next) == window;
    ASSERT_TRUE(moved || shot->rgb != before.rgb) << "Space did nothing, press " << presses;
  }
  EXPECT_TRUE(moved) << "Space stays at the bottom of the picture";
  EXPECT_GT(presses, 1) << "Space moved on before reading the picture down";
  EXPECT_TRUE(bottomSeen) << "Space moved on before the bottom of the picture";
  shot = SettledShot(
      window, [](const Image& s) { return FindColour(s, kGreen).count > 10000; },
      "habits-tall-next");
  ASSERT_TRUE(shot);
  EXPECT_GT(FindColour(*shot, kGreen).count, 10000);
  Close(window, *host);
}

}  // namespace
}  // namespace e2e
