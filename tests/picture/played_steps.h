#pragma once

#include <chrono>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

#include "picture/animation.h"

namespace picturetest {

// Takes an animation's steps as they come, without waiting for their delays, until the end or
// `most` frames (or 20 s).
inline std::vector<picture::AnimationStep> Play(picture::Animation& a, std::size_t most) {
  std::vector<picture::AnimationStep> frames;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (frames.size() < most && std::chrono::steady_clock::now() < until) {
    picture::AnimationStep s = a.Take();
    if (s.What == picture::AnimationStep::Kind::Ended) break;
    if (s.What == picture::AnimationStep::Kind::Pending) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    frames.push_back(std::move(s));
  }
  return frames;
}

}  // namespace picturetest
