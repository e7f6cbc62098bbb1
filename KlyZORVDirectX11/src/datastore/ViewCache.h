#ifndef ZORV_D3D11_VIEW_CACHE_H
#define ZORV_D3D11_VIEW_CACHE_H

#include <stdint.h>

#include <d3d11.h>

namespace zorv {
namespace d3d11 {

struct Buffer;
struct Framebuffer;

// The view data of a pass as the programs read it (`cbViewCache`): three
// matrices, each written transposed (row by row), and the viewport
// rectangle.
struct ViewData
{
    float projMat[16];
    float viewMat[16];
    float viewProjMat[16];
    float viewport[4];
};
static_assert(sizeof(ViewData) == 208, "cbViewCache layout");

// Clear flags of a pass.
static constexpr uint32_t kClearDepth = 1;
static constexpr uint32_t kClearStencil = 2;

// One pass: what its draws read (the view constants, uploaded to
// `viewBuffer`) and where they draw (the render-target and depth-stencil
// views of `renderTarget`), how the pass is cleared and the layer byte of its
// sort keys.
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

    // The rectangle becomes the viewport; view and projection map a point
    // (x, y, z) of the pass to x' = 2x/w - 1, y' = 1 - 2y/h and depth z/d,
    // with w and h the rectangle's size truncated to integers and d the
    // depth range. A zero size or range leaves that axis' scale 0.
    ViewCache();

    void setup(float x, float y, float width, float height, uint32_t depthRange);
    // {x, y, width, height, 0, 1} of the stored rectangle.
    D3D11_VIEWPORT viewport() const;
    void setClear(uint32_t flags, float const color[4], float depth, uint8_t stencil);

    // Depth and stencil for the formats with a stencil part, depth alone for
    // D32_FLOAT and D16_UNORM, nothing for any other format.
    static uint32_t clearFlagsOf(DXGI_FORMAT format);
    // The same for the format of a depth-stencil view; 0 without a view.
    static uint32_t clearFlagsOf(ID3D11DepthStencilView* view);
};

} // namespace d3d11
} // namespace zorv

#endif
