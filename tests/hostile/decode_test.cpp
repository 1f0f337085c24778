// Every hostile file through Decode, each in a child process of its own so that a crash shows as
// such and the child's CPU time and peak RSS can be read with wait4. The figures go into a
// report on standard output; the test fails on a crash, a hang, an outcome the file does not
// allow, or more than four times the budget of 2 s of CPU and 700 MB of peak RSS.

#include <gtest/gtest.h>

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
constexpr std::chrono::milliseconds kHang{120000};

// Decodes in a child and reports the outcome (as in File::outcomes); `forView`: for display, as
// the window shows it (DecodeForView, in true colours). The CPU time is the child's whole life
// (fork, decode, reading back the pixels once), its peak RSS that of the child.
ChildRun decodeInChild(const Bytes& bytes, bool forView = false) {
  return RunMeasured(
      [&] {
        const viewer::LoadResult r =
            forView ? picture::DecodeForView(base::CancelContext(),
                                             std::make_shared<const Bytes>(bytes), {})
                    : picture::Decode(base::CancelContext(), bytes);
        if (r.Image)
          return ChildReport{
              PictureOutcome(r.Image->Width, r.Image->Height, r.Image->Pixels.get())};
        if (r.Err) return ChildReport{std::string(r.Err.text())};
        return ChildReport{"neither picture nor error"};
      },
      kHang);
}

class DecodeHostile : public ::testing::TestWithParam<std::string> {};

TEST_P(DecodeHostile, EveryFileGivesAnAllowedOutcomeWithinItsBudget) {
  const std::vector<File>& files = Corpus(GetParam());
  ASSERT_GE(files.size(), 5u);
  std::printf("%-44s %9s %8s %9s  %s\n", "file", "bytes", "cpu s", "peak MB", "outcome");
  double worstCpu = 0, worstPeak = 0;
  for (const File& f : files) {
    const ChildRun run = decodeInChild(f.bytes, GetParam() == "colour");
    std::printf("%-44s %9zu %8.3f %9.1f  %s\n", f.name.c_str(), f.bytes.size(), run.cpuSeconds,
                run.peakMegabytes, run.death.empty() ? run.text.c_str() : run.death.c_str());
    worstCpu = std::max(worstCpu, run.cpuSeconds);
    worstPeak = std::max(worstPeak, run.peakMegabytes);
    EXPECT_EQ(run.death, "") << f.name;
    EXPECT_TRUE(Allowed(f, run.text)) << f.name << ": " << run.text;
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
    const ChildRun run = decodeInChild(bytes);
    const std::string name = entry.path().filename().string();
    std::printf("%-44s %9zu %8.3f %9.1f  %s\n", name.c_str(), bytes.size(), run.cpuSeconds,
                run.peakMegabytes, run.death.empty() ? run.text.c_str() : run.death.c_str());
    EXPECT_EQ(run.death, "") << name;
    EXPECT_TRUE(run.text.starts_with("picture ") ||
                std::find(texts.begin(), texts.end(), run.text) != texts.end())
        << name << ": " << run.text;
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
