// The real plug-in as a native Wayland client of a private weston, driven over its pipes as a
// host drives it. Headless, weston has no screen and no input: what the plug-in does shows in
// the protocol it speaks with the compositor. On a private X server weston draws its output
// into an X window, which takes keys as a keyboard would and shows what a user sees.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/harness.h"
#include "host/wayland.h"
#include "pluginhost/json.h"
#include "pluginhost/records.h"
#include "support/host.h"
#include "support/pictures.h"

namespace e2e {
namespace {

using host::Wayland;

const std::string kTitleSuffix = " — Picture Viewer";

// Why the plug-in cannot run on Wayland here, or none.
std::optional<std::string> missing() {
  if (std::optional<std::string> m = Wayland::Missing()) return m;
  if (!std::filesystem::exists(LUMASCOPE_QT_PLUGINS "/platforms/libqwayland-generic.so")) {
    return "Qt's Wayland platform plug-in (qt6-wayland) is not installed";
  }
  return std::nullopt;
}

// The selection: one solid colour each, so that a capture tells which picture shows.
struct Picture {
  std::string name;
  std::string colour;
  Rgb rgb;
};
const std::vector<Picture> kPictures = {
    {"a.png", "#ff0000", kRed}, {"b.png", "#00ff00", kGreen}, {"c.png", "#0000ff", kBlue}};

// One plug-in playing the open action "open-1" of kPictures on a compositor, with the host's
// side of its pipes: the content it serves and the lines it checks.
class PluginOnWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::optional<std::string> m = missing()) GTEST_SKIP() << *m;
    std::vector<testsupport::Bytes> entries;
    for (const Picture& p : kPictures) {
      ASSERT_TRUE(testsupport::MakeSolid(dir_.file(p.name), 400, 300, p.colour));
      const std::string bytes = ReadFile(dir_.file(p.name));
      entries.emplace_back(bytes.begin(), bytes.end());
    }
    entries_.emplace(std::move(entries));
  }

  void open(const Wayland& wayland) {
    ASSERT_TRUE(wayland.ok());
    plugin_.emplace(std::vector<std::string>{PluginPath()}, wayland.ClientEnv(),
                    dir_.file("stderr"));
    std::vector<std::string> names;
    for (const Picture& p : kPictures)
      names.push_back(p.name);
    plugin_->Write(testsupport::HandshakeLine() + "\n" +
                   testsupport::OpenLine("open-1", names, testsupport::Handle(3)) + "\n");
    EXPECT_EQ(plugin_->ReadLine(kStartDeadline), testsupport::HandshakeLine());
  }

  // Answers the content reads of entry `index` up to its end; any read of another entry fails
  // the test.
  void serve(std::int64_t index) {
    for (;;) {
      std::optional<std::string> line = plugin_->ReadLine(kStartDeadline);
      ASSERT_TRUE(line) << "no content read of entry " << index;
      pluginhost::Message m;
      pluginhost::ContentReadRequest req;
      ASSERT_FALSE(pluginhost::DecodeMessage(*line, m)) << *line;
      ASSERT_EQ(m.Method, "content.read") << *line;
      ASSERT_FALSE(pluginhost::DecodeContentReadRequest(m.Payload, req)) << *line;
      ASSERT_EQ(req.EntryIndex, index) << *line;
      const pluginhost::ContentReadResult r =
          entries_->Next(std::string(testsupport::kToken), index, req.MaxBytes);
      plugin_->Write(testsupport::ContentReplyLine(m.ID, r) + "\n");
      if (r.Eof) return;
    }
  }

  // The plug-in ends as the host's shutdown asks, with nothing further written anywhere.
  void shutdown() {
    plugin_->Write(testsupport::ShutdownLine() + "\n");
    EXPECT_EQ(plugin_->ReadToEnd(), "");
    EXPECT_EQ(plugin_->Wait(), 0);
    EXPECT_EQ(stderrText(), "");
  }

  std::string stderrText() const { return ReadFile(dir_.file("stderr")); }

  TempDir dir_;
  std::optional<testsupport::EntryServer> entries_;
  std::optional<Process> plugin_;
};

// The request as the protocol log shows it, whatever the object's number.
bool Requested(const std::string& log, const std::string& interface, const std::string& call) {
  for (std::size_t at = log.find(" rq " + interface + "@"); at != std::string::npos;
       at = log.find(" rq " + interface + "@", at + 1)) {
    const std::size_t dot = log.find('.', at);
    if (dot != std::string::npos && log.compare(dot + 1, call.size(), call) == 0) return true;
  }
  return false;
}

// The arguments of the window's last geometry request ("0, 0, 966, 753"): its size with its
// frame, as the compositor takes it.
std::string LastWindowGeometry(const std::string& log) {
  const std::string call = ".set_window_geometry(";
  const std::size_t at = log.rfind(call);
  if (at == std::string::npos) return {};
  const std::size_t from = at + call.size();
  return log.substr(from, log.find(')', from) - from);
}

// Whether the compositor gave the plug-in's window (the client that named itself "lumascope")
// the keyboard: keys typed before that go to no one.
bool HasKeyboard(const std::string& log) {
  const std::size_t appId = log.find(".set_app_id(\"lumascope\")");
  const std::size_t client = log.rfind("client ", appId);
  if (appId == std::string::npos || client == std::string::npos) return false;
  const std::string who = log.substr(client, log.find(' ', client + 7) - client);
  for (std::size_t at = log.find(who + " ev wl_keyboard@", appId); at != std::string::npos;
       at = log.find(who + " ev wl_keyboard@", at + 1)) {
    const std::size_t dot = log.find('.', at + who.size());
    if (dot != std::string::npos && log.compare(dot + 1, 6, "enter(") == 0) return true;
  }
  return false;
}

std::string TitleCall(const Picture& p) {
  return "set_title(\"" + p.name + kTitleSuffix + "\")";
}

// Headless: the selection opens, the window is a top-level of the compositor with the first
// picture's title and content drawn into it, the next picture is read ahead, and nothing is
// written on standard error. Without input the window cannot be closed, so the plug-in stays
// in its action until it is ended.
TEST_F(PluginOnWayland, HeadlessShowsTheFirstPictureAndReadsTheNextAhead) {
  Wayland wayland;
  open(wayland);
  serve(0);
  EXPECT_TRUE(WaitUntil(
      [&] { return Requested(wayland.ProtocolLog(), "xdg_toplevel", TitleCall(kPictures[0])); },
      kStartDeadline));
  serve(1);
  const std::string log = wayland.ProtocolLog();
  EXPECT_TRUE(Requested(log, "wl_surface", "attach(wl_buffer@"));
  EXPECT_FALSE(Requested(log, "xdg_toplevel", "set_fullscreen("));
  EXPECT_TRUE(plugin_->running());
  EXPECT_EQ(stderrText(), "");
}

// On an X server, with keys typed into weston's output as a keyboard types them: the selection
// opens on its first picture, Right steps to the next (which is read ahead in turn), F11 asks the
// compositor for full screen, where the picture alone fills the output, and Escape gives the
// window back its place; Ctrl+W closes the window, which answers the action with success.
TEST_F(PluginOnWayland, OnAnXServerStepsTogglesFullScreenAndClosesWithTheAnswer) {
  XServer x;
  ASSERT_TRUE(x.ok());
  Wayland wayland(x);
  unsigned long output = 0;
  ASSERT_TRUE(WaitUntil([&] { return (output = x.FindWindow(Wayland::kOutputTitle)) != 0; },
                        kStartDeadline));
  // Typing gives weston's output the X server's focus, and weston takes its change for the
  // keyboard leaving and entering its focused Wayland window, which Qt 6.4 can take for the
  // window no longer being active. So the output has the focus before the plug-in starts.
  ASSERT_TRUE(x.PressKey(output, "shift"));
  open(wayland);
  serve(0);

  // Where the picture of this colour lies on the output once it shows there.
  auto shown = [&](const Picture& p, Duration deadline = kStepDeadline) {
    ColourArea area;
    WaitUntil(
        [&] {
          std::optional<Image> shot = x.Capture(output);
          area = shot ? FindColour(*shot, p.rgb) : ColourArea{};
          return area.count > 10000 &&
                 Requested(wayland.ProtocolLog(), "xdg_toplevel", TitleCall(p));
        },
        deadline);
    return area;
  };
  const ColourArea first = shown(kPictures[0], kStartDeadline);
  ASSERT_GT(first.count, 10000) << "the first picture never showed";
  serve(1);
  ASSERT_TRUE(WaitUntil([&] { return HasKeyboard(wayland.ProtocolLog()); }))
      << "the window never got the keyboard";
  // The window may take a moment to act on keys after it got the keyboard: "1" (100 %) and
  // "f" (fit) are typed until they show, which neither changes where the session is nor counts
  // a key twice. Bounds, not counts, tell the scale: weston's pointer may lie over the picture.
  auto pressUntil = [&](const std::string& key,
                        const std::function<bool(const ColourArea&)>& done) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (!x.PressKey(output, key)) return false;
      if (WaitUntil(
              [&] {
                std::optional<Image> shot = x.Capture(output);
                return shot && done(FindColour(*shot, kPictures[0].rgb));
              },
              std::chrono::seconds(2))) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(pressUntil("1", [](const ColourArea& a) {
    return a.maxX - a.minX + 1 == 400 && a.maxY - a.minY + 1 == 300;
  }));
  ASSERT_TRUE(pressUntil("f", [&](const ColourArea& a) {
    return a.minX == first.minX && a.maxX == first.maxX && a.minY == first.minY &&
           a.maxY == first.maxY;
  }));

  ASSERT_TRUE(x.PressKey(output, "Right"));
  const ColourArea windowed = shown(kPictures[1]);
  ASSERT_GT(windowed.count, 10000) << "Right did not step to the next picture";
  serve(2);
  EXPECT_LT(windowed.maxX - windowed.minX + 1, Wayland::kWidth);
  if (std::optional<Image> shot = x.Capture(output)) shot->Save(ShotPath("wayland-windowed"));
  const std::string windowedGeometry = LastWindowGeometry(wayland.ProtocolLog());

  ASSERT_TRUE(x.PressKey(output, "F11"));
  ASSERT_TRUE(WaitUntil(
      [&] { return Requested(wayland.ProtocolLog(), "xdg_toplevel", "set_fullscreen("); }));
  // Full screen: the 4:3 picture fitted to the whole output's width, on black.
  ColourArea full;
  std::optional<Image> shot;
  EXPECT_TRUE(WaitUntil([&] {
    shot = x.Capture(output);
    if (!shot) return false;
    full = FindColour(*shot, kPictures[1].rgb);
    return full.minX <= 4 && full.maxX >= Wayland::kWidth - 5 &&
           FindColour(*shot, {0, 0, 0}, 8).count > 0;
  })) << "green spans "
      << full.minX << ".." << full.maxX;
  if (shot) shot->Save(ShotPath("wayland-fullscreen"));

  ASSERT_TRUE(x.PressKey(output, "Escape"));
  ASSERT_TRUE(WaitUntil(
      [&] { return Requested(wayland.ProtocolLog(), "xdg_toplevel", "unset_fullscreen("); }));
  // The compositor places the window anew; its size is the one it had.
  EXPECT_TRUE(WaitUntil([&] {
    return LastWindowGeometry(wayland.ProtocolLog()) == windowedGeometry;
  })) << LastWindowGeometry(wayland.ProtocolLog())
      << " instead of " << windowedGeometry;
  if ((shot = x.Capture(output))) shot->Save(ShotPath("wayland-left"));

  ASSERT_TRUE(x.PressKey(output, "ctrl+w"));
  EXPECT_EQ(plugin_->ReadLine(), testsupport::AnswerLine("open-1"));
  shutdown();
}

}  // namespace
}  // namespace e2e
