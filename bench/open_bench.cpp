// The time from the open action to the picture on screen, end to end through the demo host,
// for a 6000 × 4000 JPEG of about 8 MB, upright and with EXIF orientation 6: the real host and
// plug-in under a private X server. The start is the moment the host reports (with --timing)
// that it sent the open action; the end is the first screenshot, taken every 20 ms, that shows
// the picture's colour over most of the view. Each iteration is a fresh host and plug-in.
//
// Two cases: the first action of a fresh plug-in (its start-up up to the handshake is not
// counted, but whatever it left for the first show is), and the second action of a running
// plug-in, sent once the first action's window was closed.
//
// Also reported: the plug-in's peak resident memory (VmHWM) while it shows the picture, and
// for the fresh plug-in how long after the host's start the first action went out, which is
// mostly the plug-in's start-up up to its echo of the handshake.

#include <signal.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/photo.h"
#include "support/picture_bytes.h"

namespace {

using Clock = std::chrono::steady_clock;

// A dark pink photo-like noise field; its colour is easy to find on screen.
constexpr e2e::Rgb kColour{0xc0, 0x30, 0x70};

// 6000 × 4000 JPEGs of about 8.6 MB, made on the first run and kept beside the executable.
const std::string& picture(int orientation) {
  static const std::string upright = testsupport::CachedFile("open-6000x4000-3.jpg", [] {
    const testsupport::PhotoLook look{
        .Seed = 3, .Base = {0xc0, 0x30, 0x70}, .Relief = 0, .Grain = 6.2};
    return testsupport::EncodeJpeg(testsupport::PhotoPixels(6000, 4000, look), 90);
  });
  static const std::string turned = testsupport::CachedFile("open-6000x4000-3-6.jpg", [] {
    return testsupport::WithExifOrientation(testsupport::ReadFile(upright), 6);
  });
  return orientation == 6 ? turned : upright;
}

// The host's report of when it sent the action `id`, in ms after it started.
std::optional<double> sentAfter(const std::string& hostStderr, const std::string& id) {
  const std::string prefix = "timing: " + id + " sent ";
  std::istringstream in(hostStderr);
  std::string line;
  while (std::getline(in, line)) {
    double ms = 0;
    if (line.rfind(prefix, 0) == 0 && std::sscanf(line.c_str() + prefix.size(), "%lf ms", &ms) == 1)
      return ms;
  }
  return std::nullopt;
}

// The viewer window once it shows the picture's colour over most of it, or 0 at the deadline.
unsigned long waitPicture(e2e::XServer& x) {
  unsigned long window = 0;
  e2e::WaitUntil([&] { return (window = x.FindWindowEndingWith(" — Picture Viewer")) != 0; },
                 e2e::kStartDeadline);
  const bool shown =
      window && e2e::WaitUntil(
                    [&] {
                      std::optional<e2e::Image> shot = x.Capture(window);
                      return shot && e2e::FindColour(*shot, kColour, 60).count >
                                         static_cast<std::int64_t>(shot->width) * shot->height / 4;
                    },
                    e2e::kStartDeadline);
  return shown ? window : 0;
}

void BM_OpenToScreen(benchmark::State& state) {
  const std::string& file = picture(static_cast<int>(state.range(0)));
  e2e::XServer x;
  e2e::TempDir dir;
  if (!x.ok()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  double peak = 0;
  std::vector<double> firstSent;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    e2e::Process host({e2e::HostPath(), "--timing", file}, x.ClientEnv(), dir.file("host.err"));
    const unsigned long window = waitPicture(x);
    const Clock::time_point onScreen = Clock::now();
    if (const pid_t plugin = e2e::ChildOf(host.pid()); plugin > 0)
      peak = std::max(peak, e2e::StatusMegabytes(plugin, "VmHWM"));
    if (window) x.RequestClose(window);
    const std::optional<int> status = host.Wait(e2e::kStepDeadline);
    const std::optional<double> sent = sentAfter(e2e::ReadFile(dir.file("host.err")), "open-1");
    if (!window || !status || *status != 0 || !sent) {
      state.SkipWithError("the picture did not show, or the host did not end well");
      return;
    }
    firstSent.push_back(*sent);
    const double seconds = std::chrono::duration<double>(onScreen - start).count() - *sent / 1000.0;
    state.SetIterationTime(seconds);
  }
  state.counters["peak_MB"] = peak;
  state.counters["input_MB"] = static_cast<double>(e2e::ReadFile(file).size()) / (1 << 20);
  std::sort(firstSent.begin(), firstSent.end());
  if (!firstSent.empty()) state.counters["open_sent_ms"] = firstSent[firstSent.size() / 2];
}
BENCHMARK(BM_OpenToScreen)
    ->ArgName("orientation")
    ->Arg(1)
    ->Arg(6)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The second action of one plug-in: the first is shown and closed, then the host sends the
// same picture again and the time from that send to the picture on screen counts.
void BM_SecondOpenToScreen(benchmark::State& state) {
  const std::string& file = picture(static_cast<int>(state.range(0)));
  e2e::XServer x;
  e2e::TempDir dir;
  if (!x.ok()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  const std::string hostErr = dir.file("host.err");
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    e2e::Process host({e2e::HostPath(), "--timing", "--repeat", "2", file}, x.ClientEnv(), hostErr);
    const unsigned long first = waitPicture(x);
    if (first) x.RequestClose(first);
    // Once the second action's picture has been delivered the first window is long gone, so
    // the colour seen from here on is the second action's.
    const bool delivered =
        first &&
        e2e::WaitUntil(
            [&] {
              return e2e::ReadFile(hostErr).find("timing: open-2 entry 0 ") != std::string::npos;
            },
            e2e::kStartDeadline);
    const unsigned long second = delivered ? waitPicture(x) : 0;
    const Clock::time_point onScreen = Clock::now();
    if (second) x.RequestClose(second);
    const std::optional<int> status = host.Wait(e2e::kStepDeadline);
    const std::optional<double> sent = sentAfter(e2e::ReadFile(hostErr), "open-2");
    if (!second || !status || *status != 0 || !sent) {
      state.SkipWithError("the second picture did not show, or the host did not end well");
      return;
    }
    const double seconds = std::chrono::duration<double>(onScreen - start).count() - *sent / 1000.0;
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_SecondOpenToScreen)
    ->ArgName("orientation")
    ->Arg(1)
    ->Arg(6)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
