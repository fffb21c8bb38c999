// The in-memory overlay: it holds the last picture drawn and composites it, keyed the way the
// overlay's pixel shader keys, over a desktop picture. The headless PC shows its screen this way.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "common/clock.h"
#include "common/log.h"
#include "display/display_control.h"
#include "overlay/hotkeys.h"
#include "overlay/keying.h"
#include "overlay/overlay_shared.h"

namespace tw {

namespace {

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

    bool drawn = false;
    KeyedPicture picture;  // the last draw
    BgraSource source;

    OverlayShared shared;

    void read_screen_size() {
        Mode m = get_display_info().current;
        screen_width = m.valid() ? m.width : 0;
        screen_height = m.valid() ? m.height : 0;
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
    // Control mode ends with the window: what it held belongs to that period.
    impl_->shared.held.clear();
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

void Overlay::draw_bgra(const std::uint8_t* pixels, int pitch, int width, int height,
                        const std::vector<Rect>* changed) {
    if (!pixels || width <= 0 || height <= 0) return;
    Impl& m = *impl_;
    std::lock_guard<std::mutex> lock(m.mutex);
    if (m.closed) {
        m.source.forget();
        return;
    }
    // After a clear the picture held is no longer the one shown: it is taken whole again.
    const std::vector<Rect>* parts =
        m.drawn ? m.source.parts(pixels, pitch, width, height, changed) : nullptr;
    m.picture.set_bgra(pixels, pitch, width, height, parts);
    m.source.took(pixels, pitch, width, height);
    m.drawn = true;
}

void Overlay::draw_nv12(const std::uint8_t* y, int y_pitch, const std::uint8_t* uv, int uv_pitch,
                        int width, int height, int threshold) {
    if (!y || !uv || width <= 0 || height <= 0) return;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->closed) return;
    impl_->source.forget();
    impl_->picture.set_nv12(y, y_pitch, uv, uv_pitch, width, height, threshold);
    impl_->drawn = true;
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

// A headless PC has no graphics card to take frames from.
Cuda* Overlay::gpu_frames_cuda() {
    return nullptr;
}

void Overlay::draw_nv12_cuda(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, int, int,
                             int) {
    health.failed();
    throw std::runtime_error("the overlay can't take frames from the graphics card");
}

void Overlay::draw_yuv444_cuda(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, int, int,
                               int) {
    health.failed();
    throw std::runtime_error("the overlay can't take frames from the graphics card");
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
// No cursor to free; its owner's upkeep switches control mode off.
void let_go_soon(Overlay&) {}

Image Overlay::composite(const Image& desktop) const {
    Image out = desktop;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const Impl& m = *impl_;
    bool border = interactive;
    bool picture = shown && m.drawn && m.picture.width > 0 && m.picture.height > 0;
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
            Premultiplied s = m.picture.sample(x, y, out.width, out.height);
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
