#ifndef ZORV_D3D11_MODEL_RENDERER_H
#define ZORV_D3D11_MODEL_RENDERER_H

#include <stdint.h>

#include "commands/WidgetDrawCommands.h"
#include "widgets/D3d11ModelDrawCommands.h"
#include "widgets/D3d11WidgetRenderer.h"
#include "zorv/ModelRenderer.h"

namespace zorv {
namespace d3d11 {

// The model cache of this back-end: the render core's fields and the
// widget's 1120-byte light buffer (cbCameraAndLights).
struct D3d11ModelCache : zorv::ModelCache
{
    Buffer* lightBuffer;
};

// A model's frame buffer drawn into the pass as one textured quad with the
// widget's transform and colour; slot 0 is then unbound again so that the
// frame buffer can be drawn into in the next frame.
class CompositeCommand : public Command
{
public:
    struct Fields
    {
        PipelineStateEntry* pipeline;
        ShaderResourceTable* table;
        Buffer* quad;
        Buffer* params;
        DrawPass pass;
        Framebuffer* model;
        SamplerStateTable::Entry* sampler;
        int32_t scissor[4];
        float block[20]; // object2World (transposed), colour
    };
    explicit CompositeCommand(Fields const& fields) : m_fields(fields) {}
    void execute(CommandStatus& status, void* context2, void* context3, void* context1, void* context4) override;

private:
    Fields m_fields;
};

// 3D models: each widget's scene is drawn with the Phong pipelines of its
// material keys into the widget's own frame buffer (cleared first), which
// a composite then shows on the widget.
class ModelRenderer : public WidgetRenderer, public zorv::ModelRenderer
{
public:
    // What the render core's half hands back to compositeWidget and
    // drawScene.
    struct Frame
    {
        ViewCache* pass;
        DataStore* store;
        CommandBuffer* commands;
        Allocator* frame;
    };

    // The composite pipelines (scissor off, on), quad, parameter buffer and
    // sampler, the model pipeline table, then the four mesh samplers;
    // stops at the first failure.
    bool init(DataStore& store, CommandBuffer& commands, Allocator& frame) override;
    bool shutdown(DataStore& store, CommandBuffer& commands, Allocator& frame) override;
    bool update(WidgetCache* const* widgets, uint32_t count, ResourceLoaderImpl* loader, ViewCache& pass,
                DataStore& store, CommandBuffer& commands, Allocator& frame) override;
    bool render(WidgetCache* const* widgets, uint32_t count, ViewCache& pass, DataStore& store,
                CommandBuffer& commands, Allocator& frame) override;
    bool release(WidgetCache* const* widgets, uint32_t count, DataStore& store, CommandBuffer& commands) override;

    bool compositeWidget(WidgetCache const& widget, ModelCache& cache, void* backend) override;
    void drawScene(WidgetCache const& widget, ModelCache& cache, int32_t const viewport[4],
                   TraversalCache const& traversal, void* backend) override;
    // The record with its light buffer (a first-group command makes it);
    // none, the record freed, when the buffer cannot be had. The data store
    // and command buffer are those of the update or release that runs.
    ModelCache* allocateModelCache(Allocator& allocator) override;
    void freeModelCache(ModelCache* cache, Allocator& allocator) override;

    static ModelResourceContext resourceContext(DataStore& store);
    // Mesh sampler slot of a texture's wrap modes (0 clamp, 1 mirror on
    // each axis): u + 2 v; kNoSampler when either mode is another value,
    // and the texture is then bound without a sampler.
    static constexpr uint32_t kNoSampler = 4;
    static uint32_t samplerIndex(uint32_t wrapU, uint32_t wrapV)
    {
        return wrapU <= 1 && wrapV <= 1 ? wrapU + 2 * wrapV : kNoSampler;
    }

    ModelPipelineTable& pipelines() { return m_pipelines; }

private:
    ModelPipelineTable m_pipelines;
    WidgetPipelineSet m_composite;
    Buffer* m_quad = nullptr;
    Buffer* m_compositeParams = nullptr;
    SamplerStateTable::Entry* m_compositeSampler = nullptr;
    SamplerStateTable::Entry* m_samplers[4] = {};
    // The store and command buffer of the running update or release, for
    // the model cache records' light buffers.
    DataStore* m_store = nullptr;
    CommandBuffer* m_commands = nullptr;
};

} // namespace d3d11
} // namespace zorv

#endif
