/*
 * Draws text labels from glyph atlas pages. During update the generic label code processes the
 * widgets and calls back through submit, which brings each page's texture and vertex buffer in
 * line with the glyph cache. Render then walks the widgets and queues one draw for each page on
 * which a label has glyphs, using the ranges kept in the label's cache. The pages are shared by
 * the labels, so releasing a label frees its cache but not the textures or buffers. Init must come
 * first, as it records the store that the callback works with.
 */
#include "widgets/LabelRenderer.h"

#include <string.h>

#include "GlesTrace.h"
#include "widgets/WidgetDraw.h"
#include "zorv/ResourceLoader.h"
#include "zorv/ZorvTrace.h"

using kly::tracing::TraceLevelError;

namespace zorv {
namespace gles20 {

namespace {
char const kTag[] = "LabelRendererGL.cpp";
// Two vec2 at byte offsets 0 and 8 make a 16-byte vertex, which has to agree with kVertexStride.
VertexAttributeDescriptor const kAttributes[] = {{"a_position0", gl::FLOAT_VEC2, 0, 0},
                                                 {"a_texcoord0", gl::FLOAT_VEC2, 0, 8}};
// The matrix fills bytes 0 to 63 and the colour bytes 64 to 79; render allocates 80 bytes and
// copies to these same offsets.
UniformDescriptor const kUniforms[] = {{"u_modelViewProjMat", gl::FLOAT_MAT4, 1, 0}, {"u_color", gl::FLOAT_VEC4, 1, 64}};
SamplerDescriptor const kSamplers[] = {{"u_texture0", gl::SAMPLER_2D, 0}};
SamplerState const kGlyphSampler = {gl::NEAREST, gl::NEAREST, gl::CLAMP_TO_EDGE, gl::CLAMP_TO_EDGE};
} // namespace

bool LabelRenderer::init(DataStore& store, CommandBuffer& buffer, Allocator&)
{
    m_store = &store;
    // A glyph cache failure is remembered in ok rather than returned at once, so the GPU objects
    // are still made and init reports false at the end.
    bool ok = m_generic.initGlyphCache(store.allocator(), m_atlasWidth, m_atlasHeight, m_age);
    m_pipes.program = store.acquireProgram(kLabelVertexShader, kLabelFragmentShader, nullptr, buffer);
    // The pipelines and both binding tables are built from the program, so nothing further can be
    // made without it.
    if (m_pipes.program == nullptr)
        return false;
    // Index 0 serves unclipped labels and index 1 those with a viewport clip; render picks by the
    // widget's flag.
    for (unsigned i = 0; i < 2; ++i)
    {
        PipelineStateDescription d = describePipeline(m_pipes.program, kAttributes, 2, gl::TRIANGLES, true, i == 1);
        // Less-or-equal lets a fragment pass at a depth equal to the one already stored, such as
        // text on a surface of the same depth.
        d.depthStencil.depthFunction = gl::LEQUAL;
        m_pipes.pso[i] = store.acquirePipelineState(d, buffer);
        ok = m_pipes.pso[i] != nullptr && ok;
    }
    m_pipes.uniforms = store.createUniformBindingTable(m_pipes.program, kUniforms, 2, buffer);
    m_pipes.samplers = store.createTextureBindingTable(m_pipes.program, kSamplers, 1, buffer);
    return ok && m_pipes.uniforms != nullptr && m_pipes.samplers != nullptr;
}

// The atlas pages' calls into this back-end.
struct LabelRenderer::PageHooks
{
    // The qualified name is needed: a plain kTag here would refer to the member being declared.
    static constexpr char const* kTag = zorv::gles20::kTag;

    DataStore& store;
    CommandBuffer& buffer;

    Texture* createTexture(GlyphCacheAtlas const& atlas)
    {
        void const* level[1] = {atlas.pixels};
        TextureDescriptor d = {atlas.width, atlas.height, 1, 1, 4, 0};
        TextureResourceKey none = {TextureResourceKey::kNone, 0};
        return static_cast<Texture*>(store.textureManager().create(d, none, level, &buffer, nullptr));
    }
    // Passes the page's whole pixel array again, not just the glyphs that changed.
    bool updateTexture(Texture* texture, GlyphCacheAtlas const& atlas)
    {
        void const* level[1] = {atlas.pixels};
        return store.textureManager().update(texture, level, &buffer);
    }
    void releaseTexture(Texture* texture) { store.textureManager().release(texture, &buffer); }
    void destroyVertices(Buffer* b) { store.bufferManager().destroyVertexBuffer(b, &buffer); }
    // A page without vertices this frame keeps its buffer; one too small
    // for them is made anew.
    bool syncVertices(Buffer*& slot, void const* data, uint32_t vertices)
    {
        // For example, 600 vertices of 16 bytes need 9600 bytes; a buffer of that size or larger
        // is updated in place.
        uint32_t bytes = vertices * kVertexStride;
        if (bytes == 0)
            return true;
        BufferManager& buffers = store.bufferManager();
        if (slot != nullptr && slot->size >= bytes)
            return buffers.update(slot, data, bytes, &buffer);
        if (slot != nullptr)
            buffers.destroyVertexBuffer(slot, &buffer);
        // Starts null so that slot, assigned below even on failure, does not keep pointing at the
        // buffer just destroyed. Render skips a page whose buffer is null.
        BufferRecord* b = nullptr;
        BufferDescriptor d = {kVertexBuffer, kBufferUsageDynamic, bytes};
        bool ok = buffers.createVertexBuffer(d, data, b, &buffer);
        slot = static_cast<Buffer*>(b);
        return ok;
    }
};

bool LabelRenderer::synchronise(StreamBuffer const& stream, CommandBuffer& buffer)
{
    // The hooks hold references and live only for this call, using the store recorded by init.
    PageHooks hooks = {*m_store, buffer};
    return m_pages.synchronise(m_generic.glyphCache(), stream, m_store->allocator(), hooks);
}

// Static so that it can be passed as a plain callback; argument is the renderer that update handed
// to process as this.
bool LabelRenderer::submit(StreamBuffer const& stream, zorv::LabelRenderer&, Allocator&, CommandBuffer& buffer,
                           Allocator&, void* argument)
{
    return static_cast<LabelRenderer*>(argument)->synchronise(stream, buffer);
}

bool LabelRenderer::update(WidgetCache* const* widgets, uint32_t count, ResourceLoaderImpl* loader, RenderView&,
                           DataStore& store, CommandBuffer& buffer, Allocator& allocator)
{
    ProfileScope profile(KLYPRF_3dRenderer_Label_Update);
    // Returns before the loader check, so an empty list succeeds even without a source of fonts.
    if (count == 0)
        return true;
    if (m_fonts != nullptr)
        return m_generic.process(widgets, count, submit, this, *m_fonts, store.allocator(), buffer, allocator);
    if (loader == nullptr)
        return false;
    // This font source lives on the stack, so it serves this one process call only.
    ResourceLoaderFontSource fonts(*loader, store.allocator());
    return m_generic.process(widgets, count, submit, this, fonts, store.allocator(), buffer, allocator);
}

bool LabelRenderer::render(WidgetCache* const* widgets, uint32_t count, RenderView& view, DataStore&,
                           CommandBuffer& buffer, Allocator&)
{
    ProfileScope profile(KLYPRF_3dRenderer_Label_Render);
    bool ok = true;
    for (uint32_t i = 0; i < count; ++i)
    {
        WidgetCache const& c = *widgets[i];
        LabelRenderCache const* lc = zorv::LabelRenderer::labelCache(c);
        // A label without its cache is reported and makes the result false, but the labels after
        // it are still drawn.
        if (lc == nullptr)
        {
            traceText(KLY_ZORV_CriticalFailure, TraceLevelError, "[LabelRenderer::drawLabel]: Label has no user data set.");
            ok = false;
            continue;
        }
        Matrix4 widget, copy;
        c.computeDrawMatrices(widget, copy, nullptr, nullptr);
        Matrix4 mvp = view.viewProjection * widget;
        Color4 color = c.label.textColor * c.color;
        bool clipped = (c.flags & kFlagViewPortClip) != 0;
        PipelineState* pso = m_pipes.pso[clipped ? 1 : 0];
        // Range p belongs to atlas page p. A label with glyphs on pages 0 and 2 gets two draws and
        // skips page 1, whose range is empty. The second bound keeps the index within the pages
        // that exist.
        for (uint32_t p = 0; p < lc->draw.atlasCount && p < m_pages.count(); ++p)
        {
            LabelRange r = lc->draw.ranges[p];
            if (r.count == 0 || m_pages.vertices(p) == nullptr || m_pages.texture(p) == nullptr)
                continue;
            DrawCommand* d =
                newWidgetDraw(buffer, view, pso, m_pipes.uniforms, m_pages.vertices(p), kVertexStride, 1, 80);
            if (d == nullptr)
            {
                traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                          "[LabelRenderer::drawLabel]: Could not allocate memory for draw command.");
                ok = false;
                continue;
            }
            memcpy(d->uniformData(), mvp.m, 64);
            memcpy(d->uniformData() + 64, &color, 16);
            d->setTextureBindings(m_pipes.samplers);
            d->setTexture(0, m_pages.texture(p), kGlyphSampler);
            d->setRange(r.first, r.count);
            if (clipped)
                setWidgetScissor(*d, c);
            // The call stands before ok in the expression, so an earlier failure does not stop
            // this draw from being queued.
            ok = queueWidgetDraw(buffer, d, view, false, pso, c.drawOrder) && ok;
        }
    }
    return ok;
}

void LabelRenderer::release(WidgetCache* const* caches, uint32_t count, DataStore& store, CommandBuffer&)
{
    m_generic.releaseLabelCaches(caches, count, store.allocator());
}

void LabelRenderer::shutdown(DataStore& store, CommandBuffer& buffer, Allocator&)
{
    // The store is null if init never ran, in which case there are no pages to release through it.
    if (m_store != nullptr)
    {
        PageHooks hooks = {*m_store, buffer};
        // Releases the pages from index 0 on, and must precede freeTable, which drops the table
        // holding their textures and buffers.
        m_pages.releaseFrom(0, hooks);
    }
    m_pages.freeTable(store.allocator());
    m_generic.releaseGlyphCache(store.allocator());
    m_pipes.release(store, buffer);
}

} // namespace gles20
} // namespace zorv
