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

VsOut vs(uint id : SV_VertexID) {
    float2 corner = float2((id << 1) & 2, id & 2);
    VsOut o;
    o.pos = float4(corner.x * 2 - 1, 1 - corner.y * 2, 0, 1);
    return o;
}

// One picture sample, colour premultiplied by its keyed alpha.
float4 texel(float2 uv) {
    float3 rgb;
    float yp;
    if (mode > 0.5) {
        float y = tY.SampleLevel(nearest, uv, 0);
        float2 c;
        if (mode > 1.5)
            c = float2(tU.SampleLevel(nearest, uv, 0), tV.SampleLevel(nearest, uv, 0));
        else
            c = tUV.SampleLevel(nearest, uv, 0);
        float cb = c.x - 0.5019608, cr = c.y - 0.5019608;
        yp = 1.164383 * (y - 0.0627451);
        rgb = saturate(float3(yp + 1.596027 * cr, yp - 0.391762 * cb - 0.812968 * cr,
                              yp + 2.017232 * cb));
    } else {
        rgb = tRGB.SampleLevel(nearest, uv, 0).rgb;
        yp = 1;
    }
    // Too dark to show: the brightness test keeps the dark fringe that half-size chroma smears
    // beside coloured lines from appearing.
    float a = (max(rgb.r, max(rgb.g, rgb.b)) > thr && yp > thr * 0.5) ? 1 : 0;
    return float4(rgb * a, a);
}

float4 ps(VsOut i) : SV_Target {
    float2 p = i.pos.xy;
    if (border > 0.5 && (p.x < 4 || p.y < 4 || p.x > size.x - 4 || p.y > size.y - 4))
        return float4(0.34, 0.78, 1.0, 1.0);
    float2 uv = p / size;
    if (blend < 0.5) return texel(uv);
    // Keyed samples add nothing, so lines keep their width and get soft edges, not dark halos.
    float2 q = uv * tex - 0.5;
    float2 f = frac(q);
    float2 d = 1 / tex;
    float2 b = (floor(q) + 0.5) * d;
    return texel(b) * (1 - f.x) * (1 - f.y) + texel(b + float2(d.x, 0)) * f.x * (1 - f.y) +
           texel(b + float2(0, d.y)) * (1 - f.x) * f.y + texel(b + d) * f.x * f.y;
}
)hlsl";

}  // namespace tw
