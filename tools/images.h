#pragma once
// Picture files for the headless PC: PNG and JPEG in, PNG out.

#include <string>

#include "common/image.h"

namespace tw {

// Loads a PNG or JPEG file as BGRA; throws std::runtime_error naming the file when it can't.
Image load_image(const std::string& path);
// Writes a PNG; throws std::runtime_error naming the file when it can't.
void save_png(const std::string& path, const Image& image);
// `picture` drawn at the top left of a black screen of the given size, cut to it.
Image place_on_screen(const Image& picture, int width, int height);
// The default desktop: a grey gradient.
Image grey_desktop(int width, int height);
// `picture` scaled to `width` pixels wide (height in proportion, at least 1) by area averaging;
// a picture no wider than `width` comes back unchanged.
Image scaled_to_width(const Image& picture, int width);

}  // namespace tw
