#pragma once
// The overlay's keying shader, compiled at run time (vs_4_0, ps_4_0). One triangle covers the
// screen; the pixel shader keys dark pixels away, converts video to RGB, scales with a blend of
// premultiplied samples, and draws the control-mode border.

namespace tw {

inline constexpr char OVERLAY_HLSL[] = R"hlsl(
cbuffer Constants : register(b0) {
    float thr;     // threshold / 255
    float mode;    // 0 BGRA picture, 1 NV12, 2 three full-size planes
    float border;  // 1 while control mode is on
    float blend;   // 1 when the picture size differs from the screen size
    float2 size;   // screen width, height
    float2 tex;    // picture width, height
};

Texture2D<float> tY : register(t0);
Texture2D<float2> tUV : register(t1);
Texture2D<float4> tRGB : register(t2);
Texture2D<float> tU : register(t3);
Texture2D<float> tV : register(t4);
SamplerState nearest : register(s0);

struct VsOut {
    float4 pos : SV_Position;
};

// Corners (0, 0), (2, 0) and (0, 2) of a triangle that covers the screen.
VsOut vs(uint id : SV_VertexID) {
    float2 corner = float2(uint2(id % 2, id / 2)) * 2;
    VsOut o;
    o.pos = float4(corner.x * 2 - 1, 1 - corner.y * 2, 0, 1);
    return o;
}

// One picture sample at uv, keyed: colour premultiplied by alpha 1 when a channel is above the
// threshold and the luma above half of it, else 0. The brightness test keeps the dark fringe that
// half-size chroma smears beside coloured lines from appearing. -floor(-saturate(v)) is 1 for
// v > 0 and 0 otherwise, so the product of two such floors is the alpha. Written as a macro and
// with floor for the comparisons, because not every shader compiler in use takes functions of
// our own, the conditional operator, step or ceil.
#define TEXEL(uv, out) { \
    float3 rgb_; \
    float yp_; \
    if (mode > 0.5) { \
        float y_ = tY.Sample(nearest, uv); \
        float2 c_ = tUV.Sample(nearest, uv); \
        if (mode > 1.5) \
            c_ = float2(tU.Sample(nearest, uv), tV.Sample(nearest, uv)); \
        c_ = c_ - 0.5019608; \
        yp_ = 1.164383 * (y_ - 0.0627451); \
        rgb_ = saturate(float3(yp_ + 1.596027 * c_.y, yp_ - 0.391762 * c_.x - 0.812968 * c_.y, \
                               yp_ + 2.017232 * c_.x)); \
    } else { \
        rgb_ = tRGB.Sample(nearest, uv).rgb; \
        yp_ = 1; \
    } \
    float a_ = floor(-saturate(max(rgb_.r, max(rgb_.g, rgb_.b)) - thr)) * \
               floor(-saturate(yp_ - thr * 0.5)); \
    out = float4(rgb_ * a_, a_); \
}

float4 ps(VsOut i) : SV_Target {
    float2 p = i.pos.xy;
    float4 colour = float4(0, 0, 0, 0);
    if (blend < 0.5) {
        TEXEL(p / size, colour)
    } else {
        // A blend of keyed samples: see-through ones add nothing, so lines keep their width and
        // get soft edges, not dark halos.
        float2 q = p / size * tex - 0.5;
        float2 whole = floor(q);
        float2 f = q - whole;
        float2 d = 1 / tex;
        float2 b = (whole + 0.5) * d;
        float4 s00, s10, s01, s11;
        TEXEL(b, s00)
        TEXEL(b + float2(d.x, 0), s10)
        TEXEL(b + float2(0, d.y), s01)
        TEXEL(b + d, s11)
        colour = s00 * (1 - f.x) * (1 - f.y) + s10 * f.x * (1 - f.y) + s01 * (1 - f.x) * f.y +
                 s11 * f.x * f.y;
    }
    // The control-mode border: four pixels on every side (pixel centres are at .5).
    if (border > 0.5) {
        if (min(min(p.x, p.y), min(size.x - p.x, size.y - p.y)) < 4)
            colour = float4(0.34, 0.78, 1.0, 1.0);
    }
    return colour;
}
)hlsl";

}  // namespace tw
