// twinloom-keyed-check: tells whether one X screen shows another PC's screen keyed over its own
// desktop: the desktop unchanged wherever the sent screen is black, the sent screen elsewhere
// within a mean error per channel.
// Usage: twinloom-keyed-check SENT_SCREEN SHOWN_SCREEN DESKTOP_SCREEN [--max-error E]
//                             [--ignore X,Y,W,H]... [--live X,Y,W,H]...
// --ignore leaves a rectangle out; --live judges only the picture there, for a part of the
// desktop that changes by itself.
// The screens are X screen files (Xvfb's -fbdir). Prints one line; exit status 0 when the
// shown screen matches, 1 when it doesn't, 2 when the files or options are wrong.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "images.h"

int main(int argc, char** argv) {
    const char* usage =
        "usage: twinloom-keyed-check SENT_SCREEN SHOWN_SCREEN DESKTOP_SCREEN [--max-error E] "
        "[--ignore X,Y,W,H]... [--live X,Y,W,H]...\n";
    if (argc < 4) {
        std::fputs(usage, stderr);
        return 2;
    }
    double max_error = 3;
    std::vector<tw::Rect> ignored, live;
    for (int i = 4; i < argc; ++i) {
        std::string option = argv[i];
        if (i + 1 >= argc) {
            std::fputs(usage, stderr);
            return 2;
        }
        const char* value = argv[++i];
        if (option == "--max-error") {
            max_error = std::atof(value);
        } else if (tw::Rect r;
                   (option == "--ignore" || option == "--live") &&
                   std::sscanf(value, "%d,%d,%d,%d", &r.x, &r.y, &r.width, &r.height) == 4) {
            (option == "--live" ? live : ignored).push_back(r);
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    try {
        tw::KeyedMatch m = tw::compare_keyed(tw::load_x_screen(argv[1]), tw::load_x_screen(argv[2]),
                                             tw::load_x_screen(argv[3]), ignored, live);
        std::printf(
            "keyed %lld pixels, %lld not showing the desktop%s%s; picture %lld pixels, "
            "mean error %.2f/%.2f/%.2f (B/G/R)\n",
            m.keyed, m.keyed_wrong, m.keyed_wrong ? ", the first at " : "", m.first_wrong.c_str(),
            m.picture, m.mean_error[0], m.mean_error[1], m.mean_error[2]);
        return m.good(max_error) ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "twinloom-keyed-check: %s\n", e.what());
        return 2;
    }
}
