#ifndef ZORV_D3D11_VIEW_CACHE_H
#define ZORV_D3D11_VIEW_CACHE_H

#include <stdint.h>

#include <d3d11.h>

namespace zorv {
namespace d3d11 {

struct Buffer;
struct Framebuffer;

// The view data as the shaders' cbViewCache holds it: the three matrices
// transposed (each row of the column-vector matrix in four consecutive
// floats, what HLSL's default column-major packing reads back as the
// matrix for mul(row vector, matrix)) and the viewport rectangle.
struct ViewData
{
    float projMat[16];
    float viewMat[16];
    float viewProjMat[16];
    float viewport[4];
};
static_assert(sizeof(ViewData) == 208, "cbViewCache layout");

// Clear flags of a pass.
static constexpr uint32_t kClearDepth = 1u << 0;
static constexpr uint32_t kClearStencil = 1u << 1;

// One drawing pass: where it draws (the frame buffer whose render-target and
// depth-stencil views are bound), its view data and the constant buffer that
// holds them, how the pass is cleared and the layer byte on top of every
// sort key recorded for the pass.
struct ViewCache
{
    ViewData data;
    Framebuffer* renderTarget;
    Buffer* viewConstantBuffer;
    uint32_t clearFlags;
    float clearColor[4];
    float clearDepth;
    uint8_t clearStencil;
    uint8_t layer;

    ViewCache();

    // The rectangle becomes the viewport; with w and h the width and height
    // truncated and d the depth range, the view maps (x, y, z) of the widget
    // space (y down from the top edge) to x' = 2x/w - 1, y' = 1 - 2y/h and
    // depth z/d.
    void setup(float x, float y, float width, float height, uint32_t depthRange);
    // The Direct3D viewport of the stored rectangle, depths 0 to 1.
    D3D11_VIEWPORT viewport() const;
    void setClear(uint32_t flags, float const color[4], float depth, uint8_t stencil);

    // Depth and stencil for the formats with both, depth alone for D32_FLOAT
    // and D16_UNORM, nothing otherwise.
    static uint32_t clearFlagsOf(DXGI_FORMAT format);
    // The flags of the view's format; 0 without a view.
    static uint32_t clearFlagsOf(ID3D11DepthStencilView* view);
};

} // namespace d3d11
} // namespace zorv

#endif
