// What the hand-written baselines of the Direct3D 11 benchmarks share: a
// pipeline of one of the 2D programs, a buffer, and the read-back of the
// back buffer that ends every timed frame.
#ifndef KLY_D3D11_BENCH_SUPPORT_H
#define KLY_D3D11_BENCH_SUPPORT_H

#include <stdint.h>

#include <vector>

#include "D3dTestDisplay.h"
#include "commands/WidgetPipelines.h"
#include "commands/WidgetPrograms.h"
#include "rendercontext/RenderContextImpl.h"

namespace d3d11bench {

// The program's shaders compiled, its input layout and the states made.
inline zorv::d3d11::PipelineStateRecord handPipeline(zorv::d3d11::RenderContextImpl& context,
                                                     zorv::d3d11::WidgetProgramId id,
                                                     zorv::d3d11::InputLayout layout,
                                                     zorv::d3d11::PipelineStates const& states)
{
    zorv::d3d11::WidgetProgram const& p = zorv::d3d11::widgetProgram(id);
    zorv::d3d11::PipelineStateRecord r = {};
    ID3DBlob* code = nullptr;
    ID3DBlob* other = nullptr;
    r.vertexShader = context.compileVertexShader(p.vertexSource, nullptr, &code, nullptr);
    r.pixelShader = context.compilePixelShader(p.pixelSource, nullptr, &other, nullptr);
    context.createInputLayout(layout.elements, layout.count, code, &r.inputLayout);
    context.createBlendState(states.blend, &r.blendState);
    context.createRasterizerState(states.rasterizer, &r.rasterizerState);
    context.createDepthStencilState(states.depthStencil, &r.depthStencilState);
    r.sampleMask = 0xFFFFFF;
    return r;
}

// An immutable buffer of the data, or a dynamic one the CPU writes.
inline ID3D11Buffer* handBuffer(zorv::d3d11::RenderContextImpl& context, void const* data, uint32_t size, uint32_t bind,
                                bool dynamic)
{
    ID3D11Buffer* b = nullptr;
    context.createBuffer(data, size, bind, dynamic ? D3D11_CPU_ACCESS_WRITE : 0,
                         dynamic ? D3D11_USAGE_DYNAMIC : D3D11_USAGE_IMMUTABLE, &b);
    return b;
}

// The back buffer's pixels through a staging texture (none when the back
// buffer cannot be had).
inline std::vector<uint8_t> readBackBuffer(zorv::d3d11::RenderContextImpl& context)
{
    std::vector<uint8_t> pixels;
    ID3D11Texture2D* back = nullptr;
    if (SUCCEEDED(context.getBackBuffer(&back)))
    {
        pixels = zorvd3dtest::readBack(context.getDevice(), context.getDeviceContext(), back, 4);
        back->Release();
    }
    return pixels;
}

} // namespace d3d11bench

#endif
