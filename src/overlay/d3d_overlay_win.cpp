#include "overlay/d3d_overlay_win.h"

#include <dxgi1_3.h>

#include <cfloat>
#include <cstring>
#include <iterator>

#include "gpu/device.h"
#include "gpu/shader.h"
#include "gpu/texture.h"
#include "nvlibs/nvlibs.h"
#include "overlay/overlay_hlsl.h"

namespace tw {

namespace {

ComPtr<ID3DBlob> compile_overlay_shader(const char* entry, const char* target) {
    return compile_shader(OVERLAY_HLSL, "overlay", entry, target);
}

// DirectComposition is looked up when first wanted, so that the library loads where it is missing.
HRESULT create_composition_device(IDXGIDevice* device, IDCompositionDevice** out) {
    using Create = HRESULT(WINAPI*)(IDXGIDevice*, REFIID, void**);
    static const Create create = [] {
        HMODULE dcomp = LoadLibraryW(L"dcomp.dll");
        return dcomp ? reinterpret_cast<Create>(reinterpret_cast<void*>(
                           GetProcAddress(dcomp, "DCompositionCreateDevice")))
                     : nullptr;
    }();
    if (!create) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    return create(device, __uuidof(IDCompositionDevice), reinterpret_cast<void**>(out));
}

}  // namespace

void D3dOverlay::init(HWND hwnd, int width, int height, bool composition) {
    const UINT flags = D3D11_CREATE_DEVICE_BGRA_SUPPORT;
    if (composition) {
        D3DDevice d;
        check_hr(try_create_device(nullptr, D3D_DRIVER_TYPE_HARDWARE, flags, d),
                 "D3D11CreateDevice");
        device_ = std::move(d.device);
        context_ = std::move(d.context);
        ComPtr<IDXGIDevice1> dxgi;
        check_hr(device_->QueryInterface(__uuidof(IDXGIDevice1), dxgi.put_void()), "IDXGIDevice1");
        ComPtr<IDXGIAdapter> adapter;
        ComPtr<IDXGIFactory2> factory;
        const char* step = "";
        check_hr(device_factory(device_.get(), adapter, factory, step), step);
        DXGI_SWAP_CHAIN_DESC1 desc{};
        desc.Width = static_cast<UINT>(width);
        desc.Height = static_cast<UINT>(height);
        desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
        desc.SampleDesc.Count = 1;
        desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
        desc.BufferCount = 2;
        desc.Scaling = DXGI_SCALING_STRETCH;
        desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
        desc.AlphaMode = DXGI_ALPHA_MODE_PREMULTIPLIED;
        ComPtr<IDXGISwapChain1> chain;
        HRESULT hr =
            factory->CreateSwapChainForComposition(device_.get(), &desc, nullptr, chain.put());
        if (FAILED(hr)) {
            // Older systems lack the discard flip model.
            desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL;
            hr = factory->CreateSwapChainForComposition(device_.get(), &desc, nullptr, chain.put());
        }
        check_hr(hr, "CreateSwapChainForComposition");
        check_hr(chain->QueryInterface(__uuidof(IDXGISwapChain), swap_chain_.put_void()),
                 "IDXGISwapChain");
        // Overlay planes are judged on the primary output, the one at the desktop's origin.
        ComPtr<IDXGIOutput> output;
        for (UINT i = 0; adapter->EnumOutputs(i, output.put()) == S_OK; ++i) {
            DXGI_OUTPUT_DESC od{};
            if (FAILED(output->GetDesc(&od))) continue;
            if (od.DesktopCoordinates.left != 0 || od.DesktopCoordinates.top != 0) continue;
            ComPtr<IDXGIOutput2> output2;
            if (SUCCEEDED(output->QueryInterface(__uuidof(IDXGIOutput2), output2.put_void())))
                planes_ = output2->SupportsOverlays() != FALSE;
            break;
        }
        dxgi->SetMaximumFrameLatency(1);
        check_hr(create_composition_device(dxgi.get(), composition_.put()),
                 "DCompositionCreateDevice");
        check_hr(composition_->CreateTargetForHwnd(hwnd, TRUE, composition_target_.put()),
                 "CreateTargetForHwnd");
        check_hr(composition_->CreateVisual(visual_.put()), "CreateVisual");
        check_hr(visual_->SetContent(swap_chain_.get()), "SetContent");
        check_hr(composition_target_->SetRoot(visual_.get()), "SetRoot");
        check_hr(composition_->Commit(), "Commit");
    } else {
        DXGI_SWAP_CHAIN_DESC desc{};
        desc.BufferDesc.Width = static_cast<UINT>(width);
        desc.BufferDesc.Height = static_cast<UINT>(height);
        desc.BufferDesc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
        desc.BufferDesc.RefreshRate = {0, 1};
        desc.SampleDesc.Count = 1;
        desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
        desc.BufferCount = 1;
        desc.OutputWindow = hwnd;
        desc.Windowed = TRUE;
        desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
        check_hr(D3D11CreateDeviceAndSwapChain(
                     nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, flags, FEATURE_LEVELS,
                     static_cast<UINT>(std::size(FEATURE_LEVELS)), D3D11_SDK_VERSION, &desc,
                     swap_chain_.put(), device_.put(), nullptr, context_.put()),
                 "D3D11CreateDeviceAndSwapChain");
        ComPtr<IDXGIFactory> factory;
        if (SUCCEEDED(swap_chain_->GetParent(__uuidof(IDXGIFactory), factory.put_void())))
            factory->MakeWindowAssociation(hwnd, DXGI_MWA_NO_ALT_ENTER);
    }
    target_w_ = target_h_ = -1;
    favour_gpu(device_.get());
    make_render_target(width, height);

    ComPtr<ID3DBlob> vs = compile_overlay_shader("vs", "vs_4_0");
    ComPtr<ID3DBlob> ps = compile_overlay_shader("ps", "ps_4_0");
    check_hr(device_->CreateVertexShader(vs->GetBufferPointer(), vs->GetBufferSize(), nullptr,
                                         vertex_shader_.put()),
             "CreateVertexShader");
    check_hr(device_->CreatePixelShader(ps->GetBufferPointer(), ps->GetBufferSize(), nullptr,
                                        pixel_shader_.put()),
             "CreatePixelShader");
    D3D11_SAMPLER_DESC sd{};
    sd.Filter = D3D11_FILTER_MIN_MAG_MIP_POINT;
    sd.AddressU = sd.AddressV = sd.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
    sd.ComparisonFunc = D3D11_COMPARISON_NEVER;
    sd.MinLOD = 0;
    sd.MaxLOD = FLT_MAX;
    check_hr(device_->CreateSamplerState(&sd, sampler_.put()), "CreateSamplerState");
    D3D11_BUFFER_DESC bd{};
    bd.ByteWidth = sizeof(Constants);
    bd.Usage = D3D11_USAGE_DEFAULT;
    bd.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
    check_hr(device_->CreateBuffer(&bd, nullptr, constants_.put()), "CreateBuffer");
    written_valid_ = false;

    active_ = true;
    const float transparent[4] = {0, 0, 0, 0};
    context_->ClearRenderTargetView(target_.get(), transparent);
    check_hr(present(), "Present");
}

void D3dOverlay::release() {
    if (context_) clear_state();
    for (Slot& s : slots_)
        drop(s);
    colour_held_ = false;
    cuda_ = nullptr;
    cuda_looked_up_ = false;
    target_.reset();
    constants_.reset();
    sampler_.reset();
    pixel_shader_.reset();
    vertex_shader_.reset();
    visual_.reset();
    composition_target_.reset();
    composition_.reset();
    swap_chain_.reset();
    context_.reset();
    device_.reset();
    target_w_ = target_h_ = -1;
    written_valid_ = false;
    active_ = false;
    planes_ = false;
    drawn_ = false;
    views_ = Views::none;
    last_present_ = 0;
}

HRESULT D3dOverlay::removed_reason() const {
    return device_ ? device_->GetDeviceRemovedReason() : S_OK;
}

void D3dOverlay::clear_state() {
    context_->OMSetRenderTargets(0, nullptr, nullptr);
    context_->ClearState();
    context_->Flush();
}

void D3dOverlay::make_render_target(int width, int height) {
    clear_state();
    target_.reset();
    if (target_w_ >= 0 && (target_w_ != width || target_h_ != height))
        check_hr(swap_chain_->ResizeBuffers(0, static_cast<UINT>(width), static_cast<UINT>(height),
                                            DXGI_FORMAT_UNKNOWN, 0),
                 "ResizeBuffers");
    ComPtr<ID3D11Texture2D> buffer;
    check_hr(swap_chain_->GetBuffer(0, __uuidof(ID3D11Texture2D), buffer.put_void()), "GetBuffer");
    check_hr(device_->CreateRenderTargetView(buffer.get(), nullptr, target_.put()),
             "CreateRenderTargetView");
    target_w_ = width;
    target_h_ = height;
}

D3dOverlay::Slot& D3dOverlay::texture(SlotIndex index, int width, int height, DXGI_FORMAT format) {
    Slot& slot = slots_[index];
    if (slot.texture && slot.width == width && slot.height == height) return slot;
    drop(slot);
    D3D11_TEXTURE2D_DESC td = texture_desc(width, height, format, D3D11_BIND_SHADER_RESOURCE);
    check_hr(device_->CreateTexture2D(&td, nullptr, slot.texture.put()), "CreateTexture2D");
    check_hr(device_->CreateShaderResourceView(slot.texture.get(), nullptr, slot.view.put()),
             "CreateShaderResourceView");
    slot.width = width;
    slot.height = height;
    return slot;
}

void D3dOverlay::drop(Slot& slot) {
    if (slot.cuda && cuda_ && device_ && removed_reason() == S_OK) {
        try {
            cuda_->unregister(slot.cuda);
        } catch (...) {
        }
    }
    slot = Slot();
}

CUgraphicsResource D3dOverlay::registered(Cuda& cuda, Slot& slot) {
    if (!slot.cuda) slot.cuda = cuda.register_texture(slot.texture.get());
    return slot.cuda;
}

Cuda* D3dOverlay::cuda() {
    if (!active_) return nullptr;
    if (!cuda_looked_up_) {
        cuda_ = Cuda::for_d3d_device(device_.get());
        cuda_looked_up_ = true;
    }
    return cuda_;
}

void D3dOverlay::copy_nv12_cuda(Cuda& cuda, std::uint64_t y, std::uint64_t y_pitch,
                                std::uint64_t uv, std::uint64_t uv_pitch, int width, int height) {
    colour_held_ = false;
    const int cw = width < 4 ? 1 : width / 2, ch = height < 4 ? 1 : height / 2;
    Slot& ys = texture(luma, width, height, DXGI_FORMAT_R8_UNORM);
    Slot& cs = texture(chroma, cw, ch, DXGI_FORMAT_R8G8_UNORM);
    const CUgraphicsResource resources[] = {registered(cuda, ys), registered(cuda, cs)};
    const auto w = static_cast<std::uint64_t>(width), h = static_cast<std::uint64_t>(height);
    const Cuda::Plane planes[] = {{y, y_pitch, w, h}, {uv, uv_pitch, (w / 2) * 2, h / 2}};
    Cuda::Scope scope(cuda);
    cuda.copy_textures(resources, planes, true, false);
}

void D3dOverlay::copy_yuv444_cuda(Cuda& cuda, std::uint64_t y, std::uint64_t u, std::uint64_t v,
                                  std::uint64_t pitch, int width, int height) {
    colour_held_ = false;
    Slot& ys = texture(luma, width, height, DXGI_FORMAT_R8_UNORM);
    Slot& us = texture(plane_u, width, height, DXGI_FORMAT_R8_UNORM);
    Slot& vs = texture(plane_v, width, height, DXGI_FORMAT_R8_UNORM);
    const CUgraphicsResource resources[] = {registered(cuda, ys), registered(cuda, us),
                                            registered(cuda, vs)};
    const auto w = static_cast<std::uint64_t>(width), h = static_cast<std::uint64_t>(height);
    const Cuda::Plane planes[] = {{y, pitch, w, h}, {u, pitch, w, h}, {v, pitch, w, h}};
    Cuda::Scope scope(cuda);
    cuda.copy_textures(resources, planes, true, false);
}

void D3dOverlay::upload_bgra(const std::uint8_t* pixels, int pitch, int width, int height,
                             const std::vector<Rect>* changed) {
    const Slot& held = slots_[colour];
    const bool in_part = changed && !changed->empty() && colour_held_ && held.texture &&
                         held.width == width && held.height == height;
    colour_held_ = false;
    Slot& s = texture(colour, width, height, DXGI_FORMAT_B8G8R8A8_UNORM);
    if (in_part) {
        for (const Rect& part : *changed) {
            const Rect r = clipped(part, width, height);
            if (r.empty()) continue;
            const D3D11_BOX box{static_cast<UINT>(r.x),
                                static_cast<UINT>(r.y),
                                0,
                                static_cast<UINT>(r.x + r.width),
                                static_cast<UINT>(r.y + r.height),
                                1};
            context_->UpdateSubresource(
                s.texture.get(), 0, &box,
                pixels + static_cast<std::size_t>(r.y) * pitch + static_cast<std::size_t>(r.x) * 4,
                static_cast<UINT>(pitch), 0);
        }
    } else {
        context_->UpdateSubresource(s.texture.get(), 0, nullptr, pixels, static_cast<UINT>(pitch),
                                    0);
    }
    colour_held_ = true;
}

void D3dOverlay::upload_nv12(const std::uint8_t* y, int y_pitch, const std::uint8_t* uv,
                             int uv_pitch, int width, int height) {
    colour_held_ = false;
    const int cw = width < 4 ? 1 : width / 2, ch = height < 4 ? 1 : height / 2;
    Slot& ys = texture(luma, width, height, DXGI_FORMAT_R8_UNORM);
    Slot& cs = texture(chroma, cw, ch, DXGI_FORMAT_R8G8_UNORM);
    context_->UpdateSubresource(ys.texture.get(), 0, nullptr, y, static_cast<UINT>(y_pitch), 0);
    context_->UpdateSubresource(cs.texture.get(), 0, nullptr, uv, static_cast<UINT>(uv_pitch), 0);
}

void D3dOverlay::draw(int mode, int threshold, Views views, bool border, int screen_w, int screen_h,
                      ID3D11RenderTargetView* target) {
    ID3D11ShaderResourceView* bound[slot_count] = {};
    const Slot* picture = nullptr;
    switch (views) {
        case Views::nv12:
            bound[luma] = slots_[luma].view.get();
            bound[chroma] = slots_[chroma].view.get();
            picture = &slots_[luma];
            break;
        case Views::colour:
            bound[colour] = slots_[colour].view.get();
            picture = &slots_[colour];
            break;
        case Views::planes:
            bound[luma] = slots_[luma].view.get();
            bound[plane_u] = slots_[plane_u].view.get();
            bound[plane_v] = slots_[plane_v].view.get();
            picture = &slots_[luma];
            break;
        case Views::none:
            break;
    }
    const int pw = picture ? picture->width : 0, ph = picture ? picture->height : 0;
    Constants c;
    c.thr = static_cast<float>(threshold) / 255.0f;
    c.mode = static_cast<float>(mode);
    c.border = border ? 1.0f : 0.0f;
    c.blend = pw > 0 && ph > 0 && (pw != screen_w || ph != screen_h) ? 1.0f : 0.0f;
    c.size_w = static_cast<float>(screen_w);
    c.size_h = static_cast<float>(screen_h);
    c.tex_w = static_cast<float>(pw < 1 ? 1 : pw);
    c.tex_h = static_cast<float>(ph < 1 ? 1 : ph);
    if (!written_valid_ || !(c == written_)) {
        context_->UpdateSubresource(constants_.get(), 0, nullptr, &c, 0, 0);
        written_ = c;
        written_valid_ = true;
    }
    D3D11_VIEWPORT vp{0, 0, static_cast<float>(screen_w), static_cast<float>(screen_h), 0, 1};
    context_->OMSetRenderTargets(1, &target, nullptr);
    context_->RSSetViewports(1, &vp);
    context_->IASetInputLayout(nullptr);
    context_->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    context_->VSSetShader(vertex_shader_.get(), nullptr, 0);
    context_->PSSetShader(pixel_shader_.get(), nullptr, 0);
    ID3D11SamplerState* sampler = sampler_.get();
    context_->PSSetSamplers(0, 1, &sampler);
    ID3D11Buffer* constants = constants_.get();
    context_->PSSetConstantBuffers(0, 1, &constants);
    context_->PSSetShaderResources(0, slot_count, bound);
    context_->Draw(3, 0);
}

void D3dOverlay::render(int mode, int threshold, Views views, bool border, int screen_w,
                        int screen_h) {
    mode_ = mode;
    threshold_ = threshold;
    views_ = views;
    drawn_ = true;
    if (target_w_ != screen_w || target_h_ != screen_h) make_render_target(screen_w, screen_h);
    draw(mode, threshold, views, border, screen_w, screen_h, target_.get());
}

void D3dOverlay::redraw(bool border, int screen_w, int screen_h) {
    if (drawn_) {
        render(mode_, threshold_, views_, border, screen_w, screen_h);
    } else {
        render(0, 0, Views::none, border, screen_w, screen_h);
        drawn_ = false;
    }
}

void D3dOverlay::clear(int screen_w, int screen_h) {
    drawn_ = false;
    if (target_w_ != screen_w || target_h_ != screen_h) make_render_target(screen_w, screen_h);
    const float transparent[4] = {0, 0, 0, 0};
    context_->ClearRenderTargetView(target_.get(), transparent);
}

HRESULT D3dOverlay::present() {
    HRESULT hr = swap_chain_->Present(0, 0);
    if (SUCCEEDED(hr)) {
        UINT count = 0;
        last_present_ = SUCCEEDED(swap_chain_->GetLastPresentCount(&count)) ? count : 0;
    }
    return hr;
}

bool D3dOverlay::frame_statistics(DXGI_FRAME_STATISTICS& stats) const {
    return swap_chain_ && SUCCEEDED(swap_chain_->GetFrameStatistics(&stats));
}

Image D3dOverlay::render_offscreen(bool border, int screen_w, int screen_h) {
    D3D11_TEXTURE2D_DESC td =
        texture_desc(screen_w, screen_h, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_RENDER_TARGET);
    ComPtr<ID3D11Texture2D> texture;
    check_hr(device_->CreateTexture2D(&td, nullptr, texture.put()), "CreateTexture2D");
    ComPtr<ID3D11RenderTargetView> view;
    check_hr(device_->CreateRenderTargetView(texture.get(), nullptr, view.put()),
             "CreateRenderTargetView");
    const float transparent[4] = {0, 0, 0, 0};
    context_->ClearRenderTargetView(view.get(), transparent);
    if (drawn_)
        draw(mode_, threshold_, views_, border, screen_w, screen_h, view.get());
    else
        draw(0, 0, Views::none, border, screen_w, screen_h, view.get());

    td = texture_desc(screen_w, screen_h, DXGI_FORMAT_B8G8R8A8_UNORM, 0, D3D11_USAGE_STAGING,
                      D3D11_CPU_ACCESS_READ);
    ComPtr<ID3D11Texture2D> staging;
    check_hr(device_->CreateTexture2D(&td, nullptr, staging.put()), "CreateTexture2D");
    context_->CopyResource(staging.get(), texture.get());
    D3D11_MAPPED_SUBRESOURCE mapped{};
    check_hr(context_->Map(staging.get(), 0, D3D11_MAP_READ, 0, &mapped), "Map");
    Image out(screen_w, screen_h);
    for (int row = 0; row < screen_h; ++row)
        std::memcpy(out.row(row),
                    static_cast<const std::uint8_t*>(mapped.pData) +
                        static_cast<std::size_t>(row) * mapped.RowPitch,
                    static_cast<std::size_t>(screen_w) * 4);
    context_->Unmap(staging.get(), 0);
    return out;
}

}  // namespace tw
