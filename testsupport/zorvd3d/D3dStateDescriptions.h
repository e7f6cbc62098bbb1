/*
 * Builds ready-filled Direct3D 11 state descriptions for blending, rasterizer, depth-stencil and
 * sampler. Each function clears its struct, sets the fields that must differ from zero and returns
 * it by value, so a caller can change a copy freely. alphaBlend() starts from opaqueBlend() and
 * overrides only the colour blending.
 */
#ifndef ZORV_D3D_STATE_DESCRIPTIONS_H
#define ZORV_D3D_STATE_DESCRIPTIONS_H

#include <string.h>

#include <d3d11.h>

namespace zorvd3dtest {

// State descriptions the tests ask the tables for, zeroed first.

// Blending off on every target: ONE x source + ZERO x destination.
inline D3D11_BLEND_DESC opaqueBlend()
{
    D3D11_BLEND_DESC d;
    memset(&d, 0, sizeof(d));
    for (int i = 0; i < 8; ++i)
    {
        // Zero is no valid D3D11_BLEND or D3D11_BLEND_OP value, so factors and operations are
        // filled in even though BlendEnable stays FALSE.
        d.RenderTarget[i].SrcBlend = D3D11_BLEND_ONE;
        d.RenderTarget[i].DestBlend = D3D11_BLEND_ZERO;
        d.RenderTarget[i].BlendOp = D3D11_BLEND_OP_ADD;
        d.RenderTarget[i].SrcBlendAlpha = D3D11_BLEND_ONE;
        d.RenderTarget[i].DestBlendAlpha = D3D11_BLEND_ZERO;
        d.RenderTarget[i].BlendOpAlpha = D3D11_BLEND_OP_ADD;
        d.RenderTarget[i].RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
    }
    return d;
}

// Source-alpha blending on every target.
inline D3D11_BLEND_DESC alphaBlend()
{
    D3D11_BLEND_DESC d = opaqueBlend();
    for (int i = 0; i < 8; ++i)
    {
        // The alpha factors stay ONE and ZERO: red at alpha 0.5 over opaque blue gives half red,
        // half blue, and a stored alpha of 0.5.
        d.RenderTarget[i].BlendEnable = TRUE;
        d.RenderTarget[i].SrcBlend = D3D11_BLEND_SRC_ALPHA;
        d.RenderTarget[i].DestBlend = D3D11_BLEND_INV_SRC_ALPHA;
    }
    return d;
}

// Scissor test, multisampling and depth bias stay off through the zeroed fields.
inline D3D11_RASTERIZER_DESC solidRasterizer(D3D11_CULL_MODE cull)
{
    D3D11_RASTERIZER_DESC d;
    memset(&d, 0, sizeof(d));
    d.FillMode = D3D11_FILL_SOLID;
    d.CullMode = cull;
    // Counter-clockwise triangles are the front faces, so D3D11_CULL_BACK drops the clockwise
    // ones.
    d.FrontCounterClockwise = TRUE;
    d.DepthClipEnable = TRUE;
    return d;
}

// Depth test LESS with writes, stencil off, both faces KEEP / ALWAYS.
inline D3D11_DEPTH_STENCIL_DESC lessDepth()
{
    D3D11_DEPTH_STENCIL_DESC d;
    memset(&d, 0, sizeof(d));
    d.DepthEnable = TRUE;
    d.DepthWriteMask = D3D11_DEPTH_WRITE_MASK_ALL;
    d.DepthFunc = D3D11_COMPARISON_LESS;
    d.StencilReadMask = 0xFF;
    d.StencilWriteMask = 0xFF;
    // Zero is not a valid stencil operation or comparison either, so both faces need real values
    // while StencilEnable is FALSE.
    D3D11_DEPTH_STENCILOP_DESC const op = {D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP,
                                           D3D11_COMPARISON_ALWAYS};
    d.FrontFace = op;
    d.BackFace = op;
    return d;
}

inline D3D11_SAMPLER_DESC linearClampSampler()
{
    D3D11_SAMPLER_DESC d;
    memset(&d, 0, sizeof(d));
    d.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
    d.AddressU = d.AddressV = d.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
    d.ComparisonFunc = D3D11_COMPARISON_NEVER;
    // A MaxLOD left at zero would pin sampling to the largest mip level.
    d.MaxLOD = D3D11_FLOAT32_MAX;
    return d;
}

} // namespace zorvd3dtest

#endif
