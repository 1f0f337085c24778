// Every hostile file through Decode, each in a child process of its own so that a crash shows as
// such and the child's CPU time and peak RSS can be read with wait4. The figures go into a
// report on standard output; the test fails on a crash, a hang, an outcome the file does not
// allow, or more than four times the budget of 2 s of CPU and 700 MB of peak RSS.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "base/cancel.h"
#include "hostile/corpus.h"
#include "picture/decode.h"
#include "picture/frames.h"
#include "viewer/load.h"

namespace hostile {
namespace {

constexpr double kBudgetSeconds = 2.0;
constexpr double kBudgetMegabytes = 700.0;
constexpr double kTolerance = 4.0;
// Far beyond any honest decode; a child still running then is hung.
constexpr int kHangMs = 120000;

struct Measured {
  std::string outcome;  // as in File::outcomes; empty when the child did not report one
  std::string death;    // how the child ended, when not by reporting
  double cpuSeconds = 0;
  double peakMegabytes = 0;
};

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Decodes in a child and reports the outcome through a pipe; `forView`: for display, as the
// window shows it (DecodeForView, in true colours). The CPU time is the child's whole life
// (fork, decode, reading back the pixels once), its peak RSS that of the child.
Measured decodeInChild(const Bytes& bytes, bool forView = false) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    const viewer::LoadResult r =
        forView ? picture::DecodeForView(base::CancelContext(),
                                         std::make_shared<const Bytes>(bytes), {})
                : picture::Decode(base::CancelContext(), bytes);
    std::string outcome;
    if (r.Image) {
      outcome = PictureOutcome(r.Image->Width, r.Image->Height, r.Image->Pixels.get());
    } else if (r.Err) {
      outcome = std::string(r.Err.text());
    } else {
      outcome = "neither picture nor error";
    }
    [[maybe_unused]] ssize_t n = write(pipeFds[1], outcome.data(), outcome.size());
    _exit(0);
  }
  close(pipeFds[1]);
  Measured run;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
  char buf[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{pipeFds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
      kill(pid, SIGKILL);
      run.death = "hung";
      break;
    }
    const ssize_t n = read(pipeFds[0], buf, sizeof buf);
    if (n <= 0) break;
    run.outcome.append(buf, static_cast<std::size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  if (WIFSIGNALED(status) && run.death.empty()) {
    run.death = std::string("killed by signal ") + std::to_string(WTERMSIG(status));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    run.death = "exit status " + std::to_string(WEXITSTATUS(status));
  }
  run.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  run.peakMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return run;
}

class DecodeHostile : public ::testing::TestWithParam<std::string> {};

TEST_P(DecodeHostile, EveryFileGivesAnAllowedOutcomeWithinItsBudget) {
  const std::vector<File>& files = Corpus(GetParam());
  ASSERT_GE(files.size(), 5u);
  std::printf("%-44s %9s %8s %9s  %s\n", "file", "bytes", "cpu s", "peak MB", "outcome");
  double worstCpu = 0, worstPeak = 0;
  for (const File& f : files) {
    const Measured run = decodeInChild(f.bytes, GetParam() == "colour");
    std::printf("%-44s %9zu %8.3f %9.1f  %s\n", f.name.c_str(), f.bytes.size(), run.cpuSeconds,
                run.peakMegabytes, run.death.empty() ? run.outcome.c_str() : run.death.c_str());
    worstCpu = std::max(worstCpu, run.cpuSeconds);
    worstPeak = std::max(worstPeak, run.peakMegabytes);
    EXPECT_EQ(run.death, "") << f.name;
    EXPECT_TRUE(Allowed(f, run.outcome)) << f.name << ": " << run.outcome;
    EXPECT_LE(run.cpuSeconds, kTolerance * kBudgetSeconds) << f.name;
    EXPECT_LE(run.peakMegabytes, kTolerance * kBudgetMegabytes) << f.name;
  }
  std::printf(
      "%s: %zu files, worst CPU %.3f s (budget %.1f s), worst peak RSS %.1f MB (budget "
      "%.0f MB)\n",
      GetParam().c_str(), files.size(), worstCpu, kBudgetSeconds, worstPeak, kBudgetMegabytes);
}

// Inputs the fuzzers found (tests/hostile/regressions/): each decodes to a picture or to one of
// Decode's error texts, within the same budget; an animation among them composes its frames at
// its first picture's size.
TEST(DecodeRegressions, EveryFileGivesAPictureOrAnErrorTextWithinTheBudget) {
  const std::filesystem::path dir = LUMASCOPE_SOURCE_DIR "/tests/hostile/regressions";
  const std::vector<std::string> texts{std::string(picture::kUnsupportedPicture.text()),
                                       std::string(picture::kTooManyPixels.text()),
                                       std::string(picture::kCouldNotDecode.text())};
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Measured run = decodeInChild(bytes);
    const std::string name = entry.path().filename().string();
    std::printf("%-44s %9zu %8.3f %9.1f  %s\n", name.c_str(), bytes.size(), run.cpuSeconds,
                run.peakMegabytes, run.death.empty() ? run.outcome.c_str() : run.death.c_str());
    EXPECT_EQ(run.death, "") << name;
    EXPECT_TRUE(run.outcome.starts_with("picture ") ||
                std::find(texts.begin(), texts.end(), run.outcome) != texts.end())
        << name << ": " << run.outcome;
    EXPECT_LE(run.cpuSeconds, kTolerance * kBudgetSeconds) << name;
    EXPECT_LE(run.peakMegabytes, kTolerance * kBudgetMegabytes) << name;
    // An animation's frames come at the size of its first picture, as decode_fuzz checks.
    if (run.death.empty()) {
      if (const std::unique_ptr<picture::FrameComposer> frames =
              picture::FrameComposer::Open(bytes)) {
        const picture::Decoded first = picture::Decode({}, bytes);
        if (first.Image) {
          EXPECT_EQ(frames->Size(), (picture::PixelSize{first.Image->Width, first.Image->Height}))
              << name;
        }
      }
    }
    ++files;
  }
  EXPECT_GT(files, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, DecodeHostile, ::testing::ValuesIn(Formats()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace hostile
