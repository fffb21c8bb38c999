// The in-memory overlay: it holds the last picture drawn and composites it, keyed the way the
// overlay's pixel shader keys, over a desktop picture. The headless PC shows its screen this way.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "common/clock.h"
#include "common/log.h"
#include "display/display_control.h"
#include "overlay/hotkeys.h"
#include "overlay/overlay_shared.h"

namespace tw {

namespace {

struct Rgba {
    float r = 0, g = 0, b = 0, a = 0;
};

float clamp01(float v) {
    return v < 0 ? 0 : (v > 1 ? 1 : v);
}

}  // namespace

struct Overlay::Impl {
    Overlay& self;
    explicit Impl(Overlay& o) : self(o) {}

    mutable std::mutex mutex;
    bool closed = true;
    std::atomic<int> screen_width{0}, screen_height{0};
    double size_checked_at = -1;

    // The last draw: mode 0 BGRA, mode 1 NV12.
    bool drawn = false;
    int mode = 0;
    int threshold = 0;
    int pic_width = 0, pic_height = 0;
    std::vector<std::uint8_t> bgra;    // mode 0, width * 4 per row
    std::vector<std::uint8_t> luma;    // mode 1, width per row
    std::vector<std::uint8_t> chroma;  // mode 1, chroma_width * 2 per row
    int chroma_width = 0, chroma_height = 0;

    OverlayShared shared;

    void read_screen_size() {
        Mode m = get_display_info().current;
        screen_width = m.valid() ? m.width : 0;
        screen_height = m.valid() ? m.height : 0;
    }

    // One sample of the picture at texel (tx, ty), premultiplied, keyed against the threshold.
    Rgba texel(int tx, int ty) const {
        tx = std::clamp(tx, 0, pic_width - 1);
        ty = std::clamp(ty, 0, pic_height - 1);
        float thr = static_cast<float>(threshold) / 255.0f;
        float r, g, b, yp;
        if (mode == 0) {
            const std::uint8_t* p = &bgra[(static_cast<std::size_t>(ty) * pic_width + tx) * 4];
            b = p[0] / 255.0f, g = p[1] / 255.0f, r = p[2] / 255.0f;
            yp = 1.0f;
        } else {
            int cx = std::min(tx * chroma_width / pic_width, chroma_width - 1);
            int cy = std::min(ty * chroma_height / pic_height, chroma_height - 1);
            float y = luma[static_cast<std::size_t>(ty) * pic_width + tx] / 255.0f;
            const std::uint8_t* c = &chroma[(static_cast<std::size_t>(cy) * chroma_width + cx) * 2];
            float cb = c[0] / 255.0f - 0.5019608f, cr = c[1] / 255.0f - 0.5019608f;
            yp = 1.164383f * (y - 0.0627451f);
            r = clamp01(yp + 1.596027f * cr);
            g = clamp01(yp - 0.391762f * cb - 0.812968f * cr);
            b = clamp01(yp + 2.017232f * cb);
        }
        float a = (std::max({r, g, b}) > thr && yp > thr * 0.5f) ? 1.0f : 0.0f;
        return {r * a, g * a, b * a, a};
    }

    // The overlay's colour at a screen pixel: the picture pixel for pixel when the sizes match,
    // otherwise a bilinear blend of premultiplied samples, so keyed texels add nothing.
    Rgba sample(int sx, int sy, int sw, int sh) const {
        if (pic_width == sw && pic_height == sh) return texel(sx, sy);
        float u = (sx + 0.5f) / sw, v = (sy + 0.5f) / sh;
        float px = u * pic_width - 0.5f, py = v * pic_height - 0.5f;
        float fx0 = std::floor(px), fy0 = std::floor(py);
        float fx = px - fx0, fy = py - fy0;
        int x0 = static_cast<int>(fx0), y0 = static_cast<int>(fy0);
        Rgba s00 = texel(x0, y0), s10 = texel(x0 + 1, y0), s01 = texel(x0, y0 + 1),
             s11 = texel(x0 + 1, y0 + 1);
        auto mix = [&](float Rgba::*c) {
            return s00.*c * (1 - fx) * (1 - fy) + s10.*c * fx * (1 - fy) + s01.*c * (1 - fx) * fy +
                   s11.*c * fx * fy;
        };
        return {mix(&Rgba::r), mix(&Rgba::g), mix(&Rgba::b), mix(&Rgba::a)};
    }
};

Overlay::Overlay() : impl_(std::make_unique<Impl>(*this)) {
    impl_->read_screen_size();
}

Overlay::~Overlay() {
    destroy();
}

void Overlay::create(bool hide, bool) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->read_screen_size();
    impl_->closed = false;
    hidden_from_capture = hide;
}

void Overlay::destroy() {
    // A window's hotkeys go with it.
    if (has_window()) {
        for (int id = HOTKEY_ID_B; id <= HOTKEY_ID_MENU; ++id)
            system_unregister_hotkey(*this, id);
        impl_->shared.menu_registered.reset();
    }
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->closed = true;
        impl_->drawn = false;
    }
    interactive = false;
    keep_interactive = false;
    shown = false;
}

bool Overlay::has_window() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return !impl_->closed;
}

// The headless PC has no window system: no handle, and no composition or overlay planes.
void* Overlay::hwnd() const {
    return nullptr;
}
bool Overlay::fast_present() const {
    return false;
}
bool Overlay::hardware_planes() const {
    return false;
}

int Overlay::width() const {
    return impl_->screen_width;
}
int Overlay::height() const {
    return impl_->screen_height;
}

bool Overlay::set_hidden_from_capture(bool hide) {
    if (!has_window()) return false;
    hidden_from_capture = hide;
    return true;
}

void Overlay::draw_bgra(const std::uint8_t* pixels, int pitch, int width, int height) {
    if (!pixels || width <= 0 || height <= 0) return;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->closed) return;
    Impl& m = *impl_;
    m.mode = 0;
    m.threshold = 0;
    m.pic_width = width;
    m.pic_height = height;
    std::size_t row = static_cast<std::size_t>(width) * 4;
    m.bgra.resize(row * height);
    for (int y = 0; y < height; ++y)
        std::copy_n(pixels + static_cast<std::size_t>(y) * pitch, row, m.bgra.data() + y * row);
    m.drawn = true;
}

void Overlay::draw_nv12(const std::uint8_t* y, int y_pitch, const std::uint8_t* uv, int uv_pitch,
                        int width, int height, int threshold) {
    if (!y || !uv || width <= 0 || height <= 0) return;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->closed) return;
    Impl& m = *impl_;
    m.mode = 1;
    m.threshold = threshold;
    m.pic_width = width;
    m.pic_height = height;
    m.chroma_width = width < 4 ? 1 : width / 2;
    m.chroma_height = height < 4 ? 1 : height / 2;
    m.luma.resize(static_cast<std::size_t>(width) * height);
    for (int r = 0; r < height; ++r)
        std::copy_n(y + static_cast<std::size_t>(r) * y_pitch, width, m.luma.data() + r * width);
    std::size_t crow = static_cast<std::size_t>(m.chroma_width) * 2;
    m.chroma.resize(crow * m.chroma_height);
    for (int r = 0; r < m.chroma_height; ++r)
        std::copy_n(uv + static_cast<std::size_t>(r) * uv_pitch, crow, m.chroma.data() + r * crow);
    m.drawn = true;
}

void Overlay::clear() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->drawn = false;
}

void Overlay::redraw() {}

// The in-memory screen has no swap chain whose statistics could be read.
bool Overlay::screen_time(std::uint32_t&, std::uint32_t&, double&) {
    return false;
}

// Its display refreshes at the monitor's rate, with vertical blanks on whole periods of now().
bool Overlay::estimate_screen_time(double handed, double& time) {
    Mode m = get_display_info().current;
    if (!m.valid() || m.hz <= 0) return false;
    double period = 1.0 / m.hz;
    double last_vblank = std::floor(now() / period) * period;
    time = (std::ceil((handed - last_vblank) / period) + 1) * period + last_vblank;
    return true;
}

bool Overlay::has_picture() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->drawn;
}

void Overlay::housekeeping() {
    if (!has_window()) return;
    bool show = upkeep_visibility(*this);
    upkeep_menu_key(*this);
    shown = show;
    double t = monotonic();
    if (show && t >= impl_->size_checked_at) {
        impl_->size_checked_at = t + 1.0;
        impl_->read_screen_size();
    }
}

OverlayShared& shared_part(Overlay& overlay) {
    return overlay.impl().shared;
}

// Nothing to take or hand back: the headless PC's input arrives only through handle_input.
void take_input(Overlay&) {}
void give_up_input(Overlay&) {}
void hand_back_focus(Overlay&) {}

Image Overlay::composite(const Image& desktop) const {
    Image out = desktop;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const Impl& m = *impl_;
    bool border = interactive;
    bool picture = shown && m.drawn && m.pic_width > 0 && m.pic_height > 0;
    if (m.closed || (!picture && !border)) return out;
    for (int y = 0; y < out.height; ++y) {
        std::uint8_t* row = out.row(y);
        for (int x = 0; x < out.width; ++x) {
            std::uint8_t* p = row + x * 4;
            // Four pixels on every side: the shader compares pixel centres, x + 0.5.
            if (border && (x < 4 || y < 4 || x >= out.width - 4 || y >= out.height - 4)) {
                p[0] = 255, p[1] = 199, p[2] = 87;
                continue;
            }
            if (!picture) continue;
            Rgba s = m.sample(x, y, out.width, out.height);
            if (s.a <= 0) continue;
            auto over = [&](float src, std::uint8_t dst) {
                float v = src + dst / 255.0f * (1 - s.a);
                return static_cast<std::uint8_t>(std::lround(clamp01(v) * 255.0f));
            };
            p[0] = over(s.b, p[0]);
            p[1] = over(s.g, p[1]);
            p[2] = over(s.r, p[2]);
        }
    }
    return out;
}

}  // namespace tw
