#include "qtui/display_pixmap.h"

#include <QImage>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "base/memory.h"

namespace qtui {

QPixmap DisplayPixmap(const picture::Picture& picture) {
  constexpr std::int64_t kMaxSide = std::numeric_limits<int>::max();
  if (picture.Width <= 0 || picture.Height <= 0 || picture.Width > kMaxSide ||
      picture.Height > kMaxSide || !picture.Pixels) {
    return {};
  }
  // The picture's own layout: R, G, B, A bytes, straight alpha, 4 × width bytes per row.
  QImage image(static_cast<int>(picture.Width), static_cast<int>(picture.Height),
               QImage::Format_RGBA8888);
  if (image.isNull()) return {};
  base::AdviseHugePages(image.bits(), static_cast<std::size_t>(image.sizeInBytes()));
  const auto bytes = std::min(static_cast<std::size_t>(image.sizeInBytes()), picture.ByteSize());
  std::memcpy(image.bits(), picture.Pixels.get(), bytes);
  // The rvalue form converts to the display format in place instead of in a second buffer.
  return QPixmap::fromImage(std::move(image), Qt::AutoColor);
}

}  // namespace qtui
