/*
 * Turns a draw's records into render context calls for render targets, resources, pipeline state
 * and scissor. The steps keep no state of their own between calls; what lasts is what the render
 * context holds. Resource binding is the involved one: bindResources cuts the table into runs of
 * equal stage, and bindStage sorts each run into register arrays and sends one range per kind.
 */
#include "commands/DrawSteps.h"

#include <string.h>

#include "commands/TextureCommands.h"
#include "commands/WidgetPrograms.h"
#include "datastore/ShaderResourceTable.h"

namespace zorv {
namespace d3d11 {

namespace {

// One kind's registers of one stage: the objects and the range in use.
template <typename T, uint32_t N>
struct RegisterArray
{
    T* objects[N];
    uint32_t lowest = N;
    uint32_t highest = 0;

    // Null slots matter: unused registers between the lowest and the highest used one are sent to
    // the context too.
    RegisterArray() { memset(objects, 0, sizeof(objects)); }
    void place(uint32_t index, void* object)
    {
        if (index >= N)
            return;
        objects[index] = static_cast<T*>(object);
        if (index < lowest)
            lowest = index;
        if (index > highest)
            highest = index;
    }
    bool used() const { return lowest < N; }
    // Registers 2 and 5 give lowest 2, highest 5 and count 4, so 3 and 4 are set to null.
    // Meaningful only when used() is true, as the subtraction wraps otherwise.
    uint32_t count() const { return highest - lowest + 1; }
};

void bindStage(RenderContext& context, ShaderResourceTable const& table, uint32_t first, uint32_t end,
               void const* resources)
{
    RegisterArray<ID3D11Buffer, kConstantBufferRegisters> buffers;
    RegisterArray<ID3D11ShaderResourceView, kShaderResourceRegisters> views;
    RegisterArray<ID3D11SamplerState, kSamplerRegisters> samplers;
    uint32_t const stage = table.entries[first].stage;
    for (uint32_t i = first; i < end; ++i)
    {
        ShaderResourceEntry const& e = table.entries[i];
        if (e.registerIndex == kRegisterNotFound)
            continue;
        void* object;
        // The offset is in bytes into untyped memory, so the pointer is copied out rather than
        // read through a cast.
        memcpy(&object, static_cast<char const*>(resources) + e.offset, sizeof(object));
        if (e.kind == kResourceConstantBuffer)
            buffers.place(e.registerIndex, object);
        else if (e.kind == kResourceTexture)
            views.place(e.registerIndex, object);
        else if (e.kind == kResourceSampler)
            samplers.place(e.registerIndex, object);
    }
    if (buffers.used())
        context.setConstantBuffers(stage, buffers.objects + buffers.lowest, buffers.lowest, buffers.count());
    if (views.used())
        context.setShaderResources(stage, views.objects + views.lowest, views.lowest, views.count());
    if (samplers.used())
        context.setSamplers(stage, samplers.objects + samplers.lowest, samplers.lowest, samplers.count());
}

} // namespace

void writeTransposed(float const m[16], float out[16])
{
    for (int row = 0; row < 4; ++row)
    {
        // m[12], row 0 of column 3, goes to out[3]. out must not overlap m, since entries are
        // written before others are read.
        for (int column = 0; column < 4; ++column)
            out[row * 4 + column] = m[column * 4 + row];
    }
}

void setRenderTargets(RenderContext& context, Framebuffer const* target)
{
    if (target == nullptr)
        return;
    context.setRenderTarget(target->renderTargetView, target->depthStencilView);
}

void bindResources(RenderContext& context, ShaderResourceTable const& table, void const* resources)
{
    uint32_t first = 0;
    while (first < table.count)
    {
        uint32_t end = first + 1;
        // Entries of one stage must lie next to each other: a second run of the same stage would
        // bind again, and gaps in its range would unbind what the first run set.
        while (end < table.count && table.entries[end].stage == table.entries[first].stage)
            ++end;
        bindStage(context, table, first, end, resources);
        first = end;
    }
}

void setPipeline(RenderContext& context, PipelineStateRecord const& pipeline, D3D11_PRIMITIVE_TOPOLOGY topology,
                 D3D11_VIEWPORT const& viewport)
{
    // The fixed values go into a copy, which leaves the caller's record unchanged.
    PipelineStateRecord state = pipeline;
    state.blendFactor[0] = state.blendFactor[1] = state.blendFactor[2] = state.blendFactor[3] = 0.0f;
    state.sampleMask = 0xFFFFFFu;
    state.stencilRef = 0;
    context.applyPipelineState(state);
    context.setPrimitiveTopology(topology);
    context.setViewport(viewport);
}

void setScissor(RenderContext& context, int32_t const rect[4])
{
    D3D11_RECT r;
    r.left = rect[0];
    r.top = rect[1];
    r.right = rect[2];
    r.bottom = rect[3];
    context.setScissorRect(r);
}

} // namespace d3d11
} // namespace zorv
