/*
 * Computes the view data of a drawing pass and holds its clear settings. setup turns a rectangle
 * and a depth range into the viewport and three matrices, laid out ready to be copied into the
 * constant buffer. The clear flags are derived from the depth-stencil format, so a pass clears
 * just what its target has.
 */
#include "datastore/ViewCache.h"

#include <string.h>

#include "zorv/Matrix.h"

namespace zorv {
namespace d3d11 {

namespace {

// Element (0, 3) goes to out[3], which HLSL's column-major packing reads as row 3, column 0; the
// transposition comes from that reading.
void storeTransposed(Matrix4 const& m, float out[16])
{
    for (int row = 0; row < 4; ++row)
    {
        for (int column = 0; column < 4; ++column)
            out[row * 4 + column] = m.at(row, column);
    }
}

} // namespace

ViewCache::ViewCache()
    : renderTarget(nullptr), viewConstantBuffer(nullptr), clearFlags(0), clearDepth(1.0f), clearStencil(0), layer(0)
{
    memset(&data, 0, sizeof(data));
    memset(clearColor, 0, sizeof(clearColor));
}

void ViewCache::setup(float x, float y, float width, float height, uint32_t depthRange)
{
    data.viewport[0] = x;
    data.viewport[1] = y;
    data.viewport[2] = width;
    data.viewport[3] = height;
    // Only the matrices use whole pixels: a width of 800.7 gives w = 800, while the viewport keeps
    // 800.7.
    float const w = static_cast<float>(static_cast<int32_t>(width));
    float const h = static_cast<float>(static_cast<int32_t>(height));
    float const d = static_cast<float>(depthRange);

    // y points down from the top edge, z is negated.
    Matrix4 const view = Matrix4::translation(0.0f, h, 0.0f) * Matrix4::scale(1.0f, -1.0f, -1.0f);
    // Right-handed off-centre orthographic projection: left 0, right w,
    // bottom 0, top h, near 0, far d.
    Matrix4 projection = Matrix4::identity();
    // A zero size gives a zero scale instead of a division by zero. For w = 800 the scale is
    // 0.0025, so x = 400 lands at 0.
    projection.at(0, 0) = w != 0.0f ? 2.0f / w : 0.0f;
    projection.at(1, 1) = h != 0.0f ? 2.0f / h : 0.0f;
    projection.at(2, 2) = d != 0.0f ? -1.0f / d : 0.0f;
    projection.at(0, 3) = -1.0f;
    projection.at(1, 3) = -1.0f;
    projection.at(2, 3) = 0.0f;
    storeTransposed(projection, data.projMat);
    storeTransposed(view, data.viewMat);
    // The view applies first. With h = 600, y = 150 becomes 450 in the view and 2 * 450 / 600 - 1
    // = 0.5 after projection.
    storeTransposed(projection * view, data.viewProjMat);
}

D3D11_VIEWPORT ViewCache::viewport() const
{
    D3D11_VIEWPORT v;
    v.TopLeftX = data.viewport[0];
    v.TopLeftY = data.viewport[1];
    v.Width = data.viewport[2];
    v.Height = data.viewport[3];
    v.MinDepth = 0.0f;
    v.MaxDepth = 1.0f;
    return v;
}

void ViewCache::setClear(uint32_t flags, float const color[4], float depth, uint8_t stencil)
{
    clearFlags = flags;
    // The size is taken from the member, 16 bytes, because the array parameter is really a
    // pointer; color must point at four floats.
    memcpy(clearColor, color, sizeof(clearColor));
    clearDepth = depth;
    clearStencil = stencil;
}

uint32_t ViewCache::clearFlagsOf(DXGI_FORMAT format)
{
    switch (format)
    {
    case DXGI_FORMAT_D32_FLOAT_S8X24_UINT:
    case DXGI_FORMAT_D24_UNORM_S8_UINT: return kClearDepth | kClearStencil;
    case DXGI_FORMAT_D32_FLOAT:
    case DXGI_FORMAT_D16_UNORM: return kClearDepth;
    default: return 0;
    }
}

uint32_t ViewCache::clearFlagsOf(ID3D11DepthStencilView* view)
{
    if (view == nullptr)
        return 0;
    D3D11_DEPTH_STENCIL_VIEW_DESC desc;
    memset(&desc, 0, sizeof(desc));
    // Asks the view and not its texture, whose format may be typeless and would then give no
    // flags.
    view->GetDesc(&desc);
    return clearFlagsOf(desc.Format);
}

} // namespace d3d11
} // namespace zorv
