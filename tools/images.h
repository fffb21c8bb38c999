#pragma once
// Picture files for the headless PC: PNG and JPEG in, PNG out; X screen files in.

#include <string>
#include <vector>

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
// The picture of an X screen file (the dump format Xvfb's -fbdir keeps, 32 bits per pixel),
// alpha 255; throws std::runtime_error naming the file when it can't read it.
Image load_x_screen(const std::string& path);

// How well one screen shows another PC's picture keyed over its own desktop: where the sent
// picture is pure black the desktop must show unchanged; elsewhere the picture, within the
// error its compression allows.
struct KeyedMatch {
    long long keyed = 0;        // pixels where the sent picture is black
    long long keyed_wrong = 0;  // of those, pixels that don't show the desktop exactly
    long long picture = 0;      // pixels where the sent picture is not black
    double mean_error[3] = {};  // mean absolute error per channel (B, G, R) over those
    std::string first_wrong;    // where the first keyed pixel went wrong, for the report
    bool good(double max_mean_error) const;
};
// Compares `shown` with `sent` keyed over `desktop`, leaving out the `ignored` rectangles (the X
// pointer, a moving area). In the `live` rectangles the desktop itself changes (a window that
// updates itself), so only the picture is judged there. The three must be the same size.
KeyedMatch compare_keyed(const Image& sent, const Image& shown, const Image& desktop,
                         const std::vector<Rect>& ignored, const std::vector<Rect>& live = {});

}  // namespace tw
