// The demo host's --screenshots mode with the real plug-in and no display: the host starts
// its own X server, saves each picture as the window shows it once it has settled, and tells
// which pictures did not load.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/harness.h"
#include "support/colour_profiles.h"
#include "support/pictures.h"

namespace e2e {
namespace {

using testsupport::MakeSolid;
using testsupport::RunConvert;

// A saved screenshot read back through ImageMagick.
std::optional<Image> ReadShot(const TempDir& dir, const std::string& png) {
  const std::string ppm = dir.file("shot.ppm");
  if (!RunConvert({png, "-depth", "8", ppm})) return std::nullopt;
  std::istringstream in(ReadFile(ppm));
  std::string magic;
  Image image;
  int max = 0;
  in >> magic >> image.width >> image.height >> max;
  in.get();
  if (magic != "P6" || max != 255) return std::nullopt;
  image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  in.read(reinterpret_cast<char*>(image.rgb.data()),
          static_cast<std::streamsize>(image.rgb.size()));
  if (!in) return std::nullopt;
  return image;
}

bool Shows(const Image& shot, Rgb colour) {
  return FindColour(shot, colour).count > 2000;
}

struct HostRun {
  std::optional<int> status;
  std::vector<std::string> lines;
};

HostRun Screenshots(const TempDir& dir, const std::string& pictures, const std::string& shots) {
  // No display at all: the host brings its own X server.
  Process host({HostPath(), "--screenshots", shots, pictures}, {"DISPLAY=", "WAYLAND_DISPLAY="},
               dir.file("host.stderr"));
  HostRun run;
  while (std::optional<std::string> line = host.ReadLine(kStartDeadline))
    run.lines.push_back(*line);
  run.status = host.Wait();
  return run;
}

TEST(Screenshots, EachPictureIsSavedAsShownAndOneThatDoesNotLoadFailsTheRun) {
  TempDir dir;
  const std::string pictures = dir.file("pictures"), shots = dir.file("shots");
  std::filesystem::create_directory(pictures);
  ASSERT_TRUE(MakeSolid(pictures + "/a.png", 300, 200, "#ff0000"));
  WriteFile(pictures + "/b.jpg", std::string("\xff\xd8\xff\xe0 not really a JPEG", 22));
  ASSERT_TRUE(MakeSolid(pictures + "/c.jpg", 200, 300, "#00ff00"));

  const HostRun run = Screenshots(dir, pictures, shots);
  EXPECT_EQ(run.status, 3) << ReadFile(dir.file("host.stderr"));
  const std::vector<std::string> want = {"result: ok", "screenshot: " + shots + "/01-a.png.png",
                                         "screenshot: " + shots + "/02-b.jpg.png (did not load)",
                                         "screenshot: " + shots + "/03-c.jpg.png"};
  EXPECT_EQ(run.lines, want);

  // Each screenshot is the window with its own picture, fitted; the failed one shows none.
  struct Expected {
    std::string file;
    bool red, green;
  };
  for (const Expected& e :
       {Expected{"01-a.png.png", true, false}, Expected{"02-b.jpg.png", false, false},
        Expected{"03-c.jpg.png", false, true}}) {
    SCOPED_TRACE(e.file);
    std::optional<Image> shot = ReadShot(dir, shots + "/" + e.file);
    ASSERT_TRUE(shot);
    EXPECT_EQ(Shows(*shot, kRed), e.red);
    EXPECT_EQ(Shows(*shot, kGreen), e.green);
    if (e.red || e.green) {
      // Fitted: the picture fills the view across one of its sides.
      const ColourArea a = FindColour(*shot, e.red ? kRed : kGreen);
      EXPECT_TRUE(a.maxX - a.minX > 900 || a.maxY - a.minY > 600)
          << a.minX << "," << a.minY << " to " << a.maxX << "," << a.maxY;
    }
  }
}

// A picture in the view's own colour (or a clear one) looks like an empty view; the status
// line still tells that it loaded.
TEST(Screenshots, BlankPictureCountsAsLoaded) {
  TempDir dir;
  const std::string pictures = dir.file("pictures"), shots = dir.file("shots");
  std::filesystem::create_directory(pictures);
  ASSERT_TRUE(MakeSolid(pictures + "/white.png", 300, 200, "#ffffff"));
  ASSERT_TRUE(RunConvert({"-size", "300x200", "xc:none", "PNG32:" + pictures + "/clear.png"}));

  const HostRun run = Screenshots(dir, pictures, shots);
  EXPECT_EQ(run.status, 0) << ReadFile(dir.file("host.stderr"));
  const std::vector<std::string> want = {"result: ok", "screenshot: " + shots + "/01-clear.png.png",
                                         "screenshot: " + shots + "/02-white.png.png"};
  EXPECT_EQ(run.lines, want);
}

// A JPEG cut off at half its data shows its top half through the real host and plug-in: the
// picture's place in the view as the whole file's, down to about half its height; the status line
// ends with the error, so the host counts it as a picture that did not load.
TEST(Screenshots, JpegCutOffAtHalfShowsItsTopHalf) {
  TempDir dir;
  const std::string pictures = dir.file("pictures"), shots = dir.file("shots");
  std::filesystem::create_directory(pictures);
  ASSERT_TRUE(MakeSolid(pictures + "/a-whole.jpg", 300, 200, "#ff0000"));
  const std::string whole = ReadFile(pictures + "/a-whole.jpg");
  // Cut in the middle of its scan, which the header's tables do not count in.
  const std::size_t scan = whole.find("\xff\xda");
  ASSERT_NE(scan, std::string::npos);
  WriteFile(pictures + "/b-half.jpg", whole.substr(0, scan + (whole.size() - scan) / 2));

  const HostRun run = Screenshots(dir, pictures, shots);
  EXPECT_EQ(run.status, 3) << ReadFile(dir.file("host.stderr"));
  const std::vector<std::string> want = {
      "result: ok", "screenshot: " + shots + "/01-a-whole.jpg.png",
      "screenshot: " + shots + "/02-b-half.jpg.png (did not load)"};
  EXPECT_EQ(run.lines, want);

  std::optional<Image> full = ReadShot(dir, shots + "/01-a-whole.jpg.png");
  std::optional<Image> half = ReadShot(dir, shots + "/02-b-half.jpg.png");
  ASSERT_TRUE(full && half);
  half->Save(ShotPath("jpeg-cut-off-at-half"));
  const ColourArea f = FindColour(*full, kRed), h = FindColour(*half, kRed);
  ASSERT_GT(h.count, 2000);
  EXPECT_EQ(h.minX, f.minX);
  EXPECT_EQ(h.maxX, f.maxX);
  EXPECT_EQ(h.minY, f.minY);
  const double shown = double(h.maxY - h.minY) / double(f.maxY - f.minY);
  EXPECT_GT(shown, 0.3);
  EXPECT_LT(shown, 0.7);
}

// A photo tagged with a wide-gamut profile shows its true colours: sRGB's red, stored as a
// ProPhoto picture stores it (a brick red), is on screen as red again; the same bytes without
// the profile show the brick red.
TEST(Screenshots, ProPhotoTaggedPictureShowsItsTrueColours) {
  TempDir dir;
  const std::string pictures = dir.file("pictures"), shots = dir.file("shots");
  std::filesystem::create_directory(pictures);
  const testsupport::Bytes profile = testsupport::ProPhotoLikeProfile();
  const testsupport::Bytes brick = testsupport::FromSrgb(profile, {255, 0, 0, 255});
  WriteFile(dir.file("prophoto.icc"), std::string(profile.begin(), profile.end()));
  // Built by appending: GCC 12 at -O3 warns falsely on a literal plus a temporary string.
  std::string colour = "xc:rgb(";
  for (int c = 0; c < 3; ++c) {
    colour += std::to_string(brick[static_cast<std::size_t>(c)]);
    colour += c < 2 ? "," : ")";
  }
  ASSERT_TRUE(RunConvert({"-size", "300x200", colour, "-quality", "100", "-profile",
                          dir.file("prophoto.icc"), pictures + "/a-tagged.jpg"}));
  ASSERT_TRUE(
      RunConvert({"-size", "300x200", colour, "-quality", "100", pictures + "/b-untagged.jpg"}));

  const HostRun run = Screenshots(dir, pictures, shots);
  EXPECT_EQ(run.status, 0) << ReadFile(dir.file("host.stderr"));
  const Rgb brickRgb{brick[0], brick[1], brick[2]};
  for (const auto& [file, shows, hides] : {std::tuple{"01-a-tagged.jpg.png", kRed, brickRgb},
                                           std::tuple{"02-b-untagged.jpg.png", brickRgb, kRed}}) {
    SCOPED_TRACE(file);
    std::optional<Image> shot = ReadShot(dir, shots + "/" + file);
    ASSERT_TRUE(shot);
    std::string name = "colour-";
    name.append(file, std::strlen(file) - 4);
    shot->Save(ShotPath(name));
    EXPECT_GT(FindColour(*shot, shows, 8).count, 20000);
    EXPECT_EQ(FindColour(*shot, hides, 8).count, 0);
  }
}

}  // namespace
}  // namespace e2e
