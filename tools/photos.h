#pragma once
// Photo-like test pictures: soft colour waves under a fine grain, different for each index, so
// that a screen showing them in turn changes everywhere on every frame and compresses the way a
// photo does, not the way a flat screen does.

#include "common/image.h"

namespace tw {

// Picture number `index` (0, 1, 2, ...) at the given size; the same index and size always give
// the same pixels.
Image photo_like(int index, int width, int height);

}  // namespace tw
