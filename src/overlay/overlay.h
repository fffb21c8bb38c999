#pragma once
// The overlay: the second PC's picture drawn over this PC's screen with black keyed out. The
// engine and the receivers share it with the window that owns it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/image.h"
#include "common/stats.h"

namespace tw {

class Cuda;

// One mouse or keyboard message of the overlay's window while control mode is on, in the
// window's pixel coordinates.
struct InputMessage {
    enum Kind {
        mouse_move,
        button_down,
        button_up,
        wheel,
        hwheel,
        key_down,
        key_up,
        character,  // typed characters are swallowed: keys travel as key events
        other,
    };
    Kind kind = other;
    int x = 0, y = 0;
    std::string button;  // "left", "right", "middle", "x"
    int xbutton = 0;
    int delta = 0;
    std::uint32_t vk = 0, scan = 0;
    bool ext = false;
};

class Overlay {
  public:
    std::atomic<bool> streaming{false};
    std::atomic<std::uint64_t> owner_token{0};
    std::atomic<bool> hidden{false};
    std::atomic<bool> shown{false};
    std::atomic<bool> hidden_from_capture{false};
    std::atomic<bool> interactive{false};
    std::atomic<bool> keep_interactive{false};
    std::atomic<bool> is_base{false};
    GpuPathHealth health;
    std::function<void(int)> on_hotkey;

    Overlay();
    ~Overlay();
    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;

    // Makes the overlay's window; `hide` excludes it from screen capture.
    void create(bool hide, bool fast);
    void destroy();
    bool has_window() const;
    // The window's handle (an HWND), or null while there is no window.
    void* hwnd() const;
    int width() const;
    int height() const;
    // Which back end draws: through composition, and on a hardware overlay plane as well.
    bool fast_present() const;
    bool hardware_planes() const;

    bool set_hidden_from_capture(bool hide);
    // `changed` names the parts of the picture that changed since this same picture (the same
    // memory, pitch and size) was last drawn; null or empty means all of it. Only those parts
    // are copied when the overlay still holds the rest of that picture, else the whole picture.
    void draw_bgra(const std::uint8_t* pixels, int pitch, int width, int height,
                   const std::vector<Rect>* changed = nullptr);
    void draw_nv12(const std::uint8_t* y, int y_pitch, const std::uint8_t* uv, int uv_pitch,
                   int width, int height, int threshold);
    // Pictures in graphics-card memory (CUDA device pointers), copied card to card into the
    // overlay's textures. gpu_frames_cuda() is the CUDA object that can do that, or null (no
    // Direct3D, a lost device, no CUDA on its card, or the path failed too often); the draws
    // throw when there is none.
    Cuda* gpu_frames_cuda();
    void draw_nv12_cuda(std::uint64_t y, std::uint64_t y_pitch, std::uint64_t uv,
                        std::uint64_t uv_pitch, int width, int height, int threshold);
    void draw_yuv444_cuda(std::uint64_t y, std::uint64_t u, std::uint64_t v, std::uint64_t pitch,
                          int width, int height, int threshold);
    void clear();
    void redraw();
    // When the latest present reached the screen: false when this overlay cannot tell.
    bool screen_time(std::uint32_t& presented, std::uint32_t& displayed, double& time);
    // When a picture handed over at `handed` reaches the screen: the vertical blank after the
    // next one. False when the refresh timing is unknown.
    bool estimate_screen_time(double handed, double& time);

    // Periodic upkeep from the owner's loop: visibility, control mode, screen size.
    void housekeeping();

    // Control mode: the overlay takes the mouse and keyboard and forwards them as input events.
    void set_interactive(bool on);
    // Ends control mode from any thread (the engine's, when its link ends, the roles change or it
    // stops): the cursor is freed at once, and the window's thread switches the rest off as its
    // next message rather than at its owner's next upkeep.
    void end_control_mode();
    void set_on_input(const void* owner, std::function<void(const nlohmann::json&)> fn);
    void clear_on_input(const void* owner);
    // A mouse or keyboard message of the window; true when it was consumed.
    bool handle_input(const InputMessage& message);

    // The headless PC's screen (the in-memory back end only; a window's screen is the
    // system's): `desktop` with the overlay's picture on top, keyed and scaled as drawn (the
    // desktop alone while the overlay is not shown). `desktop` must be screen-sized.
    Image composite(const Image& desktop) const;
    // Whether a picture is held (drawn since the last clear).
    bool has_picture() const;

    struct Impl;
    // For the overlay unit's own files; elsewhere Impl is an incomplete type.
    Impl& impl() const { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tw
