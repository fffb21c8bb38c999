// The capture's GPU conversion on Wine's software Direct3D 11, against a CPU reference of the
// same rules: BGRA copies and brightest-pixel downscales, and the NV12 planes (rendered as R8
// and R8G8 targets, since NV12 itself is not renderable here). Also the read-back for CPU
// squares.
#include <d3d11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/com_ptr.h"
#include "sender/gpu_capture.h"

namespace tw {
namespace {

struct Rgb {
    float r, g, b;
};

// A BGRA picture in memory.
struct Picture {
    int w, h;
    std::vector<std::uint8_t> bgra;
    Picture(int width, int height)
        : w(width), h(height), bgra(std::size_t(width) * height * 4, 0) {}
    void set(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        std::uint8_t* p = &bgra[(std::size_t(y) * w + x) * 4];
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = 255;
    }
    Rgb at(int x, int y) const {
        x = std::min(x, w - 1);
        y = std::min(y, h - 1);
        const std::uint8_t* p = &bgra[(std::size_t(y) * w + x) * 4];
        return {p[2] / 255.0f, p[1] / 255.0f, p[0] / 255.0f};
    }
};

// The conversion rules on the CPU, in the shader's single precision.
float top(Rgb c) {
    return std::max(c.r, std::max(c.g, c.b));
}

Rgb pick(const Picture& src, int ox, int oy, int w, int h) {
    float sx = float(src.w) / float(w), sy = float(src.h) / float(h);
    if (w == src.w && h == src.h) return src.at(ox, oy);
    int ax = int(std::floor(float(ox) * sx)), ay = int(std::floor(float(oy) * sy));
    int bx = std::max(ax + 1, int(std::floor(float(ox + 1) * sx)));
    int by = std::max(ay + 1, int(std::floor(float(oy + 1) * sy)));
    Rgb best = src.at(ax, ay);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            if (ax + x < bx && ay + y < by) {
                Rgb c = src.at(ax + x, ay + y);
                if (top(c) > top(best)) best = c;
            }
    return best;
}

float luma(Rgb c) {
    return 0.0627451f + 0.256788f * c.r + 0.504129f * c.g + 0.0979059f * c.b;
}

void chroma(const Rgb (&c)[4], float& u, float& v) {
    float sw = 0, r = 0, g = 0, b = 0;
    for (const Rgb& p : c) {
        float wt = top(p) > 0.03f ? 1.0f : 0.001f;
        sw += wt;
        r += p.r * wt;
        g += p.g * wt;
        b += p.b * wt;
    }
    r /= sw;
    g /= sw;
    b /= sw;
    u = 0.501961f - 0.148223f * r - 0.290993f * g + 0.439216f * b;
    v = 0.501961f + 0.439216f * r - 0.367788f * g - 0.0714274f * b;
}

int unorm(float f) {
    return int(std::lround(std::clamp(f, 0.0f, 1.0f) * 255.0f));
}

// Random colours, with stretches of near-black that the chroma weights must see.
Picture noise(int w, int h) {
    Picture p(w, h);
    std::uint32_t s = 12345;
    auto next = [&] {
        s = s * 1664525u + 1013904223u;
        return std::uint8_t(s >> 24);
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if ((x / 5 + y / 3) % 4 == 0)
                p.set(x, y, next() % 8, next() % 8, next() % 8);
            else
                p.set(x, y, next(), next(), next());
        }
    return p;
}

class GpuConvert : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_ = GpuCapture::get();
        ASSERT_TRUE(capture_);
    }

    ComPtr<ID3D11Texture2D> texture(int w, int h, DXGI_FORMAT format, UINT bind,
                                    const void* data = nullptr, UINT pitch = 0) {
        D3D11_TEXTURE2D_DESC d = texture_desc(w, h, format, bind);
        D3D11_SUBRESOURCE_DATA init{data, pitch, 0};
        ComPtr<ID3D11Texture2D> t;
        check_hr(capture_->device()->CreateTexture2D(&d, data ? &init : nullptr, t.put()),
                 "CreateTexture2D");
        return t;
    }
    ComPtr<ID3D11Texture2D> source(const Picture& p) {
        return texture(p.w, p.h, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_SHADER_RESOURCE,
                       p.bgra.data(), UINT(p.w * 4));
    }
    ComPtr<ID3D11RenderTargetView> view(ID3D11Texture2D* t) {
        ComPtr<ID3D11RenderTargetView> v;
        check_hr(capture_->device()->CreateRenderTargetView(t, nullptr, v.put()),
                 "CreateRenderTargetView");
        return v;
    }
    // The texture's rows, `bpp` bytes per pixel, without padding.
    std::vector<std::uint8_t> read(ID3D11Texture2D* t, int bpp) {
        D3D11_TEXTURE2D_DESC d{};
        t->GetDesc(&d);
        d.Usage = D3D11_USAGE_STAGING;
        d.BindFlags = 0;
        d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        ComPtr<ID3D11Texture2D> staging;
        check_hr(capture_->device()->CreateTexture2D(&d, nullptr, staging.put()),
                 "CreateTexture2D (staging)");
        capture_->context()->CopyResource(staging.get(), t);
        D3D11_MAPPED_SUBRESOURCE m{};
        check_hr(capture_->context()->Map(staging.get(), 0, D3D11_MAP_READ, 0, &m), "Map");
        std::vector<std::uint8_t> out(std::size_t(d.Width) * d.Height * bpp);
        for (UINT y = 0; y < d.Height; ++y)
            std::copy_n(static_cast<const std::uint8_t*>(m.pData) + y * m.RowPitch, d.Width * bpp,
                        out.begin() + std::size_t(y) * d.Width * bpp);
        capture_->context()->Unmap(staging.get(), 0);
        return out;
    }

    // Converts `src` to BGRA at w x h and reads the result back.
    std::vector<std::uint8_t> to_bgra(const Picture& src, int w, int h) {
        ComPtr<ID3D11Texture2D> s = source(src);
        ComPtr<ID3D11Texture2D> target =
            texture(w, h, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_RENDER_TARGET);
        ComPtr<ID3D11RenderTargetView> v = view(target.get());
        capture_->convert(s.get(), w, h, PIX_BGRA, v.get(), nullptr);
        return read(target.get(), 4);
    }

    // Converts `src` to NV12's two planes at w x h and reads them back.
    void to_nv12(const Picture& src, int w, int h, std::vector<std::uint8_t>& y,
                 std::vector<std::uint8_t>& uv) {
        ComPtr<ID3D11Texture2D> s = source(src);
        ComPtr<ID3D11Texture2D> luma_t =
            texture(w, h, DXGI_FORMAT_R8_UNORM, D3D11_BIND_RENDER_TARGET);
        ComPtr<ID3D11Texture2D> chroma_t =
            texture(w / 2, h / 2, DXGI_FORMAT_R8G8_UNORM, D3D11_BIND_RENDER_TARGET);
        ComPtr<ID3D11RenderTargetView> lv = view(luma_t.get()), cv = view(chroma_t.get());
        capture_->convert(s.get(), w, h, PIX_NV12, lv.get(), cv.get());
        y = read(luma_t.get(), 1);
        uv = read(chroma_t.get(), 2);
    }

    std::shared_ptr<GpuCapture> capture_;
};

struct Size {
    int w, h;
};
// Same size, half (2 x 2 blocks), two thirds (blocks of 1 and 2) and a third (3 x 3 blocks).
const Size SIZES[] = {{96, 48}, {48, 24}, {64, 32}, {32, 16}};

TEST_F(GpuConvert, BgraMatchesTheBrightestPixelRule) {
    Picture src = noise(96, 48);
    for (Size out : SIZES) {
        SCOPED_TRACE(std::to_string(out.w) + "x" + std::to_string(out.h));
        std::vector<std::uint8_t> got = to_bgra(src, out.w, out.h);
        int wrong = 0;
        for (int y = 0; y < out.h; ++y)
            for (int x = 0; x < out.w; ++x) {
                Rgb want = pick(src, x, y, out.w, out.h);
                const std::uint8_t* p = &got[(std::size_t(y) * out.w + x) * 4];
                // Every value is a texel's own, so it comes back exactly.
                if (p[0] != unorm(want.b) || p[1] != unorm(want.g) || p[2] != unorm(want.r) ||
                    p[3] != 255)
                    ++wrong;
            }
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(GpuConvert, AThinBrightLineSurvivesTheDownscale) {
    Picture src(96, 48);
    for (int y = 0; y < 48; ++y)
        src.set(37, y, 255, 255, 255);  // one pixel wide, on an odd column
    std::vector<std::uint8_t> got = to_bgra(src, 48, 24);
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 48; ++x) {
            int expected = x == 18 ? 255 : 0;
            ASSERT_EQ(got[(std::size_t(y) * 48 + x) * 4 + 1], expected) << x << "," << y;
        }
}

TEST_F(GpuConvert, Nv12PlanesMatchTheReference) {
    Picture red_beside_black(2, 2);
    red_beside_black.set(0, 0, 255, 0, 0);
    struct Case {
        const char* name;
        Picture src;
        Size out;
    };
    const Case cases[] = {
        {"same size", noise(96, 48), {96, 48}},
        {"half", noise(96, 48), {48, 24}},
        {"two thirds", noise(96, 48), {64, 32}},
        {"red beside three black", red_beside_black, {2, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int w = c.out.w, h = c.out.h;
        std::vector<std::uint8_t> y, uv;
        to_nv12(c.src, w, h, y, uv);
        int worst = 0;
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i)
                worst = std::max(worst, std::abs(y[std::size_t(j) * w + i] -
                                                 unorm(luma(pick(c.src, i, j, w, h)))));
        for (int j = 0; j < h / 2; ++j)
            for (int i = 0; i < w / 2; ++i) {
                const Rgb block[4] = {
                    pick(c.src, 2 * i, 2 * j, w, h), pick(c.src, 2 * i + 1, 2 * j, w, h),
                    pick(c.src, 2 * i, 2 * j + 1, w, h), pick(c.src, 2 * i + 1, 2 * j + 1, w, h)};
                float u, v;
                chroma(block, u, v);
                const std::uint8_t* p = &uv[(std::size_t(j) * (w / 2) + i) * 2];
                worst = std::max({worst, std::abs(p[0] - unorm(u)), std::abs(p[1] - unorm(v))});
            }
        EXPECT_LE(worst, 1);
    }
    // The red pixel keeps almost the chroma of pure red, not that of a dark red.
    std::vector<std::uint8_t> y, uv;
    to_nv12(red_beside_black, 2, 2, y, uv);
    float pure_u, pure_v;
    const Rgb pure[4] = {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}};
    chroma(pure, pure_u, pure_v);
    EXPECT_LE(std::abs(uv[0] - unorm(pure_u)), 1);
    EXPECT_LE(std::abs(uv[1] - unorm(pure_v)), 1);
}

TEST_F(GpuConvert, PictureReadBackForCpuSquares) {
    Picture src = noise(70, 33);  // rows that need padding in most layouts
    ComPtr<ID3D11Texture2D> t =
        texture(src.w, src.h, DXGI_FORMAT_B8G8R8A8_UNORM, 0, src.bgra.data(), UINT(src.w * 4));
    ScreenPicture p = capture_->map_picture(t.get());
    ASSERT_EQ(p.width, src.w);
    ASSERT_EQ(p.height, src.h);
    ASSERT_GE(p.pitch, src.w * 4);
    int wrong = 0;
    for (int y = 0; y < src.h; ++y)
        wrong += !std::equal(p.bgra + std::size_t(y) * p.pitch,
                             p.bgra + std::size_t(y) * p.pitch + src.w * 4,
                             src.bgra.begin() + std::size_t(y) * src.w * 4);
    EXPECT_EQ(wrong, 0);
    capture_->unmap_picture();

    ComPtr<ID3D11Texture2D> wide = texture(8, 8, DXGI_FORMAT_R16G16B16A16_FLOAT, 0);
    try {
        capture_->map_picture(wide.get());
        FAIL() << "a 64-bit picture was read as 32-bit";
    } catch (const OsError& e) {
        EXPECT_EQ(std::string(e.what()), "unsupported screen format 10");
    }
}

}  // namespace
}  // namespace tw
