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
VertexAttributeDescriptor const kAttributes[] = {{"a_position0", gl::FLOAT_VEC2, 0, 0},
                                                 {"a_texcoord0", gl::FLOAT_VEC2, 0, 8}};
UniformDescriptor const kUniforms[] = {{"u_modelViewProjMat", gl::FLOAT_MAT4, 1, 0}, {"u_color", gl::FLOAT_VEC4, 1, 64}};
SamplerDescriptor const kSamplers[] = {{"u_texture0", gl::SAMPLER_2D, 0}};
SamplerState const kGlyphSampler = {gl::NEAREST, gl::NEAREST, gl::CLAMP_TO_EDGE, gl::CLAMP_TO_EDGE};
} // namespace

bool LabelRenderer::init(DataStore& store, CommandBuffer& buffer, Allocator&)
{
    m_store = &store;
    bool ok = m_generic.initGlyphCache(store.allocator(), m_atlasWidth, m_atlasHeight, m_age);
    m_pipes.program = store.acquireProgram(kLabelVertexShader, kLabelFragmentShader, nullptr, buffer);
    if (m_pipes.program == nullptr)
        return false;
    for (unsigned i = 0; i < 2; ++i)
    {
        PipelineStateDescription d = describePipeline(m_pipes.program, kAttributes, 2, gl::TRIANGLES, true, i == 1);
        d.depthStencil.depthFunction = gl::LEQUAL;
        m_pipes.pso[i] = store.acquirePipelineState(d, buffer);
        ok = m_pipes.pso[i] != nullptr && ok;
    }
    m_pipes.uniforms = store.createUniformBindingTable(m_pipes.program, kUniforms, 2, buffer);
    m_pipes.samplers = store.createTextureBindingTable(m_pipes.program, kSamplers, 1, buffer);
    return ok && m_pipes.uniforms != nullptr && m_pipes.samplers != nullptr;
}

bool LabelRenderer::growPages(uint32_t count)
{
    if (count <= m_pageCapacity)
    {
        for (uint32_t i = m_pageCount; i < count; ++i)
        {
            m_textures[i] = nullptr;
            m_buffers[i] = nullptr;
        }
        if (count > m_pageCount)
            m_pageCount = count;
        return true;
    }
    Allocator& a = m_store->allocator();
    void* t = a.reallocate(m_textures, count * sizeof(Texture*), kTag, __LINE__);
    if (t == nullptr)
        return false;
    m_textures = static_cast<Texture**>(t);
    void* b = a.reallocate(m_buffers, count * sizeof(Buffer*), kTag, __LINE__);
    if (b == nullptr)
        return false;
    m_buffers = static_cast<Buffer**>(b);
    for (uint32_t i = m_pageCount; i < count; ++i)
    {
        m_textures[i] = nullptr;
        m_buffers[i] = nullptr;
    }
    m_pageCapacity = count;
    m_pageCount = count;
    return true;
}

void LabelRenderer::releasePagesFrom(uint32_t first, CommandBuffer& buffer)
{
    for (uint32_t i = first; i < m_pageCount; ++i)
    {
        if (m_textures[i] != nullptr)
            m_store->textureManager().release(m_textures[i], &buffer);
        if (m_buffers[i] != nullptr)
            m_store->bufferManager().destroyVertexBuffer(m_buffers[i], &buffer);
        m_textures[i] = nullptr;
        m_buffers[i] = nullptr;
    }
    if (first < m_pageCount)
        m_pageCount = first;
}

bool LabelRenderer::synchronise(StreamBuffer const& stream, CommandBuffer& buffer)
{
    GlyphCache& cache = m_generic.glyphCache();
    uint32_t pages = cache.atlasCount();
    if (!growPages(pages))
        return false;
    bool ok = true;
    for (uint32_t p = 0; p < pages; ++p)
    {
        GlyphCacheAtlas* atlas = cache.atlas(p);
        void const* level[1] = {atlas->pixels};
        if (m_textures[p] != nullptr && atlas->dirty)
        {
            ok = m_store->textureManager().update(m_textures[p], level, &buffer) && ok;
        }
        else if (m_textures[p] == nullptr)
        {
            TextureDescriptor d = {atlas->width, atlas->height, 1, 1, 4, 0};
            TextureResourceKey none = {TextureResourceKey::kNone, 0};
            m_textures[p] = static_cast<Texture*>(m_store->textureManager().create(d, none, level, &buffer, nullptr));
            ok = m_textures[p] != nullptr && ok;
        }
        atlas->dirty = false;
        uint32_t bytes = p < stream.atlasCount ? stream.atlases[p].count * kVertexStride : 0;
        if (bytes == 0)
            continue;
        void const* data = stream.atlases[p].vertices;
        BufferManager& buffers = m_store->bufferManager();
        if (m_buffers[p] != nullptr && m_buffers[p]->size >= bytes)
        {
            ok = buffers.update(m_buffers[p], data, bytes, &buffer) && ok;
            continue;
        }
        if (m_buffers[p] != nullptr)
            buffers.destroyVertexBuffer(m_buffers[p], &buffer);
        BufferRecord* b = nullptr;
        BufferDescriptor d = {kVertexBuffer, kBufferUsageDynamic, bytes};
        ok = buffers.createVertexBuffer(d, data, b, &buffer) && ok;
        m_buffers[p] = static_cast<Buffer*>(b);
    }
    releasePagesFrom(pages, buffer);
    return ok;
}

bool LabelRenderer::submit(StreamBuffer const& stream, zorv::LabelRenderer&, Allocator&, CommandBuffer& buffer,
                           Allocator&, void* argument)
{
    return static_cast<LabelRenderer*>(argument)->synchronise(stream, buffer);
}

bool LabelRenderer::update(WidgetCache* const* widgets, uint32_t count, ResourceLoaderImpl* loader, RenderView&,
                           DataStore& store, CommandBuffer& buffer, Allocator& allocator)
{
    ProfileScope profile(KLYPRF_3dRenderer_Label_Update);
    if (count == 0)
        return true;
    if (m_fonts != nullptr)
        return m_generic.process(widgets, count, submit, this, *m_fonts, store.allocator(), buffer, allocator);
    if (loader == nullptr)
        return false;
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
        for (uint32_t p = 0; p < lc->draw.atlasCount && p < m_pageCount; ++p)
        {
            LabelRange r = lc->draw.ranges[p];
            if (r.count == 0 || m_buffers[p] == nullptr || m_textures[p] == nullptr)
                continue;
            DrawCommand* d = newWidgetDraw(buffer, view, pso, m_pipes.uniforms, m_buffers[p], kVertexStride, 1, 80);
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
            d->setTexture(0, m_textures[p], kGlyphSampler);
            d->setRange(r.first, r.count);
            if (clipped)
                setWidgetScissor(*d, c);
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
    if (m_store != nullptr)
        releasePagesFrom(0, buffer);
    store.allocator().free(m_textures);
    store.allocator().free(m_buffers);
    m_textures = nullptr;
    m_buffers = nullptr;
    m_pageCount = m_pageCapacity = 0;
    m_generic.releaseGlyphCache(store.allocator());
    m_pipes.release(store, buffer);
}

} // namespace gles20
} // namespace zorv
