// twinloom-side-by-side: two screen pictures next to each other, each under a label, in one PNG,
// so that what one PC sends and what the other shows can be compared at a glance.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "images.h"
#include "label_font.h"

namespace tw {
namespace {

constexpr const char* USAGE =
    "usage: twinloom-side-by-side LEFT.png LEFT_LABEL RIGHT.png RIGHT_LABEL OUT.png";

constexpr int PANEL_WIDTH = 960;  // half of a 1920-pixel screen
constexpr int MARGIN = 24;
constexpr int LABEL_SCALE = 3;
constexpr int LABEL_GAP = 12;  // between a label and its picture
constexpr int BORDER = 2;      // drawn around each picture, so that black edges still show
constexpr Colour BACKGROUND{48, 48, 48};
constexpr Colour FRAME{150, 150, 150};
constexpr Colour TEXT{245, 245, 245};

void fill(Image& image, int x, int y, int w, int h, Colour c) {
    for (int py = std::max(0, y); py < std::min(image.height, y + h); ++py)
        for (int px = std::max(0, x); px < std::min(image.width, x + w); ++px) {
            std::uint8_t* p = image.row(py) + px * 4;
            p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 255;
        }
}

void paste(Image& canvas, const Image& picture, int x, int y) {
    for (int row = 0; row < picture.height; ++row)
        std::copy_n(picture.row(row), static_cast<std::size_t>(picture.width) * 4,
                    canvas.row(y + row) + x * 4);
}

struct Panel {
    Image picture;
    std::string label;
};

Image side_by_side(const Panel& left, const Panel& right) {
    const int label_height = GLYPH_HEIGHT * LABEL_SCALE;
    const int top = MARGIN + label_height + LABEL_GAP + BORDER;
    const int slot =
        std::max({left.picture.width, right.picture.width, text_width(left.label, LABEL_SCALE),
                  text_width(right.label, LABEL_SCALE)});
    const int height = std::max(left.picture.height, right.picture.height);
    Image canvas(2 * (MARGIN + slot + 2 * BORDER) + MARGIN, top + height + BORDER + MARGIN);
    fill(canvas, 0, 0, canvas.width, canvas.height, BACKGROUND);
    int x = MARGIN;
    for (const Panel* p : {&left, &right}) {
        draw_text(canvas, x, MARGIN, p->label, LABEL_SCALE, TEXT);
        fill(canvas, x, top - BORDER, p->picture.width + 2 * BORDER, p->picture.height + 2 * BORDER,
             FRAME);
        paste(canvas, p->picture, x + BORDER, top);
        x += slot + 2 * BORDER + MARGIN;
    }
    return canvas;
}

}  // namespace
}  // namespace tw

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "%s\n", tw::USAGE);
        return 2;
    }
    try {
        tw::Panel left{tw::scaled_to_width(tw::load_image(argv[1]), tw::PANEL_WIDTH), argv[2]};
        tw::Panel right{tw::scaled_to_width(tw::load_image(argv[3]), tw::PANEL_WIDTH), argv[4]};
        tw::save_png(argv[5], tw::side_by_side(left, right));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "twinloom-side-by-side: %s\n", e.what());
        return 1;
    }
    return 0;
}
