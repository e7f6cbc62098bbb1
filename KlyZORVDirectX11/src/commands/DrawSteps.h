#ifndef ZORV_D3D11_DRAW_STEPS_H
#define ZORV_D3D11_DRAW_STEPS_H

#include <stdint.h>

#include <d3d11.h>

#include "rendercontext/RenderContext.h"

namespace zorv {
namespace d3d11 {

struct Framebuffer;
struct ShaderResourceTable;

// Register limits of the binding arrays: constant buffers 0-13 (slot 14 is
// reserved by the compiler for literals), shader resource views 0-127,
// samplers 0-15. Entries at or above a limit are skipped like entries
// whose register was not found.
static constexpr uint32_t kConstantBufferRegisters = 14;
static constexpr uint32_t kShaderResourceRegisters = 128;
static constexpr uint32_t kSamplerRegisters = 16;

// The steps every draw command takes on the render context.

// The matrix `m` (column-major, applied to column vectors) written row by
// row: what the programs read back, one column per register, as the matrix
// they multiply from the left with mul(v, M). Instance data and constant
// buffers hold every matrix this way.
void writeTransposed(float const m[16], float out[16]);

// The frame buffer's render-target and depth-stencil views.
void setRenderTargets(RenderContext& context, Framebuffer const* target);

// Places the resources of the table into per-stage register arrays and sets
// each kind with one call from its lowest to its highest register. The
// entry's offset is the byte offset of the resource's pointer in
// `resources`. The arrays live on the stack: commands of several renderers
// may execute at the same time.
void bindResources(RenderContext& context, ShaderResourceTable const& table, void const* resources);

// The pipeline's objects with blend factor 0, sample mask 0xFFFFFF and
// stencil reference 0, then the topology and the one viewport.
void setPipeline(RenderContext& context, PipelineStateRecord const& pipeline, D3D11_PRIMITIVE_TOPOLOGY topology,
                 D3D11_VIEWPORT const& viewport);

// One scissor rectangle {left, top, right, bottom}.
void setScissor(RenderContext& context, int32_t const rect[4]);

} // namespace d3d11
} // namespace zorv

#endif
