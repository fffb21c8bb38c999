#pragma once
// The overlay's Direct3D 11 back end: the device, a swap chain for composition or for the
// window, the keying shader and the picture textures. Its owner serialises every call.

#include <windows.h>
#include <d3d11.h>
#include <dcomp.h>
#include <dxgi1_2.h>

#include <cstdint>
#include <vector>

#include "common/com_ptr.h"
#include "common/image.h"
#include "gpu/d3d_check.h"
#include "nvlibs/nvlibs.h"

namespace tw {

// The pictures the shader reads: none, NV12 (luma and chroma pair), BGRA, three planes.
enum class Views { none = 0, nv12 = 1, colour = 2, planes = 3 };

class D3dOverlay {
  public:
    // Device, swap chain of width x height for `hwnd`, composition objects when `composition`,
    // shaders, sampler and constants; then a transparent first present. Throws D3dError or
    // runtime_error; a half-built object is released by the caller.
    void init(HWND hwnd, int width, int height, bool composition);
    // Drops every Direct3D object.
    void release();

    bool active() const { return active_; }
    bool composition() const { return static_cast<bool>(composition_); }
    bool planes() const { return planes_; }
    ID3D11Device* device() const { return device_.get(); }
    // The reason the device was removed, S_OK while it works.
    HRESULT removed_reason() const;

    // With `changed` (not empty) only those parts are written, when the colour texture holds
    // the last BGRA picture uploaded at this size; else the whole picture.
    void upload_bgra(const std::uint8_t* pixels, int pitch, int width, int height,
                     const std::vector<Rect>* changed = nullptr);
    void upload_nv12(const std::uint8_t* y, int y_pitch, const std::uint8_t* uv, int uv_pitch,
                     int width, int height);
    // The CUDA object of this device, looked up once; null without one.
    Cuda* cuda();
    // Copy pictures in CUDA device memory into the textures; throw CudaError.
    void copy_nv12_cuda(Cuda& cuda, std::uint64_t y, std::uint64_t y_pitch, std::uint64_t uv,
                        std::uint64_t uv_pitch, int width, int height);
    void copy_yuv444_cuda(Cuda& cuda, std::uint64_t y, std::uint64_t u, std::uint64_t v,
                          std::uint64_t pitch, int width, int height);

    // Renders into the swap chain's buffer, remade at the screen size when that changed. The
    // draw is remembered for redraw().
    void render(int mode, int threshold, Views views, bool border, int screen_w, int screen_h);
    // Renders the remembered draw (an empty picture when there is none).
    void redraw(bool border, int screen_w, int screen_h);
    // Clears the swap chain's buffer to transparent and forgets the remembered draw.
    void clear(int screen_w, int screen_h);
    // Present(0, 0): no wait for the vertical blank. Returns the result; on success the present
    // count is read.
    HRESULT present();
    std::uint32_t last_present() const { return last_present_; }
    bool drawn() const { return drawn_; }
    // The swap chain's frame statistics.
    bool frame_statistics(DXGI_FRAME_STATISTICS& stats) const;

    // The remembered draw rendered into an offscreen BGRA texture of the screen size and read
    // back: premultiplied colour, alpha 0 where see-through.
    Image render_offscreen(bool border, int screen_w, int screen_h);

  private:
    struct Slot {
        int width = 0, height = 0;
        ComPtr<ID3D11Texture2D> texture;
        ComPtr<ID3D11ShaderResourceView> view;
        CUgraphicsResource cuda = nullptr;  // registered once, for CUDA copies
    };
    struct Constants {
        float thr = 0, mode = 0, border = 0, blend = 0;
        float size_w = 0, size_h = 0, tex_w = 1, tex_h = 1;
        bool operator==(const Constants&) const = default;
    };
    enum SlotIndex { luma, chroma, colour, plane_u, plane_v, slot_count };

    Slot& texture(SlotIndex slot, int width, int height, DXGI_FORMAT format);
    // Undoes the slot's CUDA registration (not on a lost device: the driver dropped it) and
    // empties it.
    void drop(Slot& slot);
    CUgraphicsResource registered(Cuda& cuda, Slot& slot);
    void make_render_target(int width, int height);
    void draw(int mode, int threshold, Views views, bool border, int screen_w, int screen_h,
              ID3D11RenderTargetView* target);
    void clear_state();

    ComPtr<ID3D11Device> device_;
    ComPtr<ID3D11DeviceContext> context_;
    ComPtr<IDXGISwapChain> swap_chain_;
    ComPtr<IDCompositionDevice> composition_;
    ComPtr<IDCompositionTarget> composition_target_;
    ComPtr<IDCompositionVisual> visual_;
    ComPtr<ID3D11RenderTargetView> target_;
    int target_w_ = -1, target_h_ = -1;
    ComPtr<ID3D11VertexShader> vertex_shader_;
    ComPtr<ID3D11PixelShader> pixel_shader_;
    ComPtr<ID3D11SamplerState> sampler_;
    ComPtr<ID3D11Buffer> constants_;
    Constants written_;
    bool written_valid_ = false;
    Slot slots_[slot_count];
    // The colour texture holds the last BGRA picture uploaded: not once it was made anew, nor
    // after pictures went into the other textures, which a later BGRA picture doesn't follow on.
    bool colour_held_ = false;
    Cuda* cuda_ = nullptr;
    bool cuda_looked_up_ = false;

    bool active_ = false;
    bool planes_ = false;
    int mode_ = 0, threshold_ = 0;
    Views views_ = Views::none;
    bool drawn_ = false;
    std::uint32_t last_present_ = 0;
};

}  // namespace tw
