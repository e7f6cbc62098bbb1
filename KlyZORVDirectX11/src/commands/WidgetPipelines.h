#ifndef ZORV_D3D11_WIDGET_PIPELINES_H
#define ZORV_D3D11_WIDGET_PIPELINES_H

#include <stdint.h>

#include <d3d11.h>

namespace zorv {
namespace d3d11 {

// State descriptions of the 2D widget and overlay pipelines.
D3D11_BLEND_DESC alphaBlendDescription();
D3D11_BLEND_DESC opaqueBlendDescription();
D3D11_RASTERIZER_DESC defaultRasterizerDescription();
D3D11_DEPTH_STENCIL_DESC defaultDepthStencilDescription();
D3D11_SAMPLER_DESC linearClampSamplerDescription();
D3D11_SAMPLER_DESC imageSamplerDescription();

// Pipeline variants of the rectangle, border and image programs: bit 0
// blends, bit 1 turns the scissor test on.
static constexpr uint32_t kVariantBlended = 1u << 0;
static constexpr uint32_t kVariantScissor = 1u << 1;
static constexpr uint32_t kVariantCount = 4;
// The order in which a factory makes its variants (it stops at the first
// failure).
extern uint32_t const kVariantCreationOrder[kVariantCount];

// The blend, rasterizer and depth-stencil descriptions of one pipeline.
struct PipelineStates
{
    D3D11_BLEND_DESC blend;
    D3D11_RASTERIZER_DESC rasterizer;
    D3D11_DEPTH_STENCIL_DESC depthStencil;
};

// A rectangle, border or image variant: default depth-stencil and
// rasterizer, blend and scissor from the variant bits.
PipelineStates widgetVariantStates(uint32_t variant);
// Label slot 0 (no scissor) or 1 (scissor): alpha blend, depth LESS_EQUAL,
// clockwise front faces.
PipelineStates labelStates(bool scissor);
// Overlay text and background: alpha blend, no depth test, no culling.
PipelineStates overlayStates();

// Static vertex data of the factories.
static constexpr uint32_t kUnitQuadStride = 8;
static constexpr uint32_t kBorderStripStride = 16;
static constexpr uint32_t kImageQuadStride = 16;
static constexpr uint32_t kBorderStripVertices = 10;
extern float const kUnitQuadVertices[8];
extern float const kBorderStripVertices2D[40];
extern float const kImageQuadVertices[16];

// Per-instance records of the instanced programs.
static constexpr uint32_t kRectangleInstanceStride = 68;
static constexpr uint32_t kBorderInstanceStride = 80;
// Per-vertex records of the label, image and overlay programs.
static constexpr uint32_t kTexturedVertexStride = 16;
static constexpr uint32_t kBackgroundVertexStride = 8;

// Input layouts of the programs.
struct InputLayout
{
    D3D11_INPUT_ELEMENT_DESC const* elements;
    uint32_t count;
};
InputLayout rectangleInputLayout();
InputLayout borderInputLayout();
InputLayout texturedInputLayout();
InputLayout backgroundInputLayout();

} // namespace d3d11
} // namespace zorv

#endif
