#include "picture/levels.h"

#include <algorithm>
#include <memory>
#include <new>

#include "picture/reduce.h"

namespace picture {

std::vector<PicturePtr> BuildLevels(const Picture& picture) {
  std::vector<PicturePtr> levels;
  const Picture* from = &picture;
  try {
    for (;;) {
      const std::int64_t width = (from->Width + 1) / 2, height = (from->Height + 1) / 2;
      if (std::max(width, height) < kSmallestLevelSide) break;
      std::unique_ptr<Picture> level = Reduce(*from, width, height);
      if (!level) break;
      levels.push_back(std::move(level));
      from = levels.back().get();
    }
  } catch (const std::bad_alloc&) {
    // The levels so far serve; the view draws the rest from the smallest of them.
  }
  return levels;
}

}  // namespace picture
