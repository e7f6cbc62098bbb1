/*
 * Turns widget geometry into deferred Direct3D 11 draws for rectangles, borders, labels, images,
 * nine-patches and the statistics overlay, plus a clear of a frame buffer. A factory's init takes
 * pipelines, a resource table and shared buffers or samplers from the DataStore, its create copies
 * the settings of one draw into a command, and execute later resolves the Direct3D objects, binds
 * them and draws. Commands keep pointers to buffers, textures and pipeline entries, so these must
 * outlive the execution. init has to come before create, and shutdown also gives back what a
 * partly failed init had obtained.
 */
#include "commands/WidgetDrawCommands.h"

#include <string.h>

#include "D3d11Trace.h"
#include "commands/CommandQueueing.h"
#include "commands/DrawSteps.h"
#include "commands/ProgramCommands.h"
#include "datastore/D3d11DataStore.h"
#include "datastore/ShaderResourceTable.h"
#include "datastore/ViewCache.h"

using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelWarning;

namespace zorv {
namespace d3d11 {

namespace {

char const kTag[] = "commands/WidgetDrawCommands";
// Table offsets are in bytes from the start of a pointer array: with 8-byte pointers, 4 * kSlot is
// 32, the position of the fifth pointer.
constexpr uint32_t kSlot = sizeof(void*);

// The result can be null when the command buffer has no memory left. Apart from the label factory,
// which traces it first, the factories hand the null straight to their caller.
template <typename C, typename Fields>
C* allocateCommand(CommandBuffer& commands, Fields const& fields)
{
    return makeCommand<C>(commands, kTag, fields);
}

// Passes null through, so that an absent buffer becomes a null entry in a binding array instead of
// a lookup on a null record.
ID3D11Buffer* d3d(Buffer const* b)
{
    return b != nullptr ? BufferManager::d3dBuffer(b) : nullptr;
}

// Looked up at execution and not at creation, because a texture has no view until its creation
// command has run.
ID3D11ShaderResourceView* viewOf(TextureRecord const* t)
{
    return t != nullptr ? TextureManager::view(t) : nullptr;
}

// Writes a dynamic constant buffer whole; false when it cannot be written.
bool updateConstants(RenderContext& context, Buffer* buffer, void const* data, uint32_t size)
{
    // A null buffer ends the test here, before the context is asked to write anything.
    ID3D11Buffer* b = d3d(buffer);
    return b != nullptr && context.updateBuffer(data, size, b) == S_OK;
}

// Type 0 makes a vertex buffer, 1 an index buffer and any other value a constant buffer;
// destroyBuffer repeats this mapping and must change with it. The callers pass usage 1 with
// initial data and usage 2 with null data for buffers that execute fills. Returns null on failure.
BufferRecord* makeBuffer(DataStore& store, CommandBuffer& commands, uint32_t type, uint32_t usage, uint32_t size,
                         void const* data)
{
    BufferDescriptor const d = {type, usage, size};
    BufferRecord* out = nullptr;
    BufferManager& buffers = store.getBufferManager();
    bool const ok = type == 0   ? buffers.createVertexBuffer(d, data, out, &commands)
                    : type == 1 ? buffers.createIndexBuffer(d, data, out, &commands)
                                : buffers.createConstantBuffer(d, data, out, &commands);
    return ok ? out : nullptr;
}

// Takes the pointer by reference and clears it, so a second shutdown, or one after an init that
// never made the buffer, does nothing here.
void destroyBuffer(DataStore& store, CommandBuffer& commands, Buffer*& buffer)
{
    if (buffer == nullptr)
        return;
    BufferManager& buffers = store.getBufferManager();
    if (buffer->type == 0)
        buffers.destroyVertexBuffer(buffer, &commands);
    else if (buffer->type == 1)
        buffers.destroyIndexBuffer(buffer, &commands);
    else
        buffers.destroyConstantBuffer(buffer, &commands);
    buffer = nullptr;
}

// The array parameter is really a pointer, so a caller may pass null for no rectangle; the field
// then becomes four zeros rather than staying uninitialised. Since the values are copied, the
// caller's array need not live until execution.
void copyScissor(int32_t out[4], int32_t const in[4])
{
    if (in != nullptr)
        memcpy(out, in, 4 * sizeof(int32_t));
    else
        memset(out, 0, 4 * sizeof(int32_t));
}

// The descriptors of the programs' tables; offsets are pointer slots of the
// resource arrays the commands build.
ShaderResourceDescriptor const kViewOnlyResources[] = {{"cbViewCache", kResourceConstantBuffer, 1, 0}};
// The offsets follow the order of the resources array in LabelDrawCommand::execute. Change both
// together, or a buffer, view or sampler pointer ends up under the wrong name.
ShaderResourceDescriptor const kLabelResources[] = {
    {"cbViewCache", kResourceConstantBuffer, 1, 0 * kSlot}, {"cbLabelParams", kResourceConstantBuffer, 1, 1 * kSlot},
    {"cbGlyphColor", kResourceConstantBuffer, 2, 2 * kSlot}, {"glyphTexture", kResourceTexture, 2, 3 * kSlot},
    {"glyphSampler", kResourceSampler, 2, 4 * kSlot},
};
// Same order as the resources array in ImageDrawCommandBase::setUpCommand, which serves both plain
// images and nine-patches.
ShaderResourceDescriptor const kImageResources[] = {
    {"cbViewCache", kResourceConstantBuffer, 1, 0 * kSlot},
    {"cbImageParams", kResourceConstantBuffer, 1, 1 * kSlot},
    {"tex", kResourceTexture, 2, 2 * kSlot},
    {"texSampler", kResourceSampler, 2, 3 * kSlot},
};
// Same order as the text array in OverlayDrawCommand::execute.
ShaderResourceDescriptor const kOverlayTextResources[] = {
    {"cbViewCache", kResourceConstantBuffer, 1, 0 * kSlot},
    {"cbGlyphColor", kResourceConstantBuffer, 2, 1 * kSlot},
    {"glyphTexture", kResourceTexture, 2, 2 * kSlot},
    {"glyphSampler", kResourceSampler, 2, 3 * kSlot},
};
// Same order as the back array in OverlayDrawCommand::execute.
ShaderResourceDescriptor const kOverlayBackResources[] = {
    {"cbViewCache", kResourceConstantBuffer, 1, 0 * kSlot},
    {"cbBackColor", kResourceConstantBuffer, 2, 1 * kSlot},
};

// Takes the array by reference so that its length is deduced at compile time; a plain pointer
// would not compile here.
template <uint32_t N>
constexpr uint32_t countOf(ShaderResourceDescriptor const (&)[N])
{
    return N;
}

// The variants' states in creation order.
struct VariantStateList
{
    PipelineStates states[kVariantCount];
    VariantStateList()
    {
        for (uint32_t i = 0; i < kVariantCount; ++i)
            states[i] = widgetVariantStates(kVariantCreationOrder[i]);
    }
};

// The list is built on the first call and lives until the program ends, so the returned pointer
// can be kept. It holds kVariantCount entries, indexed by creation slot and not by variant number.
PipelineStates const* variantStates()
{
    static VariantStateList const list;
    return list.states;
}

} // namespace

// Runs inside execute, so a command stores just the pipeline entry and picks up the Direct3D
// objects as they are at that moment. A null entry gives a record of null pointers.
PipelineStateRecord resolvePipeline(PipelineStateEntry const* pipeline)
{
    PipelineStateRecord r;
    memset(&r, 0, sizeof(r));
    if (pipeline == nullptr)
        return r;
    // The key names the program and the state entries, from which the shaders and state objects
    // are fetched; the input layout belongs to the pipeline entry itself.
    PipelineStateDescription const& parts = pipeline->key;
    r.inputLayout = pipeline->inputLayout;
    r.vertexShader = static_cast<ID3D11VertexShader*>(vertexShaderOf(parts.program).shader);
    r.pixelShader = static_cast<ID3D11PixelShader*>(pixelShaderOf(parts.program).shader);
    r.rasterizerState = DataStore::rasterizerStateOf(parts.rasterizer);
    r.depthStencilState = DataStore::depthStencilStateOf(parts.depthStencil);
    r.blendState = DataStore::blendStateOf(parts.blend);
    return r;
}

// Takes over just the target, the view constant buffer and the viewport, so the command does not
// refer to the ViewCache itself.
DrawPass DrawPass::of(ViewCache const& view)
{
    DrawPass p = {view.renderTarget, view.viewConstantBuffer, view.viewport()};
    return p;
}

// ---------------------------------------------------------------------------

bool WidgetPipelineSet::init(DataStore& store, CommandBuffer& commands, WidgetProgramId id, InputLayout layout,
                             PipelineStates const* states, uint32_t count, ShaderResourceDescriptor const* resources,
                             uint32_t resourceCount)
{
    WidgetProgram const& source = widgetProgram(id);
    // This reference is needed while the set is being built and is released at the end on success
    // and failure alike. resolvePipeline later reaches the shaders through the pipeline's key, so
    // the pipeline has to keep the program alive from then on.
    ProgramResource* program =
        store.getProgramTable().acquire(source.vertexSource, nullptr, source.pixelSource, nullptr, commands);
    if (program == nullptr)
        return false;
    // More states than m_pipelines has slots fail here, before the loop could write past the
    // array.
    bool ok = count <= kMaxPipelines;
    for (uint32_t i = 0; ok && i < count; ++i)
    {
        BlendStateTable::Entry* blend = store.getBlendState(states[i].blend, commands);
        RasterizerStateTable::Entry* rasterizer = store.getRasterizerState(states[i].rasterizer, commands);
        DepthStencilStateTable::Entry* depth = store.getDepthStencilState(states[i].depthStencil, commands);
        if (blend != nullptr && rasterizer != nullptr && depth != nullptr)
        {
            // Reached only with all three states at hand; otherwise the slot is left untouched and
            // the check at the end of the loop body fails.
            PipelineStateDescription const d = {layout.elements, layout.count, program, blend, depth, rasterizer};
            m_pipelines[i] = store.getPipelineStateObject(d, commands);
        }
        // The pipeline holds its own references on the states.
        store.releaseBlendState(blend, commands);
        store.releaseRasterizerState(rasterizer, commands);
        store.releaseDepthStencilState(depth, commands);
        // The test relies on slots being null before init, as shutdown leaves them. The first
        // missing pipeline ends the loop, and slots filled before it stay in the set until
        // shutdown releases them.
        ok = m_pipelines[i] != nullptr;
    }
    if (ok)
    {
        // The table is built from the code of both shader stages, which is reached through the
        // program and therefore must be read before the release below.
        ShaderResource* vertex = static_cast<ShaderResource*>(program->key.vertex);
        ShaderResource* pixel = static_cast<ShaderResource*>(program->key.fragment);
        m_table = createShaderResourceTable(store.getAllocator(), &vertex->code, &pixel->code, resources,
                                            resourceCount, commands);
        ok = m_table != nullptr;
    }
    store.getProgramTable().release(program, commands);
    return ok;
}

void WidgetPipelineSet::shutdown(DataStore& store, CommandBuffer& commands)
{
    // Covers the whole array and not just the slots init filled. Clearing each pointer lets a
    // later init start from the null slots its check needs.
    for (PipelineStateEntry*& p : m_pipelines)
    {
        store.releasePipelineStateObject(p, commands);
        p = nullptr;
    }
    if (m_table != nullptr)
        destroyShaderResourceTable(store.getAllocator(), m_table, commands);
    m_table = nullptr;
}

// The slot is the position in the states array given to init. For sets built from variantStates()
// this differs from the variant number, which variantSlot translates.
uint16_t WidgetPipelineSet::pipelineKey(uint32_t slot) const
{
    return DataStore::pipelineKeyOf(pipeline(slot));
}

// ---------------------------------------------------------------------------

void RectangleDrawCommand::execute(CommandStatus& status, void*, void* context3, void*, void*)
{
    // Set before the context check, so a missing render context skips the draw but still counts as
    // done.
    status = kCommandDone;
    RenderContext* context = commandRenderContext(context3);
    if (context == nullptr)
        return;
    Fields const& f = m_fields;
    ID3D11Buffer* view = d3d(f.pass.viewBuffer);
    setRenderTargets(*context, f.pass.target);
    setPipeline(*context, resolvePipeline(f.pipeline), D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP, f.pass.viewport);
    setScissor(*context, f.scissor);
    // One entry, matching kViewOnlyResources: the rectangle programs take nothing but the view
    // constants from the table.
    void* const resources[1] = {view};
    if (f.table != nullptr)
        bindResources(*context, *f.table, resources);
    // Input slot 0 carries the shape's vertices and slot 1 the per-instance data. The strides and
    // the vertex count come from methods because the border command derives from this one and uses
    // another shape and input layout.
    ID3D11Buffer* const buffers[2] = {d3d(f.shape), d3d(f.instances)};
    uint32_t const strides[2] = {shapeStride(), instanceStride()};
    uint32_t const offsets[2] = {0, 0};
    context->setVertexBuffers(buffers, strides, offsets, 2);
    // The buffer offsets stay 0; the start within the instance buffer is given by firstInstance
    // instead, so several commands can draw different ranges of one buffer.
    context->drawInstanced(shapeVertices(), f.instanceCount, 0, f.firstInstance);
}

bool RectangleDrawCommandFactory::initWith(DataStore& store, CommandBuffer& commands, WidgetProgramId program,
                                           InputLayout layout, float const* vertices, uint32_t bytes)
{
    // Shared by the rectangle and border factories, which differ in program, input layout and
    // shape but use the same variants and the same view-only table.
    if (!m_pipelines.init(store, commands, program, layout, variantStates(), kVariantCount, kViewOnlyResources,
                          countOf(kViewOnlyResources)))
        return false;
    // The size is in bytes, not vertices. If the buffer cannot be made, the pipelines above stay
    // in place until shutdown.
    m_shape = static_cast<Buffer*>(makeBuffer(store, commands, 0, 1, bytes, vertices));
    return m_shape != nullptr;
}

bool RectangleDrawCommandFactory::init(DataStore& store, CommandBuffer& commands)
{
    return initWith(store, commands, kRectangleProgram, rectangleInputLayout(), kUnitQuadVertices,
                    sizeof(kUnitQuadVertices));
}

void RectangleDrawCommandFactory::shutdown(DataStore& store, CommandBuffer& commands)
{
    m_pipelines.shutdown(store, commands);
    destroyBuffer(store, commands, m_shape);
}

namespace {

// Variants are stored in creation order (0, 2, 1, 3).
uint32_t variantSlot(uint32_t variant)
{
    // With the order 0, 2, 1, 3, variant 1 is found in slot 2 and variant 2 in slot 1; using the
    // variant directly as an index would swap these two.
    for (uint32_t i = 0; i < kVariantCount; ++i)
    {
        if (kVariantCreationOrder[i] == variant)
            return i;
    }
    // An unknown variant falls back to the first slot, which keeps the index within the array.
    return 0;
}

// Common to rectangles and borders. The scissor is copied, but the shape and instance buffers are
// kept as pointers and read when the command executes.
RectangleDrawCommand::Fields rectangleFields(WidgetPipelineSet const& pipelines, Buffer* shape, uint32_t variant,
                                             Buffer* instances, ViewCache const& pass, uint32_t first, uint32_t end,
                                             int32_t const scissor[4])
{
    RectangleDrawCommand::Fields f;
    f.shape = shape;
    f.instances = instances;
    // The range is half open: first 3 and end 8 give 5 instances, 3 to 7. The comparison guards
    // the unsigned subtraction, so first 5 and end 2 give 0 instead of wrapping to a huge count.
    f.instanceCount = end > first ? end - first : 0;
    f.firstInstance = first;
    f.pass = DrawPass::of(pass);
    f.table = pipelines.table();
    f.pipeline = pipelines.pipeline(variantSlot(variant));
    copyScissor(f.scissor, scissor);
    return f;
}

} // namespace

RectangleDrawCommand* RectangleDrawCommandFactory::create(CommandBuffer& commands, uint32_t variant,
                                                          Buffer* instances, ViewCache const& pass, uint32_t first,
                                                          uint32_t end, int32_t const scissor[4]) const
{
    return allocateCommand<RectangleDrawCommand>(
        commands, rectangleFields(m_pipelines, m_shape, variant, instances, pass, first, end, scissor));
}

bool RectangleBorderDrawCommandFactory::init(DataStore& store, CommandBuffer& commands)
{
    return initWith(store, commands, kBorderProgram, borderInputLayout(), kBorderStripVertices2D,
                    sizeof(kBorderStripVertices2D));
}

RectangleDrawCommand* RectangleBorderDrawCommandFactory::create(CommandBuffer& commands, uint32_t variant,
                                                                Buffer* instances, ViewCache const& pass,
                                                                uint32_t first, uint32_t end,
                                                                int32_t const scissor[4]) const
{
    // The fields are the same as a rectangle's; creating the derived command type is what selects
    // the border's strides and vertex count.
    return allocateCommand<RectangleBorderDrawCommand>(
        commands, rectangleFields(m_pipelines, m_shape, variant, instances, pass, first, end, scissor));
}

// ---------------------------------------------------------------------------

void LabelDrawCommand::execute(CommandStatus& status, void*, void* context3, void*, void*)
{
    status = kCommandDone;
    RenderContext* context = commandRenderContext(context3);
    if (context == nullptr)
        return;
    Fields const& f = m_fields;
    // Both constant buffers belong to the factory and are shared by its labels, so each command
    // must write its own values right before it draws. A failed write is only traced: the label is
    // still drawn, with whatever the buffer holds.
    if (!updateConstants(*context, f.labelParams, f.object2World, sizeof(f.object2World)))
        traceText(KLY_ZORV_ResourceError, TraceLevelWarning,
                  "[LabelDrawCommand::execute]: Failed update label params constant buffer\n");
    if (!updateConstants(*context, f.glyphColor, f.color, sizeof(f.color)))
        traceText(KLY_ZORV_ResourceError, TraceLevelWarning,
                  "[LabelDrawCommand::execute]: Failed update glyph color constant buffer\n");
    // The order must match the offsets in kLabelResources.
    void* const resources[5] = {d3d(f.pass.viewBuffer), d3d(f.labelParams), d3d(f.glyphColor), viewOf(f.texture),
                                DataStore::samplerStateOf(f.sampler)};
    setRenderTargets(*context, f.pass.target);
    setPipeline(*context, resolvePipeline(f.pipeline), D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, f.pass.viewport);
    setScissor(*context, f.scissor);
    if (f.table != nullptr)
        bindResources(*context, *f.table, resources);
    ID3D11Buffer* const vertices = d3d(f.vertices);
    uint32_t const stride = kTexturedVertexStride;
    uint32_t const offset = 0;
    context->setVertexBuffers(&vertices, &stride, &offset, 1);
    context->draw(f.vertexCount, f.firstVertex);
}

bool LabelRendererDrawCommandFactory::init(DataStore& store, CommandBuffer& commands)
{
    // Slot 0 is the pipeline without scissor and slot 1 the one with it; create picks by this
    // order.
    PipelineStates const states[2] = {labelStates(false), labelStates(true)};
    if (!m_pipelines.init(store, commands, kLabelProgram, texturedInputLayout(), states, 2, kLabelResources,
                          countOf(kLabelResources)))
        return false;
    m_sampler = store.getSamplerState(linearClampSamplerDescription(), commands);
    // 64 bytes hold the 4 by 4 float matrix and 16 bytes the four colour floats, the sizes execute
    // writes. No initial data is given because execute fills both before drawing.
    m_labelParams = static_cast<Buffer*>(makeBuffer(store, commands, 2, 2, 64, nullptr));
    m_glyphColor = static_cast<Buffer*>(makeBuffer(store, commands, 2, 2, 16, nullptr));
    // When one of the three is missing, the others are kept for shutdown to release.
    return m_sampler != nullptr && m_labelParams != nullptr && m_glyphColor != nullptr;
}

void LabelRendererDrawCommandFactory::shutdown(DataStore& store, CommandBuffer& commands)
{
    m_pipelines.shutdown(store, commands);
    // The sampler is null when init stopped at the pipelines, hence the check.
    if (m_sampler != nullptr)
        store.releaseSamplerState(m_sampler, commands);
    m_sampler = nullptr;
    destroyBuffer(store, commands, m_labelParams);
    destroyBuffer(store, commands, m_glyphColor);
}

LabelDrawCommand* LabelRendererDrawCommandFactory::create(CommandBuffer& commands, bool scissor, Buffer* vertices,
                                                          TextureRecord* texture, ViewCache const& pass,
                                                          int32_t const scissorRect[4], Matrix4 const& object2World,
                                                          Color4 const& color, uint32_t vertexCount,
                                                          uint32_t firstVertex) const
{
    LabelDrawCommand::Fields f;
    f.vertices = vertices;
    f.labelParams = m_labelParams;
    f.glyphColor = m_glyphColor;
    f.texture = texture;
    f.sampler = m_sampler;
    // Transposed once at creation, so that execute can upload the stored bytes unchanged.
    writeTransposed(object2World.m, f.object2World);
    f.color[0] = color.r;
    f.color[1] = color.g;
    f.color[2] = color.b;
    f.color[3] = color.a;
    f.vertexCount = vertexCount;
    f.firstVertex = firstVertex;
    f.pass = DrawPass::of(pass);
    // The flag alone selects the pipeline; the rectangle is copied below whatever the flag says.
    f.pipeline = m_pipelines.pipeline(scissor ? 1 : 0);
    f.table = m_pipelines.table();
    copyScissor(f.scissor, scissorRect);
    LabelDrawCommand* command = allocateCommand<LabelDrawCommand>(commands, f);
    if (command == nullptr)
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError, "[LabelRendererDrawCommandFactory::create]:                                                   Could not allocate memory for command.\n");
    // Null after a failed allocation, so the caller must check before using the command.
    return command;
}

// ---------------------------------------------------------------------------

void ImageDrawCommandBase::setUpCommand(RenderContext& context)
{
    // Everything an image and a nine-patch have in common; the calling execute still has to bind
    // its vertices and issue the draw. Unlike a label's constants, the params buffer is supplied
    // by whoever created the command, not by the factory.
    Fields const& f = m_fields;
    if (!updateConstants(context, f.params, &f.block, sizeof(f.block)))
        traceText(KLY_ZORV_ResourceError, TraceLevelWarning, "[ImageDrawCommandBase::setUpCommand] Failed update                                                      matrix constant buffer\n");
    // The order must match the offsets in kImageResources.
    void* const resources[4] = {d3d(f.pass.viewBuffer), d3d(f.params), viewOf(f.texture),
                                DataStore::samplerStateOf(f.sampler)};
    setRenderTargets(context, f.pass.target);
    setScissor(context, f.scissor);
    if (f.table != nullptr)
        bindResources(context, *f.table, resources);
    setPipeline(context, resolvePipeline(f.pipeline), D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP, f.pass.viewport);
}

void ImageDrawCommand::execute(CommandStatus& status, void*, void* context3, void*, void*)
{
    status = kCommandDone;
    RenderContext* context = commandRenderContext(context3);
    if (context == nullptr)
        return;
    setUpCommand(*context);
    ID3D11Buffer* const quad = d3d(m_fields.vertices);
    uint32_t const stride = kImageQuadStride;
    uint32_t const offset = 0;
    context->setVertexBuffers(&quad, &stride, &offset, 1);
    // Four vertices of a triangle strip make the two triangles of the quad; no index buffer is
    // involved.
    context->draw(4, 0);
}

void NinePatchDrawCommand::execute(CommandStatus& status, void*, void* context3, void*, void*)
{
    status = kCommandDone;
    RenderContext* context = commandRenderContext(context3);
    if (context == nullptr)
        return;
    setUpCommand(*context);
    ID3D11Buffer* const vertices = d3d(m_fields.vertices);
    uint32_t const stride = kTexturedVertexStride;
    uint32_t const offset = 0;
    context->setVertexBuffers(&vertices, &stride, &offset, 1);
    // Indices are read as 16-bit values, so the caller's index buffer must hold uint16_t entries,
    // which can address vertices 0 to 65535.
    context->setIndexBuffer(d3d(m_fields.indices), DXGI_FORMAT_R16_UINT, 0);
    context->drawIndexed(m_fields.indexCount, 0, 0);
}

bool ImageDrawCommandFactory::init(DataStore& store, CommandBuffer& commands)
{
    if (!m_pipelines.init(store, commands, kImageProgram, texturedInputLayout(), variantStates(), kVariantCount,
                          kImageResources, countOf(kImageResources)))
        return false;
    m_quad = static_cast<Buffer*>(makeBuffer(store, commands, 0, 1, sizeof(kImageQuadVertices), kImageQuadVertices));
    // The two samplers share one description, hence one state entry.
    m_imageSampler = store.getSamplerState(imageSamplerDescription(), commands);
    // Asked for separately although the description is the same, so each pointer has a reference
    // of its own to give back in shutdown.
    m_ninePatchSampler = store.getSamplerState(imageSamplerDescription(), commands);
    return m_quad != nullptr;
}

void ImageDrawCommandFactory::shutdown(DataStore& store, CommandBuffer& commands)
{
    m_pipelines.shutdown(store, commands);
    destroyBuffer(store, commands, m_quad);
    // One release for each successful getSamplerState call in init, even though both pointers can
    // name the same entry.
    if (m_imageSampler != nullptr)
        store.releaseSamplerState(m_imageSampler, commands);
    if (m_ninePatchSampler != nullptr)
        store.releaseSamplerState(m_ninePatchSampler, commands);
    m_imageSampler = m_ninePatchSampler = nullptr;
}

namespace {

// Fills what both image kinds share. The geometry stays null with a count of 0, and createImage or
// createNinePatch sets the parts its command reads. The parameter block is copied by value.
ImageDrawCommandBase::Fields imageFields(WidgetPipelineSet const& pipelines, uint32_t variant, Buffer* params,
                                         TextureRecord* texture, SamplerStateTable::Entry* sampler,
                                         ViewCache const& pass, ImageParameters const& block,
                                         int32_t const scissor[4])
{
    ImageDrawCommandBase::Fields f;
    f.texture = texture;
    f.sampler = sampler;
    f.params = params;
    f.block = block;
    f.pass = DrawPass::of(pass);
    f.pipeline = pipelines.pipeline(variantSlot(variant));
    f.table = pipelines.table();
    copyScissor(f.scissor, scissor);
    f.vertices = nullptr;
    f.indices = nullptr;
    f.indexCount = 0;
    return f;
}

} // namespace

ImageDrawCommandBase* ImageDrawCommandFactory::createImage(CommandBuffer& commands, uint32_t variant, Buffer* params,
                                                           TextureRecord* texture, ViewCache const& pass,
                                                           ImageParameters const& block,
                                                           int32_t const scissor[4]) const
{
    ImageDrawCommandBase::Fields f =
        imageFields(m_pipelines, variant, params, texture, m_imageSampler, pass, block, scissor);
    // Plain images share the factory's quad, so position and size have to come from the constants
    // in the block. The index fields stay empty because ImageDrawCommand draws without indices.
    f.vertices = m_quad;
    return allocateCommand<ImageDrawCommand>(commands, f);
}

ImageDrawCommandBase* ImageDrawCommandFactory::createNinePatch(CommandBuffer& commands, uint32_t variant,
                                                               Buffer* vertices, Buffer* indices, uint32_t indexCount,
                                                               Buffer* params, TextureRecord* texture,
                                                               ViewCache const& pass, ImageParameters const& block,
                                                               int32_t const scissor[4]) const
{
    ImageDrawCommandBase::Fields f =
        imageFields(m_pipelines, variant, params, texture, m_ninePatchSampler, pass, block, scissor);
    // The geometry belongs to the caller and is kept by pointer, so both buffers must remain alive
    // until the command has executed.
    f.vertices = vertices;
    f.indices = indices;
    f.indexCount = indexCount;
    return allocateCommand<NinePatchDrawCommand>(commands, f);
}

// ---------------------------------------------------------------------------

void OverlayDrawCommand::execute(CommandStatus& status, void*, void* context3, void*, void*)
{
    // A statistics overlay that cannot draw fails its frame's status, but
    // never critically: it must not end the run.
    status = kCommandFailed;
    RenderContext* context = commandRenderContext(context3);
    if (context == nullptr)
        return;
    OverlayDrawRecord const& r = m_fields.record;
    // Background first; without its colour nothing of the overlay is drawn.
    if (!updateConstants(*context, r.backColorBuffer, r.backColor, sizeof(r.backColor)))
    {
        traceText(KLY_ZORV_ResourceError, TraceLevelWarning, "[ImageDrawCommand::execute] Failed update                                                      background color constant buffer\n");
        return;
    }
    // The background draws into the pass's targets too: they are bound
    // here as well, so an overlay over an empty scene is not lost.
    setRenderTargets(*context, r.target);
    setPipeline(*context, resolvePipeline(m_fields.backPipeline), D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP, r.viewport);
    // The order must match the offsets in kOverlayBackResources.
    void* const back[2] = {d3d(r.viewBuffer), d3d(r.backColorBuffer)};
    if (m_fields.backTable != nullptr)
        bindResources(*context, *m_fields.backTable, back);
    ID3D11Buffer* const backVertices = d3d(r.backVertices);
    uint32_t const backStride = kBackgroundVertexStride;
    uint32_t const offset = 0;
    context->setVertexBuffers(&backVertices, &backStride, &offset, 1);
    context->draw(4, 0);

    setRenderTargets(*context, r.target);
    if (!updateConstants(*context, r.textColorBuffer, r.textColor, sizeof(r.textColor)))
    {
        traceText(KLY_ZORV_ResourceError, TraceLevelWarning, "[ImageDrawCommand::execute] Failed update                                                      text color constant buffer\n");
        // The background has already been drawn by this point; only the text is dropped, and the
        // status stays failed.
        return;
    }
    setPipeline(*context, resolvePipeline(m_fields.textPipeline), D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, r.viewport);
    // The order must match the offsets in kOverlayTextResources.
    void* const text[4] = {d3d(r.viewBuffer), d3d(r.textColorBuffer), viewOf(r.glyphTexture),
                           DataStore::samplerStateOf(m_fields.sampler)};
    if (m_fields.textTable != nullptr)
        bindResources(*context, *m_fields.textTable, text);
    ID3D11Buffer* const textVertices = d3d(r.textVertices);
    uint32_t const textStride = kTexturedVertexStride;
    context->setVertexBuffers(&textVertices, &textStride, &offset, 1);
    context->draw(r.textVertexCount, 0);
    // Reached only after both draws were issued; the earlier returns leave the failed status set
    // at the top.
    status = kCommandDone;
}

bool OverlayRendererDrawCommandFactory::init(DataStore& store, CommandBuffer& commands)
{
    // One set of states serves text and background, passed as an array of one, so slot 0 is the
    // only slot either set fills.
    PipelineStates const states = overlayStates();
    if (!m_text.init(store, commands, kOverlayTextProgram, texturedInputLayout(), &states, 1, kOverlayTextResources,
                     countOf(kOverlayTextResources)))
        return false;
    // If this fails, the text set built above remains until shutdown.
    if (!m_back.init(store, commands, kOverlayBackgroundProgram, backgroundInputLayout(), &states, 1,
                     kOverlayBackResources, countOf(kOverlayBackResources)))
        return false;
    m_sampler = store.getSamplerState(linearClampSamplerDescription(), commands);
    return true;
}

void OverlayRendererDrawCommandFactory::shutdown(DataStore& store, CommandBuffer& commands)
{
    m_text.shutdown(store, commands);
    m_back.shutdown(store, commands);
    if (m_sampler != nullptr)
        store.releaseSamplerState(m_sampler, commands);
    m_sampler = nullptr;
}

OverlayDrawCommand* OverlayRendererDrawCommandFactory::create(CommandBuffer& commands,
                                                              OverlayDrawRecord const& record) const
{
    OverlayDrawCommand::Fields f;
    // The record is copied, so the caller may reuse its own at once, but the buffers and the glyph
    // texture it points to must last until execution.
    f.record = record;
    f.sampler = m_sampler;
    f.textPipeline = m_text.pipeline(0);
    f.backPipeline = m_back.pipeline(0);
    f.textTable = m_text.table();
    f.backTable = m_back.table();
    return allocateCommand<OverlayDrawCommand>(commands, f);
}

// ---------------------------------------------------------------------------

ClearViewCommand::ClearViewCommand(Framebuffer* target, uint32_t flags, float const color[4], float depth,
                                   uint8_t stencil)
    : m_target(target), m_flags(flags), m_depth(depth), m_stencil(stencil)
{
    // The size is taken from the member, since the color parameter is a pointer here and its
    // sizeof would be that of a pointer. The caller must supply as many floats as m_color holds.
    memcpy(m_color, color, sizeof(m_color));
}

void ClearViewCommand::execute(CommandStatus& status, void*, void* context3, void*, void*)
{
    status = kCommandDone;
    RenderContext* context = commandRenderContext(context3);
    // Without a target there is nothing to clear, and the command still counts as done.
    if (context == nullptr || m_target == nullptr)
        return;
    // The flags do not affect this part: the colour is cleared whenever the frame buffer has a
    // render target view.
    if (m_target->renderTargetView != nullptr)
        context->clearRenderTarget(m_target->renderTargetView, m_color);
    // The flags choose what is cleared in the depth-stencil view; with 0 the call is skipped and
    // its contents are kept.
    if (m_target->depthStencilView != nullptr && m_flags != 0)
        context->clearDepthStencil(m_target->depthStencilView, m_flags, m_depth, m_stencil);
}

} // namespace d3d11
} // namespace zorv
