#pragma once

#include <cstdint>
#include <vector>

#include "picture/picture.h"

namespace picture {

// The levels end before the first whose longer side would be shorter than this: below it a
// view draws the smallest level, which costs little at any scale.
inline constexpr std::int64_t kSmallestLevelSide = 64;

// The levels of `picture` (Picture::Levels): the first is its reduction (Reduce) to half
// its width and height, rounded up, and each further one the same of the one before, for as
// long as the longer side is at least kSmallestLevelSide. Each has a quarter of the pixels of
// the one before, so that all hold a third of the picture's. When memory runs short the list
// ends early: a view then draws from the smallest level there is. Called on the load task, never
// on the UI thread.
std::vector<PicturePtr> BuildLevels(const Picture& picture);

}  // namespace picture
