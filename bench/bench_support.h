// What several benchmarks share: pictures made once with ImageMagick, a host thread on real
// pipes, and a reporter that prints best times as multiples of a reference's.

#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pluginhost/json.h"
#include "pluginhost/records.h"
#include "viewer/picture.h"

namespace benchsupport {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline const std::string kToken =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

inline Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command once to make `file` beside the executable unless it is already there;
// the command gets the path to write as its last argument.
inline fs::path cached(const std::string& file, const std::string& make) {
  const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path path = dir / file;
  if (!fs::exists(path)) {
    // Written under another name first, so an interrupted run leaves no half picture behind.
    const fs::path part = dir / ("part-" + file);
    const std::string cmd =
        make + " '" + part.string() + "' && mv '" + part.string() + "' '" + path.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "could not run: %s\n", cmd.c_str());
      std::exit(1);
    }
  }
  return path;
}

// A 6000 × 4000 photo-like JPEG of about 8 MB.
inline fs::path photoJpeg() {
  return cached("bench_photo.jpg",
                "/usr/bin/convert -seed 7 -size 6000x4000 plasma:fractal -attenuate 0.3 "
                "+noise Gaussian -quality 90");
}

// The photo as stored, and the same bytes with EXIF orientation 6.
struct Photo {
  Bytes jpeg, jpeg6;
};

// The JPEG with an APP1 Exif segment after its start-of-image marker, IFD0 holding one
// Orientation entry.
inline Bytes withOrientation(const Bytes& jpeg, std::uint8_t orientation) {
  const Bytes seg{0xFF, 0xE1, 0, 34, 'E',         'x', 'i', 'f', 0,    0,    'I', 'I',
                  42,   0,    8, 0,  0,           0,   1,   0,   0x12, 0x01, 3,   0,
                  1,    0,    0, 0,  orientation, 0,   0,   0,   0,    0,    0,   0};
  // Copied whole and the segment inserted: GCC 12 at -O3 takes a copy built from the first
  // two bytes for an overrun (a false -Warray-bounds).
  Bytes out = jpeg;
  out.insert(out.begin() + 2, seg.begin(), seg.end());
  return out;
}

inline const Photo& photo() {
  static const Photo p = [] {
    Photo out;
    out.jpeg = readFile(photoJpeg());
    out.jpeg6 = withOrientation(out.jpeg, 6);
    return out;
  }();
  return p;
}

// Frees the pixel block kept from the previous picture, outside the timing, so that the next
// picture gets fresh memory as the first one after the window was closed does.
inline void freshPixelMemory(benchmark::State& state) {
  state.PauseTiming();
  viewer::ReleaseSparePixels();
  state.ResumeTiming();
}

// The open action "act-1" whose content the benchmarks read.
inline pluginhost::Message parentMessage() {
  pluginhost::Message m;
  m.Protocol = pluginhost::kProtocol;
  m.Version = pluginhost::kVersion;
  m.ID = "act-1";
  m.Type = pluginhost::kTypeRequest;
  m.Capability = pluginhost::kCapability;
  m.Method = pluginhost::kMethodExecute;
  return m;
}

inline pluginhost::ContentHandle handle(std::int64_t chunk, std::int64_t entries = 1) {
  pluginhost::ContentHandle h;
  h.Token = kToken;
  h.SchemaVersion = 1;
  h.MaxChunkBytes = chunk;
  h.MaxTotalBytes = 67108864;
  h.MaxReadRequests = 1024;
  h.EntryCount = entries;
  h.MaxSessionTotalBytes = 4294967296;
  h.MaxSessionReadRequests = 65536;
  return h;
}

// The reply lines, line feeds included, that serve one read of entry 0 of "act-1" holding
// `content`, in request order, as a careful host writes them.
inline std::vector<std::string> replyLines(const Bytes& content, std::size_t chunk) {
  std::vector<std::string> out;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(chunk, content.size() - at);
    pluginhost::ContentReadResult r;
    r.Token = kToken;
    r.Bytes.assign(content.begin() + static_cast<std::ptrdiff_t>(at),
                   content.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    r.Eof = at == content.size();
    r.EntryIndex = 0;
    pluginhost::Message m = parentMessage();
    m.ID = "act-1-content-" + std::to_string(out.size() + 1);
    m.Type = pluginhost::kTypeResponse;
    m.Method = pluginhost::kMethodContentRead;
    m.Payload = pluginhost::Encode(r);
    out.push_back(pluginhost::Encode(m) + "\n");
  } while (at < content.size());
  return out;
}

inline void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads lines into a buffer of its own without looking at them; false at the end of input.
class rawLines {
 public:
  explicit rawLines(int fd) : fd_(fd), buf_(1 << 20) {}

  bool next(std::string_view& line) {
    for (;;) {
      if (auto* nl = static_cast<char*>(std::memchr(buf_.data() + start_, '\n', end_ - start_))) {
        line = std::string_view(buf_.data() + start_, nl - (buf_.data() + start_));
        start_ = static_cast<std::size_t>(nl - buf_.data()) + 1;
        return true;
      }
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n <= 0) return false;
      end_ += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Two pipes and a host thread that answers the n-th request line of every read with the n-th
// of `replies` (the lines must outlive the wire).
class wire {
 public:
  explicit wire(const std::vector<std::string>& replies) {
    if (::pipe2(toPlugin_, O_CLOEXEC) != 0 || ::pipe2(fromPlugin_, O_CLOEXEC) != 0) std::abort();
    host_ = std::thread([this, &replies] {
      rawLines in(fromPlugin_[0]);
      std::string_view line;
      for (std::size_t n = 0; in.next(line); ++n)
        writeAll(toPlugin_[1], replies[n % replies.size()]);
    });
  }
  wire(const wire&) = delete;
  wire& operator=(const wire&) = delete;
  ~wire() {
    ::close(fromPlugin_[1]);
    host_.join();
    ::close(fromPlugin_[0]);
    ::close(toPlugin_[0]);
    ::close(toPlugin_[1]);
  }
  int pluginInput() const { return toPlugin_[0]; }
  int pluginOutput() const { return fromPlugin_[1]; }

 private:
  int toPlugin_[2];
  int fromPlugin_[2];
  std::thread host_;
};

// The reference of the decode benchmarks: a bare tjDecompress2 to RGBA into a freshly allocated
// buffer.
inline void turboJpegReference(benchmark::State& state, const Bytes& jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, subsamp = 0, colourspace = 0;
  tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &subsamp, &colourspace);
  for (auto _ : state) {
    auto out = std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(w) * h * 4);
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), out.get(), w, w * 4, h, TJPF_RGBA, 0) != 0) {
      state.SkipWithError("tjDecompress2 failed");
    }
    benchmark::DoNotOptimize(out.get());
  }
  tjDestroy(tj);
}

// The Qt application of the benchmarks that display pictures: offscreen platform, and Qt's
// own messages dropped.
class OffscreenApp {
 public:
  explicit OffscreenApp(char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    app_ = std::make_unique<QApplication>(argc_, argv);
  }

 private:
  int argc_ = 1;
  std::unique_ptr<QApplication> app_;
};

// Prints the usual table, then for each goal the best time of a benchmark as a multiple of
// its reference's best time. Other work on the machine only ever slows a run down, so the
// best repetition is the figure compared; CPU time is printed beside wall-clock time as it
// is steadier on a busy machine (it counts the benchmark's own thread only).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Goal {
    std::string name, reference;
    double ratio;
  };

  explicit RatioReporter(std::vector<Goal> goals) : goals_(std::move(goals)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.run_name.str();
      auto [it, fresh] =
          best_.emplace(name, Times{run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()});
      if (!fresh) {
        it->second.real = std::min(it->second.real, run.GetAdjustedRealTime());
        it->second.cpu = std::min(it->second.cpu, run.GetAdjustedCPUTime());
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const Goal& g : goals_) {
      const Times* t = find(g.name);
      const Times* r = find(g.reference);
      if (!t || !r) continue;
      std::printf(
          "%-22s vs %-22s real %7.1f / %7.1f ms = %.3f x, cpu %7.1f / %7.1f ms = %.3f x"
          " (goal %.2f x)\n",
          g.name.c_str(), g.reference.c_str(), t->real, r->real, t->real / r->real, t->cpu, r->cpu,
          t->cpu / r->cpu, g.ratio);
    }
  }

 private:
  struct Times {
    double real, cpu;
  };

  // The run named exactly so, or a run whose name goes on after it with a '/'.
  const Times* find(const std::string& name) const {
    for (const auto& [n, t] : best_) {
      if (n == name || n.rfind(name + "/", 0) == 0) return &t;
    }
    return nullptr;
  }

  std::vector<Goal> goals_;
  std::map<std::string, Times> best_;
};

// Runs the benchmarks with their repetitions interleaved in random order, so that other work
// on the machine weighs on a benchmark and its reference alike; a flag on the command line
// still overrides.
inline int runInterleaved(int argc, char** argv, benchmark::BenchmarkReporter& reporter) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace benchsupport
