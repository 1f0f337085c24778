// Every hostile animation of the corpus (GIF, WebP, HEIF and AVIF sequences, JPEG XL) played
// through picture::Animation in a child process of its own, frames taken as fast as they are
// composed (no waiting for their delays), for three passes or until the animation ends: the child's
// CPU time and peak RSS must stay within the decode budget, and an animation nobody takes frames
// from must cost next to nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "hostile/corpus.h"
#include "picture/animation.h"
#include "picture/decode.h"
#include "viewer/load.h"

namespace hostile {
namespace {

constexpr double kBudgetSeconds = 2.0;
constexpr double kBudgetMegabytes = 700.0;
constexpr double kTolerance = 4.0;
// Playing 30,000 frames is composition in bulk, which a sanitizer slows about tenfold; the time
// budget stands for the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kCpuTolerance = 10 * kTolerance;
#else
constexpr double kCpuTolerance = kTolerance;
#endif
// The view the animation is shown in.
constexpr picture::PixelSize kView{1920, 1080};
// The playing child gives up by itself after a minute (exit status 3); one still running well
// past that is stuck outside the frame loop.
constexpr std::chrono::seconds kPlayFor{60};
constexpr std::chrono::milliseconds kHang{120000};

// Frames taken from the animation, up to three passes' worth of its first: exit status 0 and the
// count, 2 for a frame without a picture or shown for under 20 ms, 3 past kPlayFor.
ChildReport playThrough(const Bytes& bytes) {
  const viewer::LoadResult first =
      picture::DecodeForView({}, std::make_shared<const Bytes>(bytes), kView);
  if (!first.Image || !first.Image->Animated) return {};
  std::unique_ptr<picture::Animation> a =
      picture::Animation::Start(first.Image->Source, {first.Image->Width, first.Image->Height});
  if (!a) return {};
  std::size_t taken = 0;
  const auto until = std::chrono::steady_clock::now() + kPlayFor;
  while (taken < 30000 && std::chrono::steady_clock::now() < until) {
    const picture::AnimationStep s = a->Take();
    if (s.What == picture::AnimationStep::Kind::Ended) break;
    if (s.What == picture::AnimationStep::Kind::Pending) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    if (!s.Image || s.DelayMs < 20) return {{}, 2};
    ++taken;
  }
  return {"  " + std::to_string(taken) + " frames taken\n",
          std::chrono::steady_clock::now() < until ? 0 : 3};
}

TEST(AnimationHostile, EveryAnimationPlaysWithinTheBudget) {
  std::printf("%-44s %8s %9s\n", "file", "cpu s", "peak MB");
  int animations = 0;
  for (const char* format : {"gif", "webp", "heif", "jxl"}) {
    for (const File& f : Corpus(format)) {
      if (!picture::IsAnimation(f.bytes)) continue;
      ++animations;
      std::fflush(stdout);
      const ChildRun m = RunMeasured([&] { return playThrough(f.bytes); }, kHang);
      std::printf("%s%-44s %8.3f %9.1f\n", m.text.c_str(), f.name.c_str(), m.cpuSeconds,
                  m.peakMegabytes);
      EXPECT_EQ(m.death, "") << f.name;
      EXPECT_LE(m.cpuSeconds, kCpuTolerance * kBudgetSeconds) << f.name;
      EXPECT_LE(m.peakMegabytes, kTolerance * kBudgetMegabytes) << f.name;
    }
  }
  EXPECT_GE(animations, 8);
}

// Ten thousand frames that loop for ever, started and left alone for a second: only the few
// frames ready ahead are composed.
TEST(AnimationHostile, AnAnimationNobodyWatchesCostsNothing) {
  const File* many = nullptr;
  for (const File& f : Corpus("gif")) {
    if (f.name == "gif-anim-10000-frames-zero-delays") many = &f;
  }
  ASSERT_TRUE(many);
  const ChildRun idle = RunMeasured(
      [&] {
        std::unique_ptr<picture::Animation> a =
            picture::Animation::Start(std::make_shared<const Bytes>(many->bytes), {64, 64});
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return ChildReport{{}, a ? 0 : 1};
      },
      kHang);
  std::printf("left alone for 1 s: %.3f s CPU\n", idle.cpuSeconds);
  EXPECT_EQ(idle.death, "");
  EXPECT_LT(idle.cpuSeconds, 0.1);
}

}  // namespace
}  // namespace hostile
