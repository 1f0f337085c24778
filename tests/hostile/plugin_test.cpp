// Every hostile file through the real plug-in under a private X server: one plug-in process
// serves one open action per file, the test plays the host and serves the file's bytes, reads
// what the window shows and closes it. The status line is the only place the plug-in tells
// a picture's outcome, so it is compared with status lines captured for reference files whose
// outcome is known. The plug-in's peak RSS for each file comes from /proc (VmHWM, reset before
// the action); figures go into a report on standard output.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "base/cancel.h"
#include "e2e/harness.h"
#include "hostile/corpus.h"
#include "picture/decode.h"
#include "pluginhost/json.h"
#include "pluginhost/records.h"
#include "support/host.h"

namespace hostile {
namespace {

using e2e::Image;
using e2e::kStartDeadline;
using e2e::kStepDeadline;

constexpr double kBudgetMegabytes = 700.0;
constexpr double kTolerance = 4.0;
// The status bar is the window's bottom strip; the picture view ends above it.
constexpr int kStatusRows = 20;
constexpr auto kSettleDeadline = std::chrono::seconds(60);

const std::string kHandshake = testsupport::HandshakeLine();
const std::string kShutdown = testsupport::ShutdownLine();
const std::string kTitle = "x — Picture Viewer";

std::string openLine(const std::string& id) {
  return testsupport::OpenLine(id, {"x"}, testsupport::Handle(1));
}

Bytes gifHeader(std::uint32_t w, std::uint32_t h) {
  return Bytes{'G',
               'I',
               'F',
               '8',
               '9',
               'a',
               static_cast<std::uint8_t>(w),
               static_cast<std::uint8_t>(w >> 8),
               static_cast<std::uint8_t>(h),
               static_cast<std::uint8_t>(h >> 8),
               0,
               0,
               0};
}

bool same(const Image& a, const Image& b) {
  return a.width == b.width && a.height == b.height && a.rgb == b.rgb;
}

// Text has been drawn: a window not yet painted after it was mapped shows one colour only.
bool painted(const Image& status) {
  for (std::size_t i = 3; i < status.rgb.size(); i += 3) {
    if (!std::equal(status.rgb.begin(), status.rgb.begin() + 3,
                    status.rgb.begin() + static_cast<std::ptrdiff_t>(i))) {
      return true;
    }
  }
  return false;
}

class PluginHostile : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << "Xvfb did not start";
    plugin_ = std::make_unique<e2e::Process>(std::vector<std::string>{e2e::PluginPath()},
                                             x_.ClientEnv(), dir_.file("stderr"));
    plugin_->Write(kHandshake + "\n");
    ASSERT_EQ(plugin_->ReadLine(kStartDeadline), kHandshake);
  }

  // Sends an open action for one entry and waits for the window.
  void open() {
    id_ = "open-" + std::to_string(++actions_);
    plugin_->Write(openLine(id_) + "\n");
    ASSERT_TRUE(e2e::WaitUntil(
        [&] { return (window_ = x_.FindWindow(kTitle)) != 0 && x_.Viewable(window_); },
        kStartDeadline));
  }

  // Answers the action's content reads with `bytes`, chunk by chunk, up to the last one.
  void serve(const Bytes& bytes) {
    testsupport::EntryServer entries({bytes});
    for (;;) {
      std::optional<std::string> line = plugin_->ReadLine(kStartDeadline);
      ASSERT_TRUE(line) << "no content read";
      pluginhost::Message m;
      pluginhost::ContentReadRequest req;
      ASSERT_FALSE(pluginhost::DecodeMessage(*line, m)) << *line;
      ASSERT_EQ(m.Method, "content.read") << *line;
      ASSERT_FALSE(pluginhost::DecodeContentReadRequest(m.Payload, req)) << *line;
      const pluginhost::ContentReadResult r =
          entries.Next(std::string(testsupport::kToken), 0, req.MaxBytes);
      plugin_->Write(testsupport::ContentReplyLine(m.ID, r) + "\n");
      if (r.Eof) return;
    }
  }

  // The status line once it differs from `from` (when given) and holds still for `captures`
  // captures in a row, 20 ms apart.
  std::optional<Image> settled(const std::optional<Image>& from, int captures = 2) {
    std::optional<Image> last, result;
    int still = 0;
    e2e::WaitUntil(
        [&] {
          std::optional<Image> shot = x_.CaptureBottom(window_, kStatusRows);
          if (!shot || shot->height != kStatusRows || !painted(*shot)) return false;
          Image now = std::move(*shot);
          still = last && same(*last, now) && !(from && same(*from, now)) ? still + 1 : 1;
          last = std::move(now);
          if (still >= captures) result = last;
          return still >= captures;
        },
        kSettleDeadline);
    return result;
  }

  void close() {
    x_.RequestClose(window_);
    EXPECT_EQ(plugin_->ReadLine(), testsupport::AnswerLine(id_));
    EXPECT_TRUE(e2e::WaitUntil([&] { return !x_.Viewable(window_); }));
  }

  // Opens an action and waits until the window says it is loading, which it does until the
  // content is served.
  void openLoading() {
    open();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(e2e::WaitUntil([&] {
      std::optional<Image> shot = x_.CaptureBottom(window_, kStatusRows);
      return shot && same(*shot, *loading_);
    })) << "the status line does not say loading";
  }

  // Shows `bytes`, which Decode turns into `err`, and keeps the status line it gives.
  void reference(const Bytes& bytes, base::Error err) {
    ASSERT_EQ(picture::Decode(base::CancelContext(), bytes).Err, err);
    openLoading();
    if (HasFatalFailure()) return;
    serve(bytes);
    std::optional<Image> s = settled(loading_);
    ASSERT_TRUE(s) << err.text();
    references_.emplace(std::string(err.text()), *s);
    s->Save(e2e::ShotPath("hostile-status-" + std::to_string(references_.size())));
    close();
  }

  e2e::XServer x_;
  e2e::TempDir dir_;
  std::unique_ptr<e2e::Process> plugin_;
  int actions_ = 0;
  std::string id_;
  unsigned long window_ = 0;
  std::optional<Image> loading_;
  std::map<std::string, Image> references_;
};

TEST_P(PluginHostile, EveryFileShowsAnAllowedOutcomeAndThePluginLivesOn) {
  // While the host holds back the content, the status line says the picture is loading.
  open();
  loading_ = settled(std::nullopt, 10);
  ASSERT_TRUE(loading_);
  loading_->Save(e2e::ShotPath("hostile-status-loading"));
  serve(Bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e'});
  std::optional<Image> unsupported = settled(loading_);
  ASSERT_TRUE(unsupported);
  ASSERT_EQ(picture::Decode(base::CancelContext(), Bytes{'n', 'o', 't'}).Err,
            picture::kUnsupportedPicture);
  references_.emplace(std::string(picture::kUnsupportedPicture.text()), *unsupported);
  close();
  reference(gifHeader(65535, 65535), picture::kTooManyPixels);
  reference(gifHeader(16, 16), picture::kCouldNotDecode);
  if (HasFatalFailure()) return;

  const std::vector<File>& files = Corpus(GetParam());
  std::printf("%-44s %9s %9s %9s  %s\n", "file", "bytes", "shown ms", "peak MB", "outcome");
  double worstPeak = 0, worstMs = 0;
  for (const File& f : files) {
    {
      std::ofstream reset("/proc/" + std::to_string(plugin_->pid()) + "/clear_refs");
      reset << "5";
    }
    openLoading();
    if (HasFatalFailure()) return;
    const auto start = std::chrono::steady_clock::now();
    serve(f.bytes);
    if (HasFatalFailure()) return;
    std::optional<Image> s = settled(loading_);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double peak = e2e::StatusMegabytes(plugin_->pid(), "VmHWM");
    std::string outcome = "picture";
    for (const auto& [text, image] : references_) {
      if (s && same(*s, image)) outcome = text;
    }
    if (!s) outcome = "still loading";
    std::printf("%-44s %9zu %9.0f %9.1f  %s\n", f.name.c_str(), f.bytes.size(), ms, peak,
                outcome.c_str());
    worstPeak = std::max(worstPeak, peak);
    worstMs = std::max(worstMs, ms);
    // A file that fails to decode part way shows the rows above the damage beside its error.
    auto partly = [](const std::string& o) { return o == picture::kCouldNotDecode.text(); };
    bool allowed = false;
    for (const std::string& o : f.outcomes)
      allowed = allowed || o == outcome || (outcome == "picture" && (IsPicture(o) || partly(o)));
    EXPECT_TRUE(allowed) << f.name << ": " << outcome;
    if (!allowed && s) s->Save(e2e::ShotPath("hostile-" + f.name + "-status"));
    EXPECT_LE(peak, kTolerance * kBudgetMegabytes) << f.name;
    close();
    ASSERT_TRUE(plugin_->running()) << f.name;
  }
  std::printf(
      "%s: %zu files through the plug-in, slowest %.0f ms from the last chunk to the "
      "settled status line, worst peak RSS %.1f MB (budget %.0f MB)\n",
      GetParam().c_str(), files.size(), worstMs, worstPeak, kBudgetMegabytes);

  plugin_->Write(kShutdown + "\n");
  EXPECT_EQ(plugin_->ReadToEnd(), "");
  EXPECT_EQ(plugin_->Wait(), 0);
  EXPECT_EQ(e2e::ReadFile(dir_.file("stderr")), "");
}

// Three bombs in one action, shown in turn through the real demo host: the viewer may keep
// the pictures next to the current one and read ahead, so this is where the most decoded
// memory is held at once.
TEST(PluginHostileAction, ThreeBombsShownInTurnStayWithinTheBudget) {
  e2e::XServer x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  e2e::TempDir dir;
  struct Bomb {
    std::string format, file, name;
    e2e::Rgb colour;
  };
  const std::vector<Bomb> bombs{
      {"gif", "gif-lzw-bomb", "0.gif", {255, 0, 0}},
      {"webp", "webp-lossless-bomb", "1.webp", {64, 128, 32}},
      {"jpeg", "jpeg-progressive-bomb-orientation-6", "2.jpg", {128, 128, 128}}};
  std::vector<std::string> args{e2e::HostPath()};
  for (const Bomb& b : bombs) {
    for (const File& f : Corpus(b.format)) {
      if (f.name == b.file) {
        e2e::WriteFile(dir.file(b.name), std::string(f.bytes.begin(), f.bytes.end()));
      }
    }
    args.push_back(dir.file(b.name));
  }
  e2e::Process host(args, x.ClientEnv(), dir.file("host.stderr"));

  unsigned long window = 0;
  auto shown = [&](const Bomb& b) {
    const std::string title = b.name + " — Picture Viewer";
    EXPECT_TRUE(e2e::WaitUntil([&] { return (window = x.FindWindow(title)) != 0; }, kStartDeadline))
        << b.name;
    EXPECT_TRUE(e2e::WaitUntil(
        [&] {
          std::optional<Image> shot = x.Capture(window);
          return shot && e2e::FindColour(*shot, b.colour, 20).count > 20000;
        },
        kSettleDeadline))
        << b.name;
  };
  shown(bombs[0]);
  ASSERT_NE(window, 0u);
  const pid_t plugin = e2e::ChildOf(host.pid());
  ASSERT_GT(plugin, 0);
  std::size_t at = 0;
  for (std::size_t i : {1, 2, 1, 0}) {
    ASSERT_TRUE(x.PressKey(window, i > at ? "Right" : "Left"));
    shown(bombs[i]);
    at = i;
  }
  const double peak = e2e::StatusMegabytes(plugin, "VmHWM");
  std::printf(
      "three 32-megapixel pictures in one action, shown 0 1 2 1 0: the plug-in's peak "
      "RSS is %.1f MB (budget %.0f MB), VmRSS now %.1f MB\n",
      peak, kBudgetMegabytes, e2e::StatusMegabytes(plugin, "VmRSS"));
  EXPECT_LE(peak, kTolerance * kBudgetMegabytes);
  x.RequestClose(window);
  EXPECT_EQ(host.ReadLine(), "result: ok");
  EXPECT_EQ(host.ReadToEnd(), "");
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_EQ(e2e::ReadFile(dir.file("host.stderr")), "");
}

INSTANTIATE_TEST_SUITE_P(Formats, PluginHostile, ::testing::ValuesIn(Formats()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace hostile
