/*
 * Builds the Direct3D 11 state descriptions, input layouts and static vertex arrays that the 2D
 * draw pipelines are made from. The per-pipeline functions start from shared blend, rasterizer and
 * depth-stencil defaults and then change a few fields, so an edit to a default reaches each
 * pipeline that does not override that field. The functions fill and return values without
 * touching a device, and may be called in any order. Offsets in the element tables must stay in
 * step with the strides in the header and with the vertex input semantics of the shaders.
 */
#include "commands/WidgetPipelines.h"

#include <float.h>
#include <string.h>

namespace zorv {
namespace d3d11 {

namespace {

D3D11_BLEND_DESC blendDescription(bool blending)
{
    D3D11_BLEND_DESC d;
    memset(&d, 0, sizeof(d));
    d.AlphaToCoverageEnable = FALSE;
    d.IndependentBlendEnable = FALSE;
    for (D3D11_RENDER_TARGET_BLEND_DESC& t : d.RenderTarget)
    {
        // With IndependentBlendEnable off Direct3D reads just the first target; the others are
        // filled too so that they hold valid enum values, which zero is not.
        t.BlendEnable = blending ? TRUE : FALSE;
        t.SrcBlend = blending ? D3D11_BLEND_SRC_ALPHA : D3D11_BLEND_ONE;
        t.DestBlend = blending ? D3D11_BLEND_INV_SRC_ALPHA : D3D11_BLEND_ZERO;
        t.BlendOp = D3D11_BLEND_OP_ADD;
        // The alpha channel accumulates coverage instead of weighting source alpha by itself: 0.25
        // drawn over 0.5 gives 0.25 + 0.5 * 0.75 = 0.625.
        t.SrcBlendAlpha = blending ? D3D11_BLEND_ONE : D3D11_BLEND_ZERO;
        t.DestBlendAlpha = blending ? D3D11_BLEND_INV_SRC_ALPHA : D3D11_BLEND_ZERO;
        t.BlendOpAlpha = D3D11_BLEND_OP_ADD;
        t.RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
    }
    return d;
}

D3D11_SAMPLER_DESC clampSampler(D3D11_FILTER filter, uint32_t anisotropy, float minLod)
{
    D3D11_SAMPLER_DESC d;
    memset(&d, 0, sizeof(d));
    d.Filter = filter;
    d.AddressU = D3D11_TEXTURE_ADDRESS_CLAMP;
    d.AddressV = D3D11_TEXTURE_ADDRESS_CLAMP;
    d.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
    d.MipLODBias = 0.0f;
    d.MaxAnisotropy = anisotropy;
    d.ComparisonFunc = D3D11_COMPARISON_NEVER;
    d.MinLOD = minLod;
    d.MaxLOD = FLT_MAX;
    return d;
}

// Slot 0 advances per vertex and slot 1 per instance. TEXCOORD0 to 3 are the four rows of the
// shader's object2World; the color after them ends at 64 + 4 = 68 bytes, which must equal
// kRectangleInstanceStride.
D3D11_INPUT_ELEMENT_DESC const kRectangleElements[] = {
    {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"TEXCOORD", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 1, 0, D3D11_INPUT_PER_INSTANCE_DATA, 1},
    {"TEXCOORD", 1, DXGI_FORMAT_R32G32B32A32_FLOAT, 1, 16, D3D11_INPUT_PER_INSTANCE_DATA, 1},
    {"TEXCOORD", 2, DXGI_FORMAT_R32G32B32A32_FLOAT, 1, 32, D3D11_INPUT_PER_INSTANCE_DATA, 1},
    {"TEXCOORD", 3, DXGI_FORMAT_R32G32B32A32_FLOAT, 1, 48, D3D11_INPUT_PER_INSTANCE_DATA, 1},
    {"COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 1, 64, D3D11_INPUT_PER_INSTANCE_DATA, 1},
};

// The instance record is tightly packed: width at 0, size at 4, matrix rows from 12 to 75, color
// at 76, for 80 bytes in all (kBorderInstanceStride).
D3D11_INPUT_ELEMENT_DESC const kBorderElements[] = {
    {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 8, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"TEXCOORD", 1, DXGI_FORMAT_R32_FLOAT, 1, 0, D3D11_INPUT_PER_INSTANCE_DATA, 1},
    {"TEXCOORD", 2, DXGI_FORMAT_R32G32_FLOAT, 1, 4, D3D11_INPUT_PER_INSTANCE_DATA, 1},
    {"TEXCOORD", 3, DXGI_FORMAT_R32G32B32A32_FLOAT, 1, 12, D3D11_INPUT_PER_INSTANCE_DATA, 1},
    {"TEXCOORD", 4, DXGI_FORMAT_R32G32B32A32_FLOAT, 1, 28, D3D11_INPUT_PER_INSTANCE_DATA, 1},
    {"TEXCOORD", 5, DXGI_FORMAT_R32G32B32A32_FLOAT, 1, 44, D3D11_INPUT_PER_INSTANCE_DATA, 1},
    {"TEXCOORD", 6, DXGI_FORMAT_R32G32B32A32_FLOAT, 1, 60, D3D11_INPUT_PER_INSTANCE_DATA, 1},
    {"COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 1, 76, D3D11_INPUT_PER_INSTANCE_DATA, 1},
};

D3D11_INPUT_ELEMENT_DESC const kTexturedElements[] = {
    {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 8, D3D11_INPUT_PER_VERTEX_DATA, 0},
};

D3D11_INPUT_ELEMENT_DESC const kBackgroundElements[] = {
    {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
};

} // namespace

// The values are 0, 2, 1, 3. They are variant bit sets and not positions, so code walking this
// array must use the value as the variant.
uint32_t const kVariantCreationOrder[kVariantCount] = {0, kVariantScissor, kVariantBlended,
                                                       kVariantBlended | kVariantScissor};

// As a triangle strip these corners cover the unit square, winding counterclockwise on screen when
// y points down, which is the side defaultRasterizerDescription keeps.
float const kUnitQuadVertices[8] = {0, 0, 0, 1, 1, 0, 1, 1};
// Ten (position | displacement) vertices of the border strip: even ones on
// the inner edge of the frame, odd ones on the outer edge.
float const kBorderStripVertices2D[40] = {0, 0, 1, 1,  0, 0, 0, 0, 0, 1, 1,  -1, 0, 1, 0, 0, 1, 1, -1, -1,
                                          1, 1, 0, 0,  1, 0, -1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0,  0};
// Position and texture coordinate pairs; both run from 0 to 1, so the image spans the quad once
// before texScaleOffset is applied.
float const kImageQuadVertices[16] = {0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1};

D3D11_BLEND_DESC alphaBlendDescription() { return blendDescription(true); }
D3D11_BLEND_DESC opaqueBlendDescription() { return blendDescription(false); }

D3D11_RASTERIZER_DESC defaultRasterizerDescription()
{
    D3D11_RASTERIZER_DESC d;
    memset(&d, 0, sizeof(d));
    d.FillMode = D3D11_FILL_SOLID;
    d.CullMode = D3D11_CULL_BACK;
    // Clockwise triangles are culled under this default, so a transform that mirrors a shape makes
    // it vanish.
    d.FrontCounterClockwise = TRUE;
    d.DepthBias = 0;
    d.DepthBiasClamp = 0.0f;
    d.SlopeScaledDepthBias = 0.0f;
    d.DepthClipEnable = TRUE;
    d.ScissorEnable = FALSE;
    d.MultisampleEnable = FALSE;
    d.AntialiasedLineEnable = FALSE;
    return d;
}

D3D11_DEPTH_STENCIL_DESC defaultDepthStencilDescription()
{
    D3D11_DEPTH_STENCIL_DESC d;
    memset(&d, 0, sizeof(d));
    d.DepthEnable = TRUE;
    d.DepthWriteMask = D3D11_DEPTH_WRITE_MASK_ALL;
    // A fragment at exactly the stored depth is rejected, so of two shapes at equal depth the one
    // drawn first stays visible.
    d.DepthFunc = D3D11_COMPARISON_LESS;
    d.StencilEnable = FALSE;
    d.StencilReadMask = 0xFF;
    d.StencilWriteMask = 0xFF;
    D3D11_DEPTH_STENCILOP_DESC const keep = {D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP,
                                             D3D11_COMPARISON_ALWAYS};
    d.FrontFace = keep;
    d.BackFace = keep;
    return d;
}

D3D11_SAMPLER_DESC linearClampSamplerDescription()
{
    return clampSampler(D3D11_FILTER_MIN_MAG_MIP_LINEAR, 0, 0.0f);
}

D3D11_SAMPLER_DESC imageSamplerDescription()
{
    // Unlike the linear sampler, this one reads a single mip level instead of mixing two, and its
    // lowest LOD is left unclamped.
    return clampSampler(D3D11_FILTER_MIN_MAG_LINEAR_MIP_POINT, 1, -FLT_MAX);
}

// Each bit is tested on its own: 2 is opaque with scissor, 3 is blended with scissor. Higher bits
// are ignored, so 4 gives the same states as 0.
PipelineStates widgetVariantStates(uint32_t variant)
{
    PipelineStates s;
    s.blend = (variant & kVariantBlended) != 0 ? alphaBlendDescription() : opaqueBlendDescription();
    s.rasterizer = defaultRasterizerDescription();
    s.rasterizer.ScissorEnable = (variant & kVariantScissor) != 0 ? TRUE : FALSE;
    s.depthStencil = defaultDepthStencilDescription();
    return s;
}

PipelineStates labelStates(bool scissor)
{
    PipelineStates s;
    s.blend = alphaBlendDescription();
    s.rasterizer = defaultRasterizerDescription();
    s.rasterizer.FrontCounterClockwise = FALSE;
    s.rasterizer.ScissorEnable = scissor ? TRUE : FALSE;
    s.depthStencil = defaultDepthStencilDescription();
    // Lets glyphs pass at the same depth as the surface already drawn beneath them, which LESS
    // would reject.
    s.depthStencil.DepthFunc = D3D11_COMPARISON_LESS_EQUAL;
    return s;
}

PipelineStates overlayStates()
{
    PipelineStates s;
    s.blend = alphaBlendDescription();
    s.rasterizer = defaultRasterizerDescription();
    s.rasterizer.CullMode = D3D11_CULL_NONE;
    s.depthStencil = defaultDepthStencilDescription();
    // Turning the depth test off also stops depth writes, so the write mask and comparison kept
    // from the default have no effect.
    s.depthStencil.DepthEnable = FALSE;
    return s;
}

InputLayout rectangleInputLayout()
{
    // The element pointer refers to a static array, so the returned layout stays valid after the
    // call; the count follows the table when rows are added.
    return InputLayout{kRectangleElements, sizeof(kRectangleElements) / sizeof(kRectangleElements[0])};
}
InputLayout borderInputLayout()
{
    return InputLayout{kBorderElements, sizeof(kBorderElements) / sizeof(kBorderElements[0])};
}
InputLayout texturedInputLayout()
{
    return InputLayout{kTexturedElements, sizeof(kTexturedElements) / sizeof(kTexturedElements[0])};
}
InputLayout backgroundInputLayout()
{
    return InputLayout{kBackgroundElements, sizeof(kBackgroundElements) / sizeof(kBackgroundElements[0])};
}

} // namespace d3d11
} // namespace zorv
