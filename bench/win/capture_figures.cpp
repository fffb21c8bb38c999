// Median milliseconds per frame of the Windows screen capture: the GDI copy of the whole screen,
// and the GPU conversion of a screen-sized picture with its read-back. Run under Wine, on the
// shared machine, the figures are rough; the median keeps one slow frame from skewing them.
#include <d3d11.h>

#include <cstdio>

#include "common/com_ptr.h"
#include "sender/gdi_grabber.h"
#include "sender/gpu_capture.h"
#include "median_ms.h"

namespace tw {
namespace {

ComPtr<ID3D11Texture2D> texture(ID3D11Device* dev, int w, int h, DXGI_FORMAT format, UINT bind,
                                D3D11_USAGE usage = D3D11_USAGE_DEFAULT, UINT cpu = 0) {
    D3D11_TEXTURE2D_DESC d = texture_desc(w, h, format, bind, usage, cpu);
    ComPtr<ID3D11Texture2D> t;
    check_hr(dev->CreateTexture2D(&d, nullptr, t.put()), "CreateTexture2D");
    return t;
}

// Converts a w x h picture at out_w x out_h, copies the result to the CPU and touches it.
double conversion_ms(GpuCapture& cap, int w, int h, int out_w, int out_h) {
    ID3D11Device* dev = cap.device();
    ID3D11DeviceContext* ctx = cap.context();
    ComPtr<ID3D11Texture2D> src =
        texture(dev, w, h, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_SHADER_RESOURCE);
    ComPtr<ID3D11Texture2D> target =
        texture(dev, out_w, out_h, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_RENDER_TARGET);
    ComPtr<ID3D11Texture2D> staging = texture(dev, out_w, out_h, DXGI_FORMAT_B8G8R8A8_UNORM, 0,
                                              D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ);
    ComPtr<ID3D11RenderTargetView> view;
    check_hr(dev->CreateRenderTargetView(target.get(), nullptr, view.put()),
             "CreateRenderTargetView");
    volatile unsigned sink = 0;
    return median_ms([&] {
        cap.convert(src.get(), out_w, out_h, PIX_BGRA, view.get(), nullptr);
        ctx->CopyResource(staging.get(), target.get());
        D3D11_MAPPED_SUBRESOURCE m{};
        check_hr(ctx->Map(staging.get(), 0, D3D11_MAP_READ, 0, &m), "Map");
        sink = sink + static_cast<const unsigned char*>(m.pData)[0];
        ctx->Unmap(staging.get(), 0);
    });
}

}  // namespace
}  // namespace tw

int main() {
    using namespace tw;
    try {
        GdiGrabber grabber;
        ScreenPicture first = grabber.grab();
        std::printf("GDI copy of %dx%d: %.2f ms\n", first.width, first.height,
                    median_ms([&] { grabber.grab(); }));
        std::shared_ptr<GpuCapture> cap = GpuCapture::get();
        std::printf("GPU conversion 1920x1080 to BGRA, same size, with read-back: %.2f ms\n",
                    conversion_ms(*cap, 1920, 1080, 1920, 1080));
        std::printf(
            "GPU conversion 3840x2160 to BGRA 1920x1080 (brightest pixel), with read-back: "
            "%.2f ms\n",
            conversion_ms(*cap, 3840, 2160, 1920, 1080));
    } catch (const std::exception& e) {
        std::printf("figures stopped: %s\n", e.what());
        return 1;
    }
    return 0;
}
