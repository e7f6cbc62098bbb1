/*
 * Builds and caches the pipelines for meshes and executes their draw command. A 64-bit material
 * key selects the shader defines, the input layout and the blend state. ModelPipelineTable makes a
 * pipeline on the first request for a key and returns the stored one afterwards, and create pairs
 * it with the table's constant buffer in a command whose other fields start at zero. When the
 * command runs, execute uploads its parameter block, binds the resources and draws. The table
 * needs init before use and shutdown to give back what it holds.
 */
#include "widgets/D3d11ModelDrawCommands.h"

#include <new>
#include <string.h>

#include "D3d11Trace.h"
#include "commands/CommandQueueing.h"
#include "commands/DrawSteps.h"
#include "commands/WidgetDrawCommands.h"
#include "commands/WidgetPipelines.h"
#include "datastore/D3d11DataStore.h"
#include "widgets/D3d11ModelPipelines.h"
#include "widgets/D3d11ModelPrograms.h"
#include "zorv/ZorvTrace.h"

using kly::tracing::TraceLevelError;

namespace zorv {
namespace d3d11 {

namespace {

char const kTag[] = "D3d11ModelDrawCommands.cpp";

// Compares instead of subtracting, since a 64-bit difference cut to int can lose its meaning: keys
// 0 and 0x100000000 would come out as equal.
int compareKeys(void const* a, void const* b)
{
    uint64_t const x = *static_cast<uint64_t const*>(a);
    uint64_t const y = *static_cast<uint64_t const*>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Multiplies to spread the bits, then folds the upper half onto the lower, because the lower half
// alone would ignore the key's upper 32 bits. Key 1 gives 0x9E3779B9 ^ 0x7F4A7C15, which is
// 0xE17D05AC.
uint32_t hashKey(void const* key)
{
    uint64_t const k = *static_cast<uint64_t const*>(key);
    uint64_t h = k * 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(h >> 32) ^ static_cast<uint32_t>(h);
}

} // namespace

// Returns a pipeline with a reference that the caller must give back through
// releasePipelineStateObject, or null when the shaders, a state or the pipeline itself could not
// be had. A null program selects the Phong program.
PipelineStateEntry* createModelPipeline(uint64_t key, DataStore& store, CommandBuffer& commands,
                                        WidgetProgram const* program)
{
    // Each pipeline writes its defines into a buffer of its own: the
    // program table copies the text, and renderers on other threads never
    // share one.
    char defines[1024];
    char const* text = writeModelDefines(key, defines, sizeof defines) > 0 ? defines : nullptr;
    WidgetProgram const& phong = program != nullptr ? *program : modelPhongProgram();
    ProgramResource* shaders =
        store.getProgramTable().acquire(phong.vertexSource, text, phong.pixelSource, text, commands);
    if (shaders == nullptr)
        return nullptr;
    D3D11_INPUT_ELEMENT_DESC elements[kMaxModelInputElements];
    uint32_t const elementCount = modelInputElements(MaterialKey::vertexFormat(key), elements);
    D3D11_RASTERIZER_DESC rasterizer = defaultRasterizerDescription();
    // Both sides of each triangle are drawn, so the winding order of a mesh does not matter.
    rasterizer.CullMode = D3D11_CULL_NONE;
    BlendStateTable::Entry* blend = store.getBlendState(
        MaterialKey::opaque(key) ? opaqueBlendDescription() : alphaBlendDescription(), commands);
    RasterizerStateTable::Entry* raster = store.getRasterizerState(rasterizer, commands);
    DepthStencilStateTable::Entry* depth = store.getDepthStencilState(defaultDepthStencilDescription(), commands);
    PipelineStateEntry* pipeline = nullptr;
    // A missing state leaves the pipeline null but does not return early, so that the releases
    // below still give back what was obtained.
    if (blend != nullptr && raster != nullptr && depth != nullptr)
    {
        PipelineStateDescription const d = {elements, elementCount, shaders, blend, depth, raster};
        pipeline = store.getPipelineStateObject(d, commands);
    }
    // The pipeline holds references of its own on the states and the
    // program.
    store.releaseBlendState(blend, commands);
    store.releaseRasterizerState(raster, commands);
    store.releaseDepthStencilState(depth, commands);
    store.getProgramTable().release(shaders, commands);
    return pipeline;
}

bool ModelPipelineTable::init(DataStore& store, CommandBuffer& commands)
{
    BufferDescriptor const d = {kConstantBuffer, kBufferUsageDynamic, kParameterBytes};
    BufferRecord* parameters = nullptr;
    if (!store.getBufferManager().createConstantBuffer(d, nullptr, parameters, &commands) || parameters == nullptr)
        return false;
    m_parameters = static_cast<Buffer*>(parameters);
    // If this fails, the buffer stays in m_parameters; shutdown tests the table and the buffer
    // separately and can destroy the one without the other.
    return m_table.init(store.getAllocator(), compareKeys, hashKey);
}

void ModelPipelineTable::shutdown(DataStore& store, CommandBuffer& commands)
{
    Allocator& allocator = store.getAllocator();
    for (LinkedHashEntry* e = m_table.first(); e != nullptr;)
    {
        // The successor has to be read first, because the entry is unlinked and its memory freed
        // before the loop moves on.
        LinkedHashEntry* const next = m_table.next(e);
        // The cast relies on header being the first member of Entry, since the table deals in
        // header addresses only.
        Entry* entry = reinterpret_cast<Entry*>(e);
        m_table.remove(e);
        store.releasePipelineStateObject(entry->pipeline, commands);
        entry->~Entry();
        allocator.free(entry);
        e = next;
    }
    if (m_table.isValid())
        m_table.destroy(allocator);
    if (m_parameters != nullptr)
        store.getBufferManager().destroyConstantBuffer(m_parameters, &commands);
    m_parameters = nullptr;
}

// The reference stays with the table, so callers must not release the result. A failed creation is
// not stored, and the next request for the key tries again.
PipelineStateEntry* ModelPipelineTable::pipeline(uint64_t key, DataStore& store, CommandBuffer& commands)
{
    if (!m_table.isValid())
        return nullptr;
    if (LinkedHashEntry* found = m_table.find(&key))
        return reinterpret_cast<Entry*>(found)->pipeline;
    PipelineStateEntry* pipeline = createModelPipeline(key, store, commands);
    if (pipeline == nullptr)
        return nullptr;
    Allocator& allocator = store.getAllocator();
    void* raw = allocator.allocate(sizeof(Entry), kTag, __LINE__);
    Entry* entry = raw != nullptr ? new (raw) Entry() : nullptr;
    if (entry != nullptr)
    {
        entry->key = key;
        entry->pipeline = pipeline;
        // The table gets the address of the entry's own copy of the key, because the parameter
        // ends with this call.
        LinkedHashTable::setKey(&entry->header, &entry->key);
        // Anything but this entry's own header means that the entry was not taken. It is then
        // freed, and the new pipeline's reference is given up below instead of leaking.
        if (m_table.insert(allocator, &entry->header) == &entry->header)
            return pipeline;
        entry->~Entry();
        allocator.free(entry);
    }
    store.releasePipelineStateObject(pipeline, commands);
    return nullptr;
}

ModelDrawCommand* ModelPipelineTable::create(uint64_t key, DataStore& store, CommandBuffer& commands)
{
    PipelineStateEntry* pipeline = this->pipeline(key, store, commands);
    if (pipeline == nullptr)
        return nullptr;
    ModelDrawCommand::Fields fields;
    // Buffers, textures and lights that the caller leaves unset are thus null, which execute tests
    // for before using them.
    memset(&fields, 0, sizeof fields);
    fields.pipeline = pipeline;
    fields.parameters = m_parameters;
    return makeCommand<ModelDrawCommand>(commands, kTag, fields);
}

void ModelDrawCommand::execute(CommandStatus& status, void*, void* context3, void*, void*)
{
    // Set before the context test, so a command without a render context counts as done rather
    // than failed.
    status = kCommandDone;
    RenderContext* context = commandRenderContext(context3);
    if (context == nullptr)
        return;
    Fields const& f = m_fields;
    D3D11_VIEWPORT viewport;
    viewport.TopLeftX = static_cast<float>(f.viewport[0]);
    viewport.TopLeftY = static_cast<float>(f.viewport[1]);
    viewport.Width = static_cast<float>(f.viewport[2]);
    viewport.Height = static_cast<float>(f.viewport[3]);
    viewport.MinDepth = 0.0f;
    viewport.MaxDepth = 1.0f;
    // A variant that did not compile (its program command traced why) has
    // no shader or no input layout: drawing it would rasterise the mesh
    // without the Phong stages, writing depth that hides later meshes.
    PipelineStateRecord const pipeline = resolvePipeline(f.pipeline);
    if (pipeline.vertexShader == nullptr || pipeline.pixelShader == nullptr || pipeline.inputLayout == nullptr)
    {
        // skipReported limits the trace to one per pipeline, although each skipped draw still ends
        // as kCommandFailed. A command without a pipeline has nowhere to keep that mark and traces
        // each time.
        if (f.pipeline == nullptr || f.pipeline->skipReported == 0)
            traceText(KLY_ZORV_ResourceError, TraceLevelError,
                      "[ModelDrawCommand::execute]: The mesh's program did not compile; mesh skipped.\n");
        if (f.pipeline != nullptr)
            f.pipeline->skipReported = 1;
        status = kCommandFailed;
        return;
    }
    ID3D11Buffer* const parameters = f.parameters != nullptr ? BufferManager::d3dBuffer(f.parameters) : nullptr;
    ID3D11Buffer* const lights = f.lights != nullptr ? BufferManager::d3dBuffer(f.lights) : nullptr;
    // A failed update draws with the block of the previous mesh; the draw
    // goes on as the other back-end's does.
    if (parameters != nullptr)
        (void)context->updateBuffer(f.block, sizeof f.block, parameters);
    ID3D11ShaderResourceView* views[kTextureSlots];
    ID3D11SamplerState* samplers[kTextureSlots];
    for (uint32_t i = 0; i < kTextureSlots; ++i)
    {
        // An unset slot is bound as null, so the mesh cannot sample a texture left there by an
        // earlier draw.
        views[i] = f.textures[i] != nullptr ? TextureManager::view(f.textures[i]) : nullptr;
        samplers[i] = DataStore::samplerStateOf(f.samplers[i]);
    }
    setPipeline(*context, pipeline, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, viewport);
    ID3D11Buffer* const vertices = f.vertices != nullptr ? BufferManager::d3dBuffer(f.vertices) : nullptr;
    uint32_t const offset = 0;
    context->setVertexBuffers(&vertices, &f.stride, &offset, 1);
    context->setIndexBuffer(f.indices != nullptr ? BufferManager::d3dBuffer(f.indices) : nullptr,
                            f.indexType == kIndexType32 ? DXGI_FORMAT_R32_UINT : DXGI_FORMAT_R16_UINT, 0);
    // The targets change before the textures are bound: Direct3D 11 replaces a view by null while
    // its resource is still bound for output, which would hit a texture that the previous draw
    // rendered into.
    setRenderTargets(*context, f.target);
    // Both stages see the same layout, parameters in slot 0 and lights in slot 1. A mesh without
    // lights binds null there.
    ID3D11Buffer* const constants[2] = {parameters, lights};
    context->setConstantBuffers(kVertexShaderStage, constants, 0, 2);
    context->setConstantBuffers(kPixelShaderStage, constants, 0, 2);
    context->setShaderResources(kPixelShaderStage, views, 0, kTextureSlots);
    context->setSamplers(kPixelShaderStage, samplers, 0, kTextureSlots);
    context->drawIndexed(f.indexCount, f.firstIndex, 0);
}

} // namespace d3d11
} // namespace zorv
