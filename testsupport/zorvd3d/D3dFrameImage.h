#ifndef ZORV_D3D_FRAME_IMAGE_H
#define ZORV_D3D_FRAME_IMAGE_H

#include "D3dTestDisplay.h"
#include "ReferenceImage.h"
#include "rendercontext/RenderContextImpl.h"

namespace zorvd3dtest {

// The render context's back buffer (RGBA, rows top first) as an image of
// the reference harness; empty when there is no back buffer.
inline zorvtest::Image backBufferImage(zorv::d3d11::RenderContextImpl& context, uint32_t width, uint32_t height)
{
    zorvtest::Image image;
    ID3D11Texture2D* back = nullptr;
    if (FAILED(context.getBackBuffer(&back)) || back == nullptr)
        return image;
    image.width = width;
    image.height = height;
    image.pixels = readBack(context.getDevice(), context.getDeviceContext(), back, 4);
    back->Release();
    return image;
}

} // namespace zorvd3dtest

#endif
