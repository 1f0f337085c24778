#pragma once

#include <QPixmap>

#include "picture/picture.h"

namespace qtui {

// The picture as a pixmap for display: one block copy into an RGBA8888 image, converted in
// place. A null pixmap when Qt cannot hold the picture (no memory, or a dimension that is not
// positive or too large). UI thread only.
QPixmap DisplayPixmap(const picture::Picture& picture);

}  // namespace qtui
