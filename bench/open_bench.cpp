// The time from the open action to the picture on screen, end to end through the demo host,
// for a 6000 × 4000 photo-like picture: a JPEG of about 8.6 MB, upright and with EXIF
// orientation 6, and the same pixels as a PNG: the real host and plug-in under a private X
// server. The start is the moment the host reports (with --timing) that it sent the open action;
// the end is the first screenshot, taken every 20 ms, that shows the picture's colour over most
// of the view (reported as first_ms), and the time reported is that of the final picture: the last
// change of the window's content, once it has stayed the same for a while, as a user sees the
// picture settle. Each iteration is a fresh host and plug-in; the picture is timed in the plug-in's
// first action (fresh: its start-up is not counted but its first picture is), or in its second
// (running: the host opens the picture again once the user closed the first window).
//
// Also reported: for the fresh plug-in how long after the host's start the first action went out
// (mostly the plug-in's start-up up to its echo of the handshake); the plug-in's peak resident
// memory (VmHWM) once it shows the picture, and in
// BM_PeakMemory for three ways of use: a small picture (the shown, empty window), one 24 MP
// JPEG fitted, and three 24 MP JPEGs stepped through with Right, fitted, with reading ahead.
//
// Plug-ins to compare, each under a label: --plugin=LABEL=PATH, as often as wanted (default:
// the build's own). --screen=WxH sets the X server's screen (default 1280x1024, no window
// manager); --maximise runs openbox set to maximise every window, as many desktops do. Their runs
// are interleaved at random, so that other work on the machine weighs on them alike.

#include <signal.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/photo.h"
#include "support/picture_bytes.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string gScreen = "1280x1024";
bool gMaximise = false;

// How long the window's content must stay as it is to count as settled.
constexpr auto kSettled = std::chrono::milliseconds(1500);

struct plugin {
  std::string label;
  std::string path;
};

// A picture the benchmark shows, and the colour that finds it on screen.
struct shown {
  std::string file;
  std::string name;  // as the window's title shows it
  e2e::Rgb colour;
};

// A flat photo-like noise field of one colour, easy to find on screen.
testsupport::RgbPixels noiseField(std::uint32_t seed, e2e::Rgb c) {
  const testsupport::PhotoLook look{
      .Seed = seed,
      .Base = {static_cast<std::uint8_t>(c.r), static_cast<std::uint8_t>(c.g),
               static_cast<std::uint8_t>(c.b)},
      .Relief = 0,
      .Grain = 6.2};
  return testsupport::PhotoPixels(6000, 4000, look);
}

constexpr e2e::Rgb kPink{0xc0, 0x30, 0x70};
constexpr e2e::Rgb kGreen{0x30, 0xa0, 0x40};
constexpr e2e::Rgb kBlue{0x30, 0x50, 0xc0};

// 6000 × 4000 pictures, made on the first run and kept beside the executable: JPEGs of about
// 8.6 MB, and a PNG of the first.
shown picture(const std::string& kind) {
  static const std::string upright = testsupport::CachedFile(
      "open-6000x4000-3.jpg", [] { return testsupport::EncodeJpeg(noiseField(3, kPink), 90); });
  if (kind == "jpeg") return {upright, "open-6000x4000-3.jpg", kPink};
  if (kind == "jpeg6") {
    static const std::string turned = testsupport::CachedFile("open-6000x4000-3-6.jpg", [] {
      return testsupport::WithExifOrientation(testsupport::ReadFile(upright), 6);
    });
    return {turned, "open-6000x4000-3-6.jpg", kPink};
  }
  if (kind == "png") {
    static const std::string png = testsupport::CachedFile(
        "open-6000x4000-3.png", [] { return testsupport::EncodePng(noiseField(3, kPink)); });
    return {png, "open-6000x4000-3.png", kPink};
  }
  if (kind == "green") {
    static const std::string green = testsupport::CachedFile(
        "open-6000x4000-4.jpg", [] { return testsupport::EncodeJpeg(noiseField(4, kGreen), 90); });
    return {green, "open-6000x4000-4.jpg", kGreen};
  }
  if (kind == "blue") {
    static const std::string blue = testsupport::CachedFile(
        "open-6000x4000-5.jpg", [] { return testsupport::EncodeJpeg(noiseField(5, kBlue), 90); });
    return {blue, "open-6000x4000-5.jpg", kBlue};
  }
  // A small picture: the window shown with next to nothing in it.
  static const std::string small = testsupport::CachedFile("open-64x48.png", [] {
    testsupport::RgbPixels p{64, 48, {}};
    for (int i = 0; i < 64 * 48; ++i)
      p.Rgb.insert(p.Rgb.end(), {0xc0, 0x30, 0x70});
    return testsupport::EncodePng(p);
  });
  return {small, "open-64x48.png", kPink};
}

// The host's reports of when it sent each action, in ms after it started.
std::vector<double> sentAfter(const std::string& hostStderr) {
  std::vector<double> out;
  std::istringstream in(hostStderr);
  std::string line;
  while (std::getline(in, line)) {
    double ms = 0;
    if (std::sscanf(line.c_str(), "timing: %*s sent %lf ms", &ms) == 1) out.push_back(ms);
  }
  return out;
}

// Waits until the window titled for the picture shows its colour over a quarter of itself.
bool waitShown(e2e::XServer& x, unsigned long& window, const shown& p) {
  const std::string title = p.name + " — Picture Viewer";
  if (!e2e::WaitUntil([&] { return (window = x.FindWindow(title)) != 0; }, e2e::kStartDeadline)) {
    return false;
  }
  return e2e::WaitUntil(
      [&] {
        std::optional<e2e::Image> shot = x.Capture(window);
        return shot && e2e::FindColour(*shot, p.colour, 60).count >
                           static_cast<std::int64_t>(shot->width) * shot->height / 4;
      },
      e2e::kStartDeadline);
}

e2e::WindowManager windowManager() {
  return gMaximise ? e2e::WindowManager::OpenboxMaximising : e2e::WindowManager::None;
}

bool same(const e2e::Image& a, const e2e::Image& b) {
  return a.width == b.width && a.height == b.height && a.rgb == b.rgb;
}

// The moment the window's content last changed, from `from` on, once it has stayed the same for
// kSettled: screenshots are taken one after the other (each takes a few ms).
Clock::time_point settledAt(e2e::XServer& x, unsigned long window, Clock::time_point from) {
  std::optional<e2e::Image> last = x.Capture(window);
  Clock::time_point changed = from;
  const Clock::time_point giveUp = from + std::chrono::seconds(20);
  while (Clock::now() - changed < kSettled && Clock::now() < giveUp) {
    const Clock::time_point taken = Clock::now();
    std::optional<e2e::Image> shot = x.Capture(window);
    if (shot && (!last || !same(*shot, *last))) {
      changed = taken;
      last = std::move(shot);
    }
  }
  return changed;
}

void openToScreen(benchmark::State& state, const plugin& p, const std::string& kind, bool running) {
  const shown pic = picture(kind);
  e2e::XServer x(windowManager(), gScreen);
  e2e::TempDir dir;
  if (!x.ok()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  std::vector<double> peaks, firstSent, first;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    std::vector<std::string> argv = {e2e::HostPath(), "--plugin", p.path, "--timing"};
    if (running) argv.insert(argv.end(), {"--repeat", "2"});
    argv.push_back(pic.file);
    e2e::Process host(argv, x.ClientEnv(), dir.file("host.err"));
    unsigned long window = 0;
    bool shown = waitShown(x, window, pic);
    if (running && shown) {
      x.RequestClose(window);
      // Once the second action's picture has been delivered the first window is long gone, so
      // the colour seen from here on is the second action's.
      shown = e2e::WaitUntil(
                  [&] {
                    return e2e::ReadFile(dir.file("host.err")).find("timing: open-2 entry 0 ") !=
                           std::string::npos;
                  },
                  e2e::kStartDeadline) &&
              waitShown(x, window, pic);
    }
    const Clock::time_point onScreen = Clock::now();
    const Clock::time_point settled = shown ? settledAt(x, window, onScreen) : onScreen;
    if (const pid_t child = e2e::ChildOf(host.pid()); child > 0)
      peaks.push_back(e2e::StatusMegabytes(child, "VmHWM"));
    x.RequestClose(window);
    const std::optional<int> status = host.Wait(e2e::kStepDeadline);
    const std::vector<double> sent = sentAfter(e2e::ReadFile(dir.file("host.err")));
    const std::size_t action = running ? 1 : 0;
    if (!window || !shown || !status || *status != 0 || sent.size() <= action) {
      state.SkipWithError("the picture did not show, or the host did not end well");
      return;
    }
    const double sentAt = sent[action] / 1000.0;
    state.SetIterationTime(std::chrono::duration<double>(settled - start).count() - sentAt);
    first.push_back(1000 * (std::chrono::duration<double>(onScreen - start).count() - sentAt));
    firstSent.push_back(sent[0]);
  }
  std::sort(peaks.begin(), peaks.end());
  if (!peaks.empty()) state.counters["peak_MB"] = peaks[peaks.size() / 2];
  std::sort(first.begin(), first.end());
  if (!first.empty()) state.counters["first_ms"] = first[first.size() / 2];
  // How long after the host's start the first action went out: mostly the plug-in's start-up
  // up to its echo of the handshake.
  std::sort(firstSent.begin(), firstSent.end());
  if (!firstSent.empty()) state.counters["open_sent_ms"] = firstSent[firstSent.size() / 2];
  state.counters["input_MB"] = static_cast<double>(e2e::ReadFile(pic.file).size()) / (1 << 20);
}

// The plug-in's VmHWM once it shows the last of the pictures, after the reading ahead settled.
void peakMemory(benchmark::State& state, const plugin& p, const std::vector<shown>& pictures) {
  e2e::XServer x(windowManager(), gScreen);
  e2e::TempDir dir;
  if (!x.ok()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  std::vector<double> peaks;
  for (auto _ : state) {
    std::vector<std::string> argv = {e2e::HostPath(), "--plugin", p.path};
    for (const shown& s : pictures)
      argv.push_back(s.file);
    e2e::Process host(argv, x.ClientEnv(), dir.file("host.err"));
    unsigned long window = 0;
    bool ok = true;
    for (std::size_t i = 0; ok && i < pictures.size(); ++i) {
      if (i > 0) ok = x.PressKey(window, "Right");
      ok = ok && waitShown(x, window, pictures[i]);
    }
    // Time for a read ahead to end and for a larger picture the view may ask for.
    const Clock::time_point settle = Clock::now() + std::chrono::seconds(1);
    e2e::WaitUntil([&] { return Clock::now() >= settle; });
    if (const pid_t child = e2e::ChildOf(host.pid()); ok && child > 0)
      peaks.push_back(e2e::StatusMegabytes(child, "VmHWM"));
    x.RequestClose(window);
    const std::optional<int> status = host.Wait(e2e::kStepDeadline);
    if (!ok || !status || *status != 0) {
      state.SkipWithError("a picture did not show, or the host did not end well");
      return;
    }
  }
  std::sort(peaks.begin(), peaks.end());
  state.counters["peak_MB"] = peaks[peaks.size() / 2];
}

void registerAll(const std::vector<plugin>& plugins) {
  for (const plugin& p : plugins) {
    for (const char* kind : {"jpeg", "jpeg6", "png"}) {
      for (bool running : {false, true}) {
        const std::string name =
            "BM_OpenToScreen/" + p.label + "/" + kind + (running ? "/running" : "/fresh");
        benchmark::RegisterBenchmark(name.c_str(),
                                     [p, kind = std::string(kind), running](benchmark::State& s) {
                                       openToScreen(s, p, kind, running);
                                     })
            ->Iterations(5)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
    const std::pair<const char*, std::vector<std::string>> uses[] = {
        {"empty", {"small"}}, {"jpeg", {"jpeg"}}, {"three-jpegs", {"jpeg", "green", "blue"}}};
    for (const auto& [use, kinds] : uses) {
      std::vector<shown> pictures;
      for (const std::string& k : kinds)
        pictures.push_back(picture(k));
      const std::string name = "BM_PeakMemory/" + p.label + "/" + use;
      benchmark::RegisterBenchmark(
          name.c_str(), [p, pictures](benchmark::State& s) { peakMemory(s, p, pictures); })
          ->Iterations(3)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<plugin> plugins;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    if (i > 0 && std::strncmp(arg, "--plugin=", 9) == 0) {
      const std::string labelled = arg + 9;
      const std::size_t eq = labelled.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "open_bench: --plugin=LABEL=PATH\n");
        return 1;
      }
      plugins.push_back({labelled.substr(0, eq), labelled.substr(eq + 1)});
      continue;
    }
    if (i > 0 && std::strncmp(arg, "--screen=", 9) == 0) {
      gScreen = arg + 9;
      continue;
    }
    if (i > 0 && std::strcmp(arg, "--maximise") == 0) {
      gMaximise = true;
      continue;
    }
    rest.push_back(argv[i]);
  }
  if (plugins.empty()) plugins.push_back({"build", e2e::PluginPath()});
  registerAll(plugins);

  char interleave[] = "--benchmark_enable_random_interleaving=true";
  rest.insert(rest.begin() + 1, interleave);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
