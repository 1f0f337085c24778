// Every hostile animation of the corpus (GIF, WebP, HEIF and AVIF sequences, JPEG XL) played
// through picture::Animation in a child process of its own, frames taken as fast as they are
// composed (no waiting for their delays), for three passes or until the animation ends: the child's
// CPU time and peak RSS must stay within the decode budget, and an animation nobody takes frames
// from must cost next to nothing.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

struct Measured {
  int status = -1;
  double cpuSeconds = 0;
  double peakMegabytes = 0;
};

// Runs `body` in a child; its exit status, CPU time and peak RSS.
template <class Body>
Measured inChild(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  Measured m;
  rusage usage{};
  int status = 0;
  if (wait4(pid, &status, 0, &usage) != pid) return m;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  m.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  m.peakMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return m;
}

// Frames taken from the animation, up to three passes' worth of its first; exit status 0.
int playThrough(const Bytes& bytes) {
  const viewer::LoadResult first =
      picture::DecodeForView({}, std::make_shared<const Bytes>(bytes), kView);
  if (!first.Image || !first.Image->Animated) return 0;
  std::unique_ptr<picture::Animation> a =
      picture::Animation::Start(first.Image->Source, {first.Image->Width, first.Image->Height});
  if (!a) return 0;
  std::size_t taken = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (taken < 30000 && std::chrono::steady_clock::now() < until) {
    const picture::AnimationStep s = a->Take();
    if (s.What == picture::AnimationStep::Kind::Ended) break;
    if (s.What == picture::AnimationStep::Kind::Pending) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    if (!s.Image || s.DelayMs < 20) return 2;
    ++taken;
  }
  std::printf("  %zu frames taken\n", taken);
  std::fflush(stdout);
  return std::chrono::steady_clock::now() < until ? 0 : 3;
}

TEST(AnimationHostile, EveryAnimationPlaysWithinTheBudget) {
  std::printf("%-44s %8s %9s\n", "file", "cpu s", "peak MB");
  int animations = 0;
  for (const char* format : {"gif", "webp", "heif", "jxl"}) {
    for (const File& f : Corpus(format)) {
      if (!picture::IsAnimation(f.bytes)) continue;
      ++animations;
      std::fflush(stdout);
      const Measured m = inChild([&] { return playThrough(f.bytes); });
      std::printf("%-44s %8.3f %9.1f\n", f.name.c_str(), m.cpuSeconds, m.peakMegabytes);
      EXPECT_EQ(m.status, 0) << f.name;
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
  const Measured idle = inChild([&] {
    std::unique_ptr<picture::Animation> a =
        picture::Animation::Start(std::make_shared<const Bytes>(many->bytes), {64, 64});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return a ? 0 : 1;
  });
  std::printf("left alone for 1 s: %.3f s CPU\n", idle.cpuSeconds);
  EXPECT_EQ(idle.status, 0);
  EXPECT_LT(idle.cpuSeconds, 0.1);
}

}  // namespace
}  // namespace hostile
