// The overlay window: borderless, click-through, topmost and never activated, over the primary
// screen. Direct3D 11 draws it through composition or through the window's own swap chain, and
// GDI with a black colour key when neither is available.
#include <windows.h>
#include <dwmapi.h>

#include <atomic>
#include <functional>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"
#include "overlay/control_input_win.h"
#include "overlay/d3d_overlay_win.h"
#include "overlay/gdi_picture.h"
#include "overlay/hotkeys.h"
#include "overlay/overlay_seam_win.h"
#include "overlay/overlay_shared.h"

namespace tw {

namespace {

constexpr wchar_t CLASS_NAME[] = L"PCTwinloomOverlay";
constexpr wchar_t WINDOW_TITLE[] = L"Twinloom overlay";
constexpr char CAPTURE_WARNING[] =
    "Warning: Windows refused to hide the overlay from screen capture (needs Windows 10 2004 or "
    "newer), so screen shares will show it";
constexpr COLORREF BORDER_COLOUR = RGB(87, 199, 255);
constexpr int BORDER_PX = 4;
// Consecutive rebuild failures after which the window's own Direct3D overlay gives way to GDI.
constexpr int REBUILD_TRIES = 5;
// Posted by end_control_mode: the window's thread switches control mode off.
constexpr UINT WM_END_CONTROL = WM_APP + 1;

std::mutex g_windows_lock;
std::map<HWND, Overlay::Impl*> g_windows;
std::atomic<bool> g_ignore_wine{false};
std::atomic<const char*> g_direct3d_failure{nullptr};

LRESULT CALLBACK overlay_wndproc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

HINSTANCE this_module() {
    HMODULE module = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&overlay_wndproc), &module);
    return module;
}

double performance_frequency() {
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    return frequency;
}

}  // namespace

bool running_under_wine() {
    static const bool wine = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll && GetProcAddress(ntdll, "wine_get_version");
    }();
    return wine;
}

void overlay_ignore_wine(bool ignore) {
    g_ignore_wine = ignore;
}

void overlay_fail_direct3d(const char* why) {
    g_direct3d_failure = why;
}

struct Overlay::Impl {
    Overlay& self;
    explicit Impl(Overlay& o) : self(o) {}

    std::atomic<HWND> hwnd{nullptr};
    std::atomic<int> screen_width{0}, screen_height{0};
    OverlayShared shared;

    // Guards everything below but the atomics.
    std::mutex mutex;
    bool closed = true;
    bool composition = false;  // the window was made for composition (the fast overlay)
    D3dOverlay d3d;
    std::atomic<bool> d3d_active{false};  // read by the window procedure without the mutex
    std::atomic<bool> device_lost{false};
    double retry_at = 0;
    int rebuild_failures = 0;

    // The GDI overlay's picture at screen size, kept for WM_PAINT: the window has no other copy
    // of what it shows.
    Image gdi_picture;
    bool gdi_stored = false;
    BgraSource source;  // the last BGRA picture taken, by either back end
    std::vector<int> columns;
    std::vector<std::uint8_t> converted;

    double refresh_period = 0, last_vblank = 0, refresh_read_at = -1;

    // Window thread only.
    double topmost_at = 0;
    HWND previous_foreground = nullptr;

    void read_screen_size() {
        screen_width = GetSystemMetrics(SM_CXSCREEN);
        screen_height = GetSystemMetrics(SM_CYSCREEN);
    }

    void create_window(bool hide, bool for_composition, bool& warned);
    void init_d3d();
    void destroy_window();
    void fall_back_to_gdi(const std::string& why);
    void rebuild();
    void note_device_lost(HRESULT code);
    void present_checked();
    void render(int mode, int threshold, Views views);
    // A CUDA draw: checks, copies with `copy` and renders, under the mutex.
    void draw_cuda(int width, int height, int mode, int threshold, Views views,
                   const std::function<void(Cuda&)>& copy);
    void paint(HDC dc);
    // Paints the window now: only the `parts` when given, else all of it.
    void paint_now(const std::vector<Rect>* parts = nullptr);
    void gdi_draw(const std::uint8_t* pixels, int pitch, int width, int height,
                  const std::vector<Rect>* parts);
    void read_refresh();
    bool handle_message(UINT message, WPARAM wparam, LPARAM lparam, LRESULT& result);
};

namespace {

Overlay::Impl* find_window(HWND hwnd) {
    std::lock_guard<std::mutex> lock(g_windows_lock);
    auto it = g_windows.find(hwnd);
    return it == g_windows.end() ? nullptr : it->second;
}

// Exceptions never leave the window procedure: the system's default answers instead.
LRESULT CALLBACK overlay_wndproc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    try {
        if (Overlay::Impl* m = find_window(hwnd)) {
            LRESULT result = 0;
            if (m->handle_message(message, wparam, lparam, result)) return result;
        }
    } catch (...) {
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

void Overlay::Impl::create_window(bool hide, bool for_composition, bool& warned) {
    HINSTANCE module = this_module();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = overlay_wndproc;
    wc.hInstance = module;
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.lpszClassName = CLASS_NAME;
    if (!RegisterClassExW(&wc)) {
        DWORD error = GetLastError();
        if (error != ERROR_CLASS_ALREADY_EXISTS)
            throw std::runtime_error(
                format("couldn't register the overlay window class (error %lu)", error));
    }
    read_screen_size();
    DWORD ex = WS_EX_TOPMOST | WS_EX_TRANSPARENT | WS_EX_TOOLWINDOW | WS_EX_LAYERED |
               WS_EX_NOACTIVATE | (for_composition ? WS_EX_NOREDIRECTIONBITMAP : 0);
    HWND h = CreateWindowExW(ex, CLASS_NAME, WINDOW_TITLE, WS_POPUP, 0, 0, screen_width,
                             screen_height, nullptr, nullptr, module, nullptr);
    if (!h)
        throw std::runtime_error(
            format("couldn't create the overlay window (error %lu)", GetLastError()));
    {
        std::lock_guard<std::mutex> lock(g_windows_lock);
        g_windows[h] = this;
    }
    hwnd = h;
    SetLayeredWindowAttributes(h, RGB(0, 0, 0), 0, LWA_COLORKEY);
    self.hidden_from_capture = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        composition = for_composition;
        closed = false;
        d3d_active = false;
        gdi_stored = false;
    }
    if (hide) {
        if (SetWindowDisplayAffinity(h, WDA_EXCLUDEFROMCAPTURE)) {
            self.hidden_from_capture = true;
        } else if (!warned) {
            // Said once however many back ends are tried.
            log(CAPTURE_WARNING);
            warned = true;
        }
    }
}

void Overlay::Impl::init_d3d() {
    HWND h = hwnd;
    SetLayeredWindowAttributes(h, 0, 255, LWA_ALPHA);
    if (!composition) {
        // Per-pixel alpha for the window's own swap chain comes through the glass frame.
        MARGINS glass{-1, -1, -1, -1};
        DwmExtendFrameIntoClientArea(h, &glass);
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (const char* why = g_direct3d_failure.load()) throw std::runtime_error(why);
    d3d.init(h, screen_width, screen_height, composition);
    d3d_active = true;
}

// The window's own messages take the mutex, so it is not held across DestroyWindow.
void Overlay::Impl::destroy_window() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        d3d.release();
        d3d_active = false;
        device_lost = false;
        gdi_stored = false;
        gdi_picture = Image();
        source.forget();
    }
    HWND h = hwnd.exchange(nullptr);
    if (!h) return;
    {
        std::lock_guard<std::mutex> lock(g_windows_lock);
        g_windows.erase(h);
    }
    DestroyWindow(h);
}

void Overlay::Impl::note_device_lost(HRESULT code) {
    HRESULT reason = d3d.removed_reason();
    if (FAILED(reason)) code = reason;
    if (code == 0) return;
    if (!device_lost.exchange(true))
        log(format("The graphics driver reset (0x%08lX); rebuilding the overlay",
                   static_cast<unsigned long>(code)));
}

void Overlay::Impl::present_checked() {
    HRESULT hr = d3d.present();
    if (hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_RESET) note_device_lost(hr);
    if (FAILED(hr)) throw D3dError("Present", hr);
}

void Overlay::Impl::render(int mode, int threshold, Views views) {
    d3d.render(mode, threshold, views, self.interactive, screen_width, screen_height);
    present_checked();
}

void Overlay::Impl::paint(HDC dc) {
    const int w = screen_width, h = screen_height;
    if (gdi_stored) {
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        bi.bmiHeader.biWidth = gdi_picture.width;
        bi.bmiHeader.biHeight = -gdi_picture.height;  // top-down
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        SetStretchBltMode(dc, COLORONCOLOR);
        StretchDIBits(dc, 0, 0, w, h, 0, 0, gdi_picture.width, gdi_picture.height,
                      gdi_picture.bgra.data(), &bi, DIB_RGB_COLORS, SRCCOPY);
    } else {
        RECT all{0, 0, w, h};
        FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    }
    if (self.interactive) {
        HBRUSH brush = CreateSolidBrush(BORDER_COLOUR);
        const RECT sides[] = {{0, 0, w, BORDER_PX},
                              {0, h - BORDER_PX, w, h},
                              {0, 0, BORDER_PX, h},
                              {w - BORDER_PX, 0, w, h}};
        for (const RECT& r : sides)
            FillRect(dc, &r, brush);
        DeleteObject(brush);
    }
}

void Overlay::Impl::paint_now(const std::vector<Rect>* parts) {
    HWND h = hwnd;
    HDC dc = GetDC(h);
    if (!dc) return;
    if (parts) {
        // The rest of the window shows the stored picture already.
        HRGN region = CreateRectRgn(0, 0, 0, 0);
        for (const Rect& r : *parts) {
            HRGN part = CreateRectRgn(r.x, r.y, r.x + r.width, r.y + r.height);
            CombineRgn(region, region, part, RGN_OR);
            DeleteObject(part);
        }
        SelectClipRgn(dc, region);
        DeleteObject(region);
    }
    paint(dc);
    if (parts) SelectClipRgn(dc, nullptr);
    ReleaseDC(h, dc);
}

void Overlay::Impl::gdi_draw(const std::uint8_t* pixels, int pitch, int width, int height,
                             const std::vector<Rect>* parts) {
    // Only a picture at screen size is stored and painted in part, onto its own last draw.
    const bool at_screen_size = width == screen_width && height == screen_height;
    if (!gdi_stored || !at_screen_size || gdi_picture.width != screen_width ||
        gdi_picture.height != screen_height)
        parts = nullptr;
    if (gdi_picture.width != screen_width || gdi_picture.height != screen_height)
        gdi_picture = Image(screen_width, screen_height);
    store_at_screen_size(pixels, pitch, width, height, gdi_picture, columns, parts);
    gdi_stored = true;
    paint_now(parts);
}

void Overlay::Impl::fall_back_to_gdi(const std::string& why) {
    HWND h = hwnd;
    MARGINS none{0, 0, 0, 0};
    DwmExtendFrameIntoClientArea(h, &none);
    SetLayeredWindowAttributes(h, RGB(0, 0, 0), 0, LWA_COLORKEY);
    {
        std::lock_guard<std::mutex> lock(mutex);
        d3d.release();
        d3d_active = false;
        gdi_stored = false;
        device_lost = false;
    }
    InvalidateRect(h, nullptr, TRUE);
    log("Direct3D 11 overlay unavailable (" + why + "); using the GDI overlay instead");
}

void Overlay::Impl::rebuild() {
    double t = monotonic();
    if (t < retry_at) return;
    retry_at = t + 1.0;
    std::string error;
    {
        std::lock_guard<std::mutex> lock(mutex);
        d3d.release();
        d3d_active = false;
    }
    try {
        init_d3d();
    } catch (const std::exception& e) {
        error = e.what();
        std::lock_guard<std::mutex> lock(mutex);
        d3d.release();
        d3d_active = false;
    }
    if (error.empty()) {
        device_lost = false;
        rebuild_failures = 0;
        log("Overlay rebuilt after the graphics driver reset");
        if (self.interactive) self.redraw();
        return;
    }
    if (++rebuild_failures < REBUILD_TRIES) return;
    rebuild_failures = 0;
    // The fast overlay's window has no redirection bitmap for GDI to paint into: it keeps trying.
    if (composition)
        log("The overlay can't be rebuilt yet (" + error + "); still trying");
    else
        fall_back_to_gdi(error);
}

void Overlay::Impl::read_refresh() {
    double t = monotonic();
    if (refresh_read_at >= 0 && t - refresh_read_at < 0.25) return;
    refresh_read_at = t;
    DWM_TIMING_INFO info{};
    info.cbSize = sizeof info;
    if (FAILED(DwmGetCompositionTimingInfo(nullptr, &info)) || info.qpcRefreshPeriod == 0) {
        refresh_period = 0;
        return;
    }
    refresh_period = static_cast<double>(info.qpcRefreshPeriod) / performance_frequency();
    last_vblank = static_cast<double>(info.qpcVBlank) / performance_frequency();
}

bool Overlay::Impl::handle_message(UINT message, WPARAM wparam, LPARAM lparam, LRESULT& result) {
    HWND h = hwnd;
    switch (message) {
        case WM_HOTKEY:
            deliver_hotkey(self, static_cast<int>(wparam));
            result = 0;
            return true;
        case WM_CLOSE:
            result = 0;
            return true;
        case WM_ERASEBKGND:
            result = 1;
            return true;
        case WM_PAINT: {
            if (d3d_active) return false;
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(h, &ps);
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!closed) paint(dc);
            }
            EndPaint(h, &ps);
            result = 0;
            return true;
        }
        case WM_DISPLAYCHANGE:
            topmost_at = 0;
            return false;
        case WM_END_CONTROL:
            if (self.interactive && !self.keep_interactive) self.set_interactive(false);
            result = 0;
            return true;
        default:
            break;
    }
    // Once control mode was let go of (by the engine, or by losing activation), the window's
    // messages are this PC's again, even before the switch-off has run.
    if (!self.interactive || !self.keep_interactive) return false;
    switch (message) {
        case WM_SETCURSOR:
            SetCursor(LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW)));
            result = TRUE;
            return true;
        case WM_ACTIVATE:
            if (LOWORD(wparam) == WA_INACTIVE) {
                self.keep_interactive = false;
                ClipCursor(nullptr);
            }
            return false;
        case WM_CAPTURECHANGED:
            if (reinterpret_cast<HWND>(lparam) != h) {
                self.keep_interactive = false;
                ClipCursor(nullptr);
            }
            return false;
        default:
            break;
    }
    if (auto input = input_message(message, wparam, lparam)) {
        if (self.handle_input(*input)) {
            result = 0;
            return true;
        }
    }
    return false;
}

Overlay::Overlay() : impl_(std::make_unique<Impl>(*this)) {
    impl_->read_screen_size();
}

Overlay::~Overlay() {
    destroy();
}

void Overlay::create(bool hide, bool fast) {
    destroy();
    Impl& m = *impl_;
    bool warned = false;
    if (running_under_wine() && !g_ignore_wine) {
        // Wine keys out black only for GDI layered windows: a Direct3D swap chain would cover
        // the whole screen with the second screen's black.
        log("Using the GDI overlay: under Wine a Direct3D overlay would show black instead of "
            "letting the screen through");
        m.create_window(hide, false, warned);
        return;
    }
    if (fast) {
        try {
            m.create_window(hide, true, warned);
            m.init_d3d();
            return;
        } catch (const std::exception& e) {
            m.destroy_window();
            log(std::string("The fast overlay isn't available here (") + e.what() +
                "); using the older Direct3D overlay");
        }
    }
    try {
        m.create_window(hide, false, warned);
        m.init_d3d();
        return;
    } catch (const std::exception& e) {
        m.destroy_window();
        log(std::string("Direct3D 11 overlay unavailable (") + e.what() +
            "); using the GDI overlay instead");
    }
    m.create_window(hide, false, warned);
}

void Overlay::destroy() {
    Impl& m = *impl_;
    if (interactive) ClipCursor(nullptr);
    interactive = false;
    keep_interactive = false;
    // Control mode ends with the window: what it held belongs to that period, and a later one
    // must not let go of it again.
    m.shared.held.clear();
    m.previous_foreground = nullptr;
    m.destroy_window();
    // The window's hotkeys went with it; the upkeep registers the menu key again on a new one.
    m.shared.menu_registered.reset();
    shown = false;
}

bool Overlay::has_window() const {
    return impl_->hwnd.load() != nullptr;
}

void* Overlay::hwnd() const {
    return impl_->hwnd.load();
}

int Overlay::width() const {
    return impl_->screen_width;
}

int Overlay::height() const {
    return impl_->screen_height;
}

bool Overlay::fast_present() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->composition && impl_->d3d.active();
}

bool Overlay::hardware_planes() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->composition && impl_->d3d.active() && impl_->d3d.planes();
}

bool Overlay::set_hidden_from_capture(bool hide) {
    HWND h = impl_->hwnd;
    if (!h) return false;
    if (SetWindowDisplayAffinity(h, hide ? WDA_EXCLUDEFROMCAPTURE : WDA_NONE)) {
        hidden_from_capture = hide;
        return true;
    }
    if (hide) log(CAPTURE_WARNING);
    return false;
}

void Overlay::draw_bgra(const std::uint8_t* pixels, int pitch, int width, int height,
                        const std::vector<Rect>* changed) {
    if (!pixels || width <= 0 || height <= 0) return;
    Impl& m = *impl_;
    std::lock_guard<std::mutex> lock(m.mutex);
    if (m.closed || !m.hwnd.load() || m.device_lost) {
        m.source.forget();
        return;
    }
    const std::vector<Rect>* parts = m.source.parts(pixels, pitch, width, height, changed);
    m.source.forget();  // until this draw is taken
    if (!m.d3d.active()) {
        m.gdi_draw(pixels, pitch, width, height, parts);
        m.source.took(pixels, pitch, width, height);
        return;
    }
    try {
        m.d3d.upload_bgra(pixels, pitch, width, height, parts);
        m.source.took(pixels, pitch, width, height);
        m.render(0, 0, Views::colour);
    } catch (...) {
        m.note_device_lost(0);
        throw;
    }
}

void Overlay::draw_nv12(const std::uint8_t* y, int y_pitch, const std::uint8_t* uv, int uv_pitch,
                        int width, int height, int threshold) {
    if (!y || !uv || width <= 0 || height <= 0) return;
    Impl& m = *impl_;
    std::lock_guard<std::mutex> lock(m.mutex);
    m.source.forget();
    if (m.closed || !m.hwnd.load() || m.device_lost) return;
    if (!m.d3d.active()) {
        nv12_to_keyed_bgra(y, y_pitch, uv, uv_pitch, width, height, threshold, m.converted);
        m.gdi_draw(m.converted.data(), width * 4, width, height, nullptr);
        return;
    }
    try {
        m.d3d.upload_nv12(y, y_pitch, uv, uv_pitch, width, height);
        m.render(1, threshold, Views::nv12);
    } catch (...) {
        m.note_device_lost(0);
        throw;
    }
}

Cuda* Overlay::gpu_frames_cuda() {
    Impl& m = *impl_;
    std::lock_guard<std::mutex> lock(m.mutex);
    if (m.closed || !m.hwnd.load() || m.device_lost || !m.d3d.active() || !health.allowed())
        return nullptr;
    return m.d3d.cuda();
}

void Overlay::Impl::draw_cuda(int width, int height, int mode, int threshold, Views views,
                              const std::function<void(Cuda&)>& copy) {
    std::lock_guard<std::mutex> lock(mutex);
    source.forget();
    if (closed || !hwnd.load() || device_lost) return;
    Cuda* cuda = d3d.active() ? d3d.cuda() : nullptr;
    bool bad_size = width < 2 || height < 2 || width % 2 || height % 2;
    if (!cuda || bad_size) {
        self.health.failed();
        throw CudaError("the overlay can't take frames from the graphics card");
    }
    try {
        copy(*cuda);
        render(mode, threshold, views);
    } catch (const CudaError&) {
        note_device_lost(0);
        if (!device_lost) self.health.failed();
        throw;
    } catch (...) {
        note_device_lost(0);
        throw;
    }
}

void Overlay::draw_nv12_cuda(std::uint64_t y, std::uint64_t y_pitch, std::uint64_t uv,
                             std::uint64_t uv_pitch, int width, int height, int threshold) {
    Impl& m = *impl_;
    m.draw_cuda(width, height, 1, threshold, Views::nv12, [&](Cuda& cuda) {
        m.d3d.copy_nv12_cuda(cuda, y, y_pitch, uv, uv_pitch, width, height);
    });
}

void Overlay::draw_yuv444_cuda(std::uint64_t y, std::uint64_t u, std::uint64_t v,
                               std::uint64_t pitch, int width, int height, int threshold) {
    Impl& m = *impl_;
    m.draw_cuda(width, height, 2, threshold, Views::planes,
                [&](Cuda& cuda) { m.d3d.copy_yuv444_cuda(cuda, y, u, v, pitch, width, height); });
}

void Overlay::clear() {
    Impl& m = *impl_;
    std::lock_guard<std::mutex> lock(m.mutex);
    m.source.forget();
    if (m.closed || !m.hwnd.load()) return;
    if (!m.d3d.active()) {
        m.gdi_stored = false;
        m.paint_now();
        return;
    }
    if (m.device_lost) return;
    try {
        m.d3d.clear(m.screen_width, m.screen_height);
        // In control mode the border stays.
        if (interactive) m.d3d.redraw(true, m.screen_width, m.screen_height);
        m.present_checked();
    } catch (...) {
        m.note_device_lost(0);
    }
}

void Overlay::redraw() {
    Impl& m = *impl_;
    std::lock_guard<std::mutex> lock(m.mutex);
    if (m.closed || !m.hwnd.load()) return;
    if (!m.d3d.active()) {
        // The GDI overlay paints its border with the picture.
        m.paint_now();
        return;
    }
    if (m.device_lost) return;
    try {
        m.d3d.redraw(interactive, m.screen_width, m.screen_height);
        m.present_checked();
    } catch (...) {
        m.note_device_lost(0);
    }
}

bool Overlay::screen_time(std::uint32_t& presented, std::uint32_t& displayed, double& time) {
    Impl& m = *impl_;
    std::lock_guard<std::mutex> lock(m.mutex);
    if (m.closed || m.device_lost || !m.d3d.active() || m.d3d.last_present() == 0) return false;
    DXGI_FRAME_STATISTICS stats{};
    if (!m.d3d.frame_statistics(stats) || stats.PresentCount == 0 ||
        stats.SyncQPCTime.QuadPart == 0)
        return false;
    m.read_refresh();
    if (m.refresh_period <= 0) return false;
    presented = m.d3d.last_present();
    displayed = stats.PresentCount;
    // The statistics describe the latest vertical blank; the present first showed that many
    // refreshes earlier.
    time = static_cast<double>(stats.SyncQPCTime.QuadPart) / performance_frequency() -
           (static_cast<double>(stats.SyncRefreshCount) -
            static_cast<double>(stats.PresentRefreshCount)) *
               m.refresh_period;
    return true;
}

bool Overlay::estimate_screen_time(double handed, double& time) {
    Impl& m = *impl_;
    std::lock_guard<std::mutex> lock(m.mutex);
    m.read_refresh();
    if (m.refresh_period <= 0) return false;
    const double period = m.refresh_period;
    time = (std::ceil((handed - m.last_vblank) / period) + 1) * period + m.last_vblank;
    return true;
}

void Overlay::housekeeping() {
    Impl& m = *impl_;
    HWND h = m.hwnd;
    if (!h) return;
    if (m.device_lost) m.rebuild();
    bool show = upkeep_visibility(*this);
    upkeep_menu_key(*this);
    if (show != shown) {
        ShowWindow(h, show ? SW_SHOWNOACTIVATE : SW_HIDE);
        shown = show;
    }
    double t = monotonic();
    if (shown && t >= m.topmost_at) {
        // Other topmost windows come and go, and the screen size may change.
        m.topmost_at = t + 1.0;
        const int old_w = m.screen_width, old_h = m.screen_height;
        m.read_screen_size();
        UINT flags = SWP_NOACTIVATE;
        if (m.screen_width == old_w && m.screen_height == old_h) flags |= SWP_NOMOVE | SWP_NOSIZE;
        SetWindowPos(h, HWND_TOPMOST, 0, 0, m.screen_width, m.screen_height, flags);
    }
}

bool Overlay::has_picture() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->d3d.active() ? impl_->d3d.drawn() : impl_->gdi_stored;
}

OverlayShared& shared_part(Overlay& overlay) {
    return overlay.impl().shared;
}

void take_input(Overlay& overlay) {
    Overlay::Impl& m = overlay.impl();
    m.previous_foreground = take_mouse_and_keyboard(m.hwnd, m.screen_width, m.screen_height);
}

void give_up_input(Overlay& overlay) {
    release_mouse_and_keyboard(overlay.impl().hwnd);
}

void let_go_soon(Overlay& overlay) {
    ClipCursor(nullptr);
    if (HWND h = overlay.impl().hwnd) PostMessageW(h, WM_END_CONTROL, 0, 0);
}

void hand_back_focus(Overlay& overlay) {
    Overlay::Impl& m = overlay.impl();
    hand_focus_back(m.hwnd, m.previous_foreground);
    m.previous_foreground = nullptr;
}

void overlay_note_device_lost(Overlay& overlay, long code) {
    Overlay::Impl& m = overlay.impl();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.note_device_lost(static_cast<HRESULT>(code));
}

Image overlay_render_offscreen(Overlay& overlay) {
    Overlay::Impl& m = overlay.impl();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (m.closed || !m.d3d.active()) return Image();
    return m.d3d.render_offscreen(overlay.interactive, m.screen_width, m.screen_height);
}

}  // namespace tw
