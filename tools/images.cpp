/*
 * Brings PNG, JPEG and X screen files into BGRA images, writes PNGs, and prepares or compares such
 * images in memory. A loader learns the size first, makes an Image of that size and fills it, four
 * bytes a pixel; a failure leaves as an exception naming the path. The comparison looks at colour
 * bytes only, so alpha never affects its result. No state is kept between calls.
 */
#include "images.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sender/area_resizer.h"

namespace tw {

namespace {

[[noreturn]] void cannot(const char* what, const std::string& path) {
    throw std::runtime_error(std::string(what) + " " + path);
}

Image load_png(const std::string& path) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) cannot("can't decode", path);
    // Set between the two calls: the first fills in the file's own format, and this asks the
    // second to convert to BGRA. The row stride of 0 there means tightly packed rows.
    img.format = PNG_FORMAT_BGRA;
    Image out(static_cast<int>(img.width), static_cast<int>(img.height));
    if (!png_image_finish_read(&img, nullptr, out.bgra.data(), 0, nullptr)) {
        png_image_free(&img);
        cannot("can't decode", path);
    }
    return out;
}

Image load_jpeg(const std::string& path, const std::vector<unsigned char>& data) {
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    // The header gives the size the output needs before any pixel is decoded. The handle has no
    // destructor, so it is destroyed before cannot throws, here and after the decoding.
    if (!tj || tjDecompressHeader3(tj, data.data(), data.size(), &w, &h, &sub, &cs) != 0) {
        if (tj) tjDestroy(tj);
        cannot("can't decode", path);
    }
    Image out(w, h);
    bool ok = tjDecompress2(tj, data.data(), data.size(), out.bgra.data(), w, w * 4, h, TJPF_BGRA,
                            0) == 0;
    tjDestroy(tj);
    if (!ok) cannot("can't decode", path);
    return out;
}

}  // namespace

// The first bytes choose the decoder, not the file name's ending, so a JPEG named .png still
// loads. The PNG branch opens the file again by path, while the JPEG one decodes the bytes read
// here.
Image load_image(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) cannot("can't read", path);
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    static const unsigned char PNG_SIG[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (data.size() >= 8 && std::memcmp(data.data(), PNG_SIG, 8) == 0) return load_png(path);
    if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF)
        return load_jpeg(path, data);
    cannot("can't decode (not a PNG or JPEG file)", path);
}

void save_png(const std::string& path, const Image& image) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(image.width);
    img.height = static_cast<png_uint_32>(image.height);
    img.format = PNG_FORMAT_BGRA;
    if (!png_image_write_to_file(&img, path.c_str(), 0, image.bgra.data(), 0, nullptr))
        cannot("can't write", path);
}

Image place_on_screen(const Image& picture, int width, int height) {
    Image out(width, height);
    // Touches only the alpha bytes, 3, 7, 11 and so on; the black around a smaller picture relies
    // on a new Image holding zeros.
    for (std::size_t i = 3; i < out.bgra.size(); i += 4)
        out.bgra[i] = 255;
    int w = std::min(width, picture.width), h = std::min(height, picture.height);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* s = picture.row(y);
        std::uint8_t* d = out.row(y);
        for (int x = 0; x < w; ++x) {
            d[x * 4 + 0] = s[x * 4 + 0];
            d[x * 4 + 1] = s[x * 4 + 1];
            d[x * 4 + 2] = s[x * 4 + 2];
        }
    }
    return out;
}

Image grey_desktop(int width, int height) {
    Image out(width, height);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* d = out.row(y);
        for (int x = 0; x < width; ++x) {
            // Integer steps along the diagonal: at 1920 x 1080 the top left is 60 and the bottom
            // right 60 + 120 * 2998 / 3000 = 179.
            auto v = static_cast<std::uint8_t>(60 + 120 * (x + y) / std::max(1, width + height));
            d[x * 4 + 0] = v;
            d[x * 4 + 1] = v;
            d[x * 4 + 2] = v;
            d[x * 4 + 3] = 255;
        }
    }
    return out;
}

Image scaled_to_width(const Image& picture, int width) {
    if (picture.empty() || width <= 0 || width >= picture.width) return picture;
    auto [w, h] = scaled_size(picture.width, picture.height, width);
    // The resizer writes three packed bytes a pixel with no alpha, so the loop below spreads them
    // to four and makes each pixel opaque.
    std::vector<std::uint8_t> bgr(static_cast<std::size_t>(w) * h * 3);
    AreaResizer().resize_bgra_to_bgr(picture.bgra.data(), picture.width * 4, picture.width,
                                     picture.height, bgr.data(), w, h);
    Image out(w, h);
    for (std::size_t i = 0, n = static_cast<std::size_t>(w) * h; i < n; ++i) {
        std::memcpy(&out.bgra[i * 4], &bgr[i * 3], 3);
        out.bgra[i * 4 + 3] = 255;
    }
    return out;
}

Image load_x_screen(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) cannot("can't open", path);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    auto field = [&](int index) -> std::uint32_t {
        std::size_t at = static_cast<std::size_t>(index) * 4;
        if (at + 4 > data.size()) cannot("not an X screen file:", path);
        return (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) |
               (std::uint32_t{data[at + 2]} << 8) | data[at + 3];
    };
    std::uint32_t header = field(0), width = field(4), height = field(5), order = field(7),
                  bits = field(11), line = field(12), colours = field(19);
    // The width limit is tested before width * 4, which therefore can't wrap in 32 bits. A line
    // may be longer than its pixels, so rows are found by line, not by width * 4.
    if (bits != 32 || order != 0 || width == 0 || height == 0 || width > 16384 || height > 16384 ||
        line < width * 4)
        cannot("only 32-bit little-endian screens are read:", path);
    // Colour entries take 12 bytes each: a 160-byte header and 256 colours put the first pixel at
    // 160 + 3072 = 3232.
    std::size_t start = header + static_cast<std::size_t>(colours) * 12;
    if (start + static_cast<std::size_t>(line) * height > data.size()) cannot("cut short:", path);
    Image out(static_cast<int>(width), static_cast<int>(height));
    for (int y = 0; y < out.height; ++y) {
        const std::uint8_t* s = data.data() + start + static_cast<std::size_t>(y) * line;
        std::uint8_t* d = out.row(y);
        for (int x = 0; x < out.width; ++x) {
            d[x * 4] = s[x * 4];
            d[x * 4 + 1] = s[x * 4 + 1];
            d[x * 4 + 2] = s[x * 4 + 2];
            d[x * 4 + 3] = 255;
        }
    }
    return out;
}

// Needs at least one picture pixel, since an all-black sent screen would otherwise pass with
// errors of 0. Channels are judged singly: errors 1, 1, 4 fail a limit of 3 though they average 2.
bool KeyedMatch::good(double max_mean_error) const {
    return keyed_wrong == 0 && picture > 0 && mean_error[0] <= max_mean_error &&
           mean_error[1] <= max_mean_error && mean_error[2] <= max_mean_error;
}

KeyedMatch compare_keyed(const Image& sent, const Image& shown, const Image& desktop,
                         const std::vector<Rect>& ignored, const std::vector<Rect>& live) {
    if (sent.width != shown.width || sent.height != shown.height || desktop.width != shown.width ||
        desktop.height != shown.height)
        throw std::runtime_error("the screens differ in size");
    KeyedMatch m;
    double error[3] = {};
    for (int y = 0; y < shown.height; ++y) {
        const std::uint8_t *s = sent.row(y), *v = shown.row(y), *d = desktop.row(y);
        for (int x = 0; x < shown.width; ++x, s += 4, v += 4, d += 4) {
            // Comes before the black test, so an ignored pixel enters neither count.
            if (std::any_of(ignored.begin(), ignored.end(),
                            [&](const Rect& r) { return r.contains(x, y); }))
                continue;
            // Only pure black is keyed; a sent 0, 0, 1 is judged as picture, even inside a live
            // rectangle.
            if (s[0] == 0 && s[1] == 0 && s[2] == 0) {
                if (std::any_of(live.begin(), live.end(),
                                [&](const Rect& r) { return r.contains(x, y); }))
                    continue;
                ++m.keyed;
                if (v[0] != d[0] || v[1] != d[1] || v[2] != d[2]) {
                    if (m.keyed_wrong++ == 0)
                        m.first_wrong = std::to_string(x) + "," + std::to_string(y);
                }
            } else {
                ++m.picture;
                for (int c = 0; c < 3; ++c)
                    error[c] += std::abs(int{v[c]} - int{s[c]});
            }
        }
    }
    // Two picture pixels sent as 100 and shown as 97 and 104 give (3 + 4) / 2 = 3.5, as errors
    // don't cancel out.
    for (int c = 0; c < 3; ++c)
        m.mean_error[c] = m.picture ? error[c] / static_cast<double>(m.picture) : 0;
    return m;
}

}  // namespace tw
