/*
 * Draws models in two steps: drawScene queues the meshes of a model into that model's own frame
 * buffer, and compositeWidget queues a textured quad that brings the frame buffer into the pass.
 * The walk over the widgets is left to the base class, which update, render and release call and
 * which comes back through the hooks defined here. update and release lend the store and the
 * command buffer to the cache hooks through two members, while render hands them on in a Frame.
 * init has to succeed first, since the draws use its pipelines, buffers and samplers.
 */
#include "widgets/D3d11ModelRenderer.h"

#include <float.h>
#include <math.h>
#include <new>
#include <string.h>

#include "D3d11Trace.h"
#include "commands/CommandQueueing.h"
#include "commands/DrawSteps.h"
#include "commands/TextureCommands.h"
#include "commands/WidgetPipelines.h"
#include "datastore/D3d11DataStore.h"
#include "datastore/ShaderResourceTable.h"
#include "widgets/D3d11ModelPipelines.h"
#include "zorv/ZorvTrace.h"

using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelWarning;

namespace zorv {
namespace d3d11 {

namespace {

char const kTag[] = "D3d11ModelRenderer.cpp";
constexpr uint32_t kSlot = sizeof(void*);
// A transposed 4x4 matrix (64 bytes) followed by the widget colour (16 bytes), as compositeWidget
// fills them.
constexpr uint32_t kCompositeParamsBytes = 80;
constexpr float kPi = 3.1415927f;

// (position | texture coordinate) of the composite quad's four corners.
float const kCompositeQuad[16] = {0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1};

// The last value is a byte offset into the pointer array that CompositeCommand::execute builds, so
// the order there (view buffer, parameters, texture, sampler) must match. cbModelParams is listed
// twice because both stages read it.
ShaderResourceDescriptor const kCompositeResources[] = {
    {"cbViewCache", kResourceConstantBuffer, 1, 0 * kSlot},
    {"cbModelParams", kResourceConstantBuffer, 1, 1 * kSlot},
    {"cbModelParams", kResourceConstantBuffer, 2, 1 * kSlot},
    {"tex", kResourceTexture, 2, 2 * kSlot},
    {"texSampler", kResourceSampler, 2, 3 * kSlot},
};

// Shader slot (diffuse, emissive, specular, normal map, opacity mask,
// reflection cube, light map) -> the traversal's texture slot.
uint32_t const kTraversalSlotOf[ModelDrawCommand::kTextureSlots] = {
    SubMeshEntry::Diffuse,     SubMeshEntry::Emissive,   SubMeshEntry::Specular, SubMeshEntry::NormalMap,
    SubMeshEntry::OpacityMask, SubMeshEntry::Reflection, SubMeshEntry::LightMap};

ID3D11Buffer* d3dOf(Buffer const* b)
{
    return b != nullptr ? BufferManager::d3dBuffer(b) : nullptr;
}

// Bit 0 of the index mirrors U and bit 1 mirrors V; a clear bit clamps. Index 2 clamps U and
// mirrors V. init makes all four, and drawScene picks one with samplerIndex, which has to number
// them the same way.
D3D11_SAMPLER_DESC meshSampler(uint32_t index)
{
    D3D11_SAMPLER_DESC d = imageSamplerDescription();
    d.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
    d.AddressU = (index & 1u) != 0 ? D3D11_TEXTURE_ADDRESS_MIRROR : D3D11_TEXTURE_ADDRESS_CLAMP;
    d.AddressV = (index & 2u) != 0 ? D3D11_TEXTURE_ADDRESS_MIRROR : D3D11_TEXTURE_ADDRESS_CLAMP;
    return d;
}

// The two variants differ in the scissor test alone; init stores them as 0 (off) and 1 (on), the
// index compositeWidget asks for.
PipelineStates compositeStates(bool scissor)
{
    PipelineStates s;
    s.blend = alphaBlendDescription();
    s.rasterizer = defaultRasterizerDescription();
    s.rasterizer.ScissorEnable = scissor ? TRUE : FALSE;
    s.depthStencil = defaultDepthStencilDescription();
    return s;
}

} // namespace

// The composites share one parameter buffer, so each command carries its own block and uploads it
// right before its draw. A failed upload is traced and the draw still goes on; the status stays
// done in that case and also when there is no context.
void CompositeCommand::execute(CommandStatus& status, void*, void* context3, void*, void*)
{
    status = kCommandDone;
    RenderContext* context = commandRenderContext(context3);
    if (context == nullptr)
        return;
    Fields const& f = m_fields;
    ID3D11Buffer* const params = d3dOf(f.params);
    if (params == nullptr || FAILED(context->updateBuffer(f.block, sizeof f.block, params)))
        traceText(KLY_ZORV_ResourceError, TraceLevelWarning,
                  "[CompositeCommand::execute]: Failed update model params constant buffer\n");
    setRenderTargets(*context, f.pass.target);
    setPipeline(*context, resolvePipeline(f.pipeline), D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP, f.pass.viewport);
    setScissor(*context, f.scissor);
    void* const resources[4] = {d3dOf(f.pass.viewBuffer), params,
                                f.model != nullptr ? f.model->shaderResourceView : nullptr,
                                DataStore::samplerStateOf(f.sampler)};
    if (f.table != nullptr)
        bindResources(*context, *f.table, resources);
    ID3D11Buffer* const quad = d3dOf(f.quad);
    // Two floats of position and two of texture coordinate per corner; the four corners form one
    // triangle strip.
    uint32_t const stride = 16;
    uint32_t const offset = 0;
    context->setVertexBuffers(&quad, &stride, &offset, 1);
    context->draw(4, 0);
    // The frame buffer is drawn into again next frame: unbind it here.
    ID3D11ShaderResourceView* const none = nullptr;
    context->setShaderResources(kPixelShaderStage, &none, 0, 1);
}

ModelResourceContext ModelRenderer::resourceContext(DataStore& store)
{
    ModelResourceContext c;
    c.allocator = &store.getAllocator();
    c.textures = &store.getTextureManager();
    c.framebuffers = &store.getFramebufferManager();
    c.buffers = &store.getBufferManager();
    c.supports32BitIndices = (store.capabilities().flags & kCapability32BitIndices) != 0;
    c.rgbaTexturesOnly = true;
    c.texturePitches = true;
    return c;
}

// The first failure returns at once and leaves what was already made in the members, where
// shutdown finds it: it gives back the samplers and buffers that are set and passes over null
// ones.
bool ModelRenderer::init(DataStore& store, CommandBuffer& commands, Allocator&)
{
    if (!m_pipelines.init(store, commands))
        return false;
    PipelineStates const states[2] = {compositeStates(false), compositeStates(true)};
    if (!m_composite.init(store, commands, kModelCompositeProgram, texturedInputLayout(), states, 2,
                          kCompositeResources, sizeof(kCompositeResources) / sizeof(kCompositeResources[0])))
        return false;
    BufferManager& buffers = store.getBufferManager();
    BufferRecord* quad = nullptr;
    if (!buffers.createVertexBuffer({kVertexBuffer, kBufferUsageImmutable, sizeof kCompositeQuad}, kCompositeQuad,
                                    quad, &commands) ||
        quad == nullptr)
        return false;
    m_quad = static_cast<Buffer*>(quad);
    BufferRecord* params = nullptr;
    if (!buffers.createConstantBuffer({kConstantBuffer, kBufferUsageDynamic, kCompositeParamsBytes}, nullptr, params,
                                      &commands) ||
        params == nullptr)
        return false;
    m_compositeParams = static_cast<Buffer*>(params);
    m_compositeSampler = store.getSamplerState(imageSamplerDescription(), commands);
    if (m_compositeSampler == nullptr)
        return false;
    for (uint32_t i = 0; i < 4; ++i)
    {
        m_samplers[i] = store.getSamplerState(meshSampler(i), commands);
        if (m_samplers[i] == nullptr)
            return false;
    }
    return true;
}

// Gives things back in the reverse order of init. Each sampler and buffer pointer is cleared after
// its release, so a second call does not release it twice.
bool ModelRenderer::shutdown(DataStore& store, CommandBuffer& commands, Allocator&)
{
    for (SamplerStateTable::Entry*& s : m_samplers)
    {
        if (s != nullptr)
            store.releaseSamplerState(s, commands);
        s = nullptr;
    }
    if (m_compositeSampler != nullptr)
        store.releaseSamplerState(m_compositeSampler, commands);
    m_compositeSampler = nullptr;
    BufferManager& buffers = store.getBufferManager();
    if (m_compositeParams != nullptr)
        buffers.destroyConstantBuffer(m_compositeParams, &commands);
    m_compositeParams = nullptr;
    if (m_quad != nullptr)
        buffers.destroyVertexBuffer(m_quad, &commands);
    m_quad = nullptr;
    m_composite.shutdown(store, commands);
    m_pipelines.shutdown(store, commands);
    return true;
}

// The cache hooks get nothing but an allocator, so the store and the command buffer are lent to
// them through members for the length of the base call. Clearing them afterwards keeps a later
// hook call from using pointers that may no longer be valid.
bool ModelRenderer::update(WidgetCache* const* widgets, uint32_t count, ResourceLoaderImpl* loader, ViewCache&,
                           DataStore& store, CommandBuffer& commands, Allocator& frame)
{
    m_store = &store;
    m_commands = &commands;
    bool const ok = zorv::ModelRenderer::update(widgets, count, loader, resourceContext(store), commands, frame);
    m_store = nullptr;
    m_commands = nullptr;
    return ok;
}

// The Frame lives on this stack and reaches drawScene and compositeWidget as their backend
// pointer, so neither may keep it beyond the call.
bool ModelRenderer::render(WidgetCache* const* widgets, uint32_t count, ViewCache& pass, DataStore& store,
                           CommandBuffer& commands, Allocator& frame)
{
    Frame f = {&pass, &store, &commands, &frame};
    zorv::ModelRenderer::render(widgets, count, &f, frame);
    return true;
}

// Sets the members as update does, because freeModelCache skips the light buffer when there is no
// store.
bool ModelRenderer::release(WidgetCache* const* widgets, uint32_t count, DataStore& store, CommandBuffer& commands)
{
    m_store = &store;
    m_commands = &commands;
    zorv::ModelRenderer::release(widgets, count, resourceContext(store), commands);
    m_store = nullptr;
    m_commands = nullptr;
    return true;
}

ModelCache* ModelRenderer::allocateModelCache(Allocator& allocator)
{
    if (m_store == nullptr || m_commands == nullptr)
        return nullptr;
    void* raw = allocator.allocate(sizeof(D3d11ModelCache), kTag, __LINE__);
    if (raw == nullptr)
        return nullptr;
    D3d11ModelCache* cache = new (raw) D3d11ModelCache();
    // Clearing the whole object overwrites what the constructor set, so D3d11ModelCache must have
    // no virtual functions and no members that need a non-zero start.
    memset(static_cast<void*>(cache), 0, sizeof *cache);
    BufferRecord* lights = nullptr;
    if (!m_store->getBufferManager().createConstantBuffer({kConstantBuffer, kBufferUsageDynamic, kLightBufferBytes},
                                                          nullptr, lights, m_commands) ||
        lights == nullptr)
    {
        cache->~D3d11ModelCache();
        allocator.free(cache);
        return nullptr;
    }
    cache->lightBuffer = static_cast<Buffer*>(lights);
    return cache;
}

// Undoes allocateModelCache: the light buffer goes first, then the destructor runs by hand because
// the object was built with placement new in allocator memory.
void ModelRenderer::freeModelCache(ModelCache* cache, Allocator& allocator)
{
    if (cache == nullptr)
        return;
    D3d11ModelCache* c = static_cast<D3d11ModelCache*>(cache);
    if (c->lightBuffer != nullptr && m_store != nullptr)
        m_store->getBufferManager().destroyConstantBuffer(c->lightBuffer, m_commands);
    c->lightBuffer = nullptr;
    c->~D3d11ModelCache();
    allocator.free(c);
}

bool ModelRenderer::compositeWidget(WidgetCache const& w, ModelCache& cache, void* backend)
{
    Frame& f = *static_cast<Frame*>(backend);
    ViewCache& pass = *f.pass;
    bool const scissor = (w.flags & kFlagViewPortClip) != 0;
    CompositeCommand::Fields fields;
    memset(&fields, 0, sizeof fields);
    fields.pipeline = m_composite.pipeline(scissor ? 1 : 0);
    fields.table = m_composite.table();
    fields.quad = m_quad;
    fields.params = m_compositeParams;
    fields.pass = DrawPass::of(pass);
    fields.model = static_cast<Framebuffer*>(cache.framebuffer);
    fields.sampler = m_compositeSampler;
    clipScissor(w, fields.scissor);
    Matrix4 const transform =
        compositeMatrix(w.worldTransform, static_cast<float>(w.x), static_cast<float>(w.y),
                        static_cast<float>(w.drawOrder), static_cast<float>(w.width), static_cast<float>(w.height));
    // Floats 0 to 15 are the matrix and 16 to 19 the colour, the layout of cbModelParams.
    writeTransposed(transform.m, fields.block);
    memcpy(fields.block + 16, &w.color, 16);
    CompositeCommand* command = makeCommand<CompositeCommand>(*f.commands, kTag, fields);
    if (command == nullptr ||
        !appendWidgetDraw(*f.commands, widgetDrawKey(pass, false, m_composite.pipelineKey(scissor ? 1 : 0), w.drawOrder),
                          command))
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[ModelRenderer::compositeWidget]: Could not allocate memory for command.\n");
        return false;
    }
    return true;
}

void ModelRenderer::drawScene(WidgetCache const&, ModelCache& cache, int32_t const viewport[4],
                              TraversalCache const& traversal, void* backend)
{
    Frame& f = *static_cast<Frame*>(backend);
    CommandBuffer& commands = *f.commands;
    Framebuffer* target = static_cast<Framebuffer*>(cache.framebuffer);
    D3d11ModelCache& record = static_cast<D3d11ModelCache&>(cache);
    // The height divides in the aspect ratio below, so an empty viewport has to stop here.
    if (target == nullptr || record.lightBuffer == nullptr || viewport[2] <= 0 || viewport[3] <= 0)
        return;
    float const transparent[4] = {0, 0, 0, 0};
    // Depth 1 is the far plane of makePerspective, so any mesh inside the view range can pass.
    // Without a queued clear the model is not drawn at all, rather than over the previous
    // contents.
    if (!queueNewCommand<ClearViewCommand>(commands, CommandGroup::kFirst, kTag, target, 3u, transparent, 1.0f,
                                    static_cast<uint8_t>(0)))
        return;

    // The lights of every mesh of the model: the first seven of each kind,
    // uploaded once; the block lives until the frame's last group.
    float* block = static_cast<float*>(f.frame->allocate(kLightBufferBytes, kTag, __LINE__));
    if (block == nullptr)
        return;
    memset(block, 0, kLightBufferBytes);
    LightCounts const counts = fillLightBlock(traversal, block);
    // Queued before the upload so that the block already has an owner when a command refers to it;
    // if that fails, the block is freed here and the model is skipped.
    if (!queueNewCommand<FreeMemoryCommand>(commands, CommandGroup::kLast, kTag, static_cast<void*>(block)))
    {
        f.frame->free(block);
        return;
    }
    f.store->getBufferManager().updateBuffer(record.lightBuffer, block, kLightBufferBytes, &commands);

    uint8_t const layer = target->slot;
    float const aspect = static_cast<float>(viewport[2]) / static_cast<float>(viewport[3]);
    // Every camera draws all meshes into the same target and viewport, with no clear between two
    // cameras.
    for (uint32_t c = 0; c < traversal.cameras.count; ++c)
    {
        CameraEntry const& camera = traversal.cameras.entries[c];
        Matrix4 const view = lookAt(camera.position, camera.direction, camera.up);
        Matrix4 const projection =
            makePerspective(camera.fieldOfView * kPi / 180.0f, aspect, camera.nearPlane, camera.farPlane);
        // The right-hand matrix applies first: object to world, then view, then projection.
        Matrix4 const viewProjection = projection * view;
        for (uint32_t s = 0; s < traversal.subMeshes.count; ++s)
        {
            SubMeshEntry const& e = traversal.subMeshes.entries[s];
            // The key takes the clamped counts that fillLightBlock wrote, not those of the
            // traversal. With nine point lights both the shader and the buffer hold seven, so the
            // shader never indexes past the data.
            uint64_t const key = shaderKey(e, counts.directional, counts.point, counts.spot);
            // The command comes with its pipeline and parameter buffer set; a mesh without one is
            // left out and the others are still drawn.
            ModelDrawCommand* command = m_pipelines.create(key, *f.store, commands);
            if (command == nullptr)
                continue;
            ModelDrawCommand::Fields& d = command->fields();
            d.target = target;
            memcpy(d.viewport, viewport, sizeof d.viewport);
            d.vertices = static_cast<Buffer*>(static_cast<BufferRecord*>(e.vertexBuffer));
            d.stride = vertexStride(e.layout);
            d.indices = static_cast<Buffer*>(static_cast<BufferRecord*>(e.indexBuffer));
            d.firstIndex = e.firstIndex;
            d.indexCount = e.indexCount;
            d.indexType = e.indexSize == 4 ? ModelDrawCommand::kIndexType32 : 0;
            d.lights = record.lightBuffer;
            for (uint32_t t = 0; t < ModelDrawCommand::kTextureSlots; ++t)
            {
                TextureSlot const& slot = e.textures[kTraversalSlotOf[t]];
                d.textures[t] = static_cast<TextureRecord*>(slot.handle);
                uint32_t const sampler = samplerIndex(slot.wrapS, slot.wrapT);
                // A slot without a texture, or whose wrap modes have no matching sampler, gets
                // none.
                d.samplers[t] = slot.handle != nullptr && sampler != kNoSampler ? m_samplers[sampler] : nullptr;
            }
            // Float offsets follow cbShaderParameters: camPos 0, modelViewProj 4, object2World 20,
            // normal2World 36, emissive 52, diffuse 56, specular 60, which ends at 64 floats or
            // 256 bytes. A change here needs the same change in the shader text.
            float* p = d.block;
            p[0] = camera.position[0];
            p[1] = camera.position[1];
            p[2] = camera.position[2];
            p[3] = 1.0f;
            Matrix4 const mvp = viewProjection * e.objectToWorld;
            writeTransposed(mvp.m, p + 4);
            writeTransposed(e.objectToWorld.m, p + 20);
            writeTransposed(e.normalMatrix.m, p + 36);
            p[52] = e.emissive[0];
            p[53] = e.emissive[1];
            p[54] = e.emissive[2];
            p[55] = e.opacity;
            memcpy(p + 56, e.diffuse, 16);
            memcpy(p + 60, e.specular, 16);
            // Either an opacity below 1 or a mask makes the mesh translucent: 0.99 without a mask
            // does, and so does 1.0 with one.
            bool const opaque = e.opacity >= 1.0f && e.textures[SubMeshEntry::OpacityMask].handle == nullptr;
            uint16_t const depth = depthKey(e, view, camera.nearPlane, camera.farPlane);
            CommandKey const k =
                CommandKey::compose(layer, 0, opaque ? CommandKey::kOpaque : CommandKey::kTranslucent,
                                    DataStore::pipelineKeyOf(d.pipeline), depth);
            appendWidgetDraw(commands, k, command);
        }
    }
}

} // namespace d3d11
} // namespace zorv
