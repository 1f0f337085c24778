// Content at pipe speed: how fast an entry's bytes travel from the demo host into the plug-in,
// end to end through the real `lumascope-host` and `lumascope` processes with the host's
// default budgets (64 KiB chunks). The time is the host's own report (--timing): from sending
// the open action to writing the reply that ends the entry, so the plug-in's start of the
// viewing session before its first content read counts, its decoding after the last one does
// not; reads_MB_per_s counts from the first content read on. The plug-in runs on the offscreen
// platform; each iteration is a fresh host and plug-in, stopped once the entry was delivered
// (the window is never closed by a user there).
//
// Entries:
//   40 MB of noise named .png: not a picture, so the plug-in fails it only after it has it
//   all; the transport alone.
//   the 6000 × 4000 photo of the default look as a JPEG (quality 90, about 10 MB) and as a PNG
//   (about 46 MB).
// All are made on the first run and kept beside the executable.
//
// LUMASCOPE_TRANSFER_HOST names another demo host (with its plug-in next to it) to measure,
// so that two builds can be compared by the same benchmark.

#include <signal.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

#include "e2e/harness.h"
#include "support/photo.h"

namespace {

namespace fs = std::filesystem;

fs::path noiseFile() {
  return testsupport::CachedFile("transfer-40MB-noise.png", [] {
    testsupport::Bytes b(40'000'000);
    std::mt19937_64 random(40);
    for (std::size_t k = 0; k + 8 <= b.size(); k += 8) {
      const std::uint64_t v = random();
      std::memcpy(&b[k], &v, 8);
    }
    return b;
  });
}

const testsupport::RgbPixels& photo() {
  static const testsupport::RgbPixels pixels =
      testsupport::PhotoPixels(6000, 4000, testsupport::PhotoLook{});
  return pixels;
}

fs::path photoJpeg() {
  return testsupport::CachedFile("transfer-photo-6000x4000-q90.jpg",
                                 [] { return testsupport::EncodeJpeg(photo(), 90); });
}

fs::path photoPng() {
  return testsupport::CachedFile("transfer-photo-6000x4000.png",
                                 [] { return testsupport::EncodePng(photo()); });
}

std::string hostPath() {
  const char* other = std::getenv("LUMASCOPE_TRANSFER_HOST");
  return other && *other ? other : e2e::HostPath();
}

struct Delivered {
  double ms = 0;         // from sending the open action
  double firstRead = 0;  // when the first content read came, in the same time
  std::int64_t bytes = 0;
};

// The host's report that entry 0 was delivered, with when its first content read came.
std::optional<Delivered> delivered(const std::string& hostStderr) {
  std::istringstream in(hostStderr);
  std::string line;
  std::optional<double> first;
  while (std::getline(in, line)) {
    double ms = 0;
    if (std::sscanf(line.c_str(), "timing: %*s first content read after %lf ms", &ms) == 1) {
      first = ms;
    }
    const std::size_t at = line.find("delivered after ");
    if (at == std::string::npos || !first) continue;
    Delivered d;
    long long bytes = 0;
    if (std::sscanf(line.c_str() + at, "delivered after %lf ms: %lld bytes", &d.ms, &bytes) == 2) {
      d.firstRead = *first;
      d.bytes = bytes;
      return d;
    }
  }
  return std::nullopt;
}

// Ends the host and its plug-in: both get SIGTERM (they share the host's process group), the
// host is waited for, and the plug-in, which the host can no longer wait for, is watched until
// it is gone. True when nothing is left running.
bool stop(e2e::Process& host) {
  const pid_t plugin = e2e::ChildOf(host.pid());
  ::kill(-host.pid(), SIGTERM);
  const bool hostEnded = host.Wait(e2e::kStepDeadline).has_value();
  if (plugin <= 0) return hostEnded;
  const bool pluginEnded = e2e::WaitUntil([&] { return ::kill(plugin, 0) != 0; });
  if (!pluginEnded) ::kill(plugin, SIGKILL);
  return hostEnded && pluginEnded;
}

void transfer(benchmark::State& state, const fs::path& file) {
  std::error_code ec;
  const auto size = static_cast<std::int64_t>(fs::file_size(file, ec));
  if (ec || size == 0) {
    state.SkipWithError("the entry could not be made");
    return;
  }
  e2e::TempDir dir;
  const std::string err = dir.file("host.err");
  double seconds = 0;
  double transferSeconds = 0;
  for (auto _ : state) {
    e2e::Process host({hostPath(), "--timing", file.string()}, {"QT_QPA_PLATFORM=offscreen"}, err);
    std::optional<Delivered> d;
    e2e::WaitUntil(
        [&] {
          d = delivered(e2e::ReadFile(err));
          return d.has_value() || !host.running();
        },
        e2e::kStartDeadline);
    const bool stopped = stop(host);
    if (!d || d->bytes != size) {
      state.SkipWithError("the host did not deliver the whole entry");
      return;
    }
    if (!stopped) {
      state.SkipWithError("the host or the plug-in did not end");
      return;
    }
    state.SetIterationTime(d->ms / 1000.0);
    seconds += d->ms / 1000.0;
    transferSeconds += (d->ms - d->firstRead) / 1000.0;
  }
  state.SetBytesProcessed(state.iterations() * size);
  // In decimal megabytes, beside the library's binary ones.
  state.counters["MB_per_s"] =
      static_cast<double>(state.iterations() * size) / 1e6 / std::max(seconds, 1e-9);
  // The content reads alone, from the first to the last: without the plug-in's start of the
  // viewing session before it asks for content.
  state.counters["reads_MB_per_s"] =
      static_cast<double>(state.iterations() * size) / 1e6 / std::max(transferSeconds, 1e-9);
  state.counters["entry_MB"] = static_cast<double>(size) / 1e6;
}

void BM_TransferNoise40MB(benchmark::State& state) {
  transfer(state, noiseFile());
}
void BM_TransferPhotoJpeg(benchmark::State& state) {
  transfer(state, photoJpeg());
}
void BM_TransferPhotoPng(benchmark::State& state) {
  transfer(state, photoPng());
}

BENCHMARK(BM_TransferNoise40MB)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransferPhotoJpeg)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransferPhotoPng)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
