#include "widgets/D3d11LabelRenderer.h"

#include <string.h>

#include "D3d11Trace.h"
#include "datastore/D3d11DataStore.h"
#include "datastore/ViewCache.h"
#include "zorv/GlyphCache.h"
#include "zorv/ResourceLoader.h"

using kly::tracing::TraceLevelError;

namespace zorv {
namespace d3d11 {

namespace {
char const kTag[] = "widgets/LabelRenderer";
constexpr uint32_t kLabelVertexBytes = kTexturedVertexStride;
} // namespace

bool LabelRenderer::init(DataStore& store, CommandBuffer& commands, Allocator&)
{
    m_store = &store;
    if (!m_generic.initGlyphCache(store.getAllocator(), m_atlasWidth, m_atlasHeight, m_age))
        return false;
    return m_factory.init(store, commands);
}

void LabelRenderer::releaseAtlas(uint32_t i, CommandBuffer& commands)
{
    if (m_textures[i] != nullptr)
        m_store->getTextureManager().release(m_textures[i], &commands);
    if (m_buffers[i] != nullptr)
        m_store->getBufferManager().destroyVertexBuffer(m_buffers[i], &commands);
    m_textures[i] = nullptr;
    m_buffers[i] = nullptr;
}

bool LabelRenderer::synchronise(StreamBuffer const& stream, CommandBuffer& commands)
{
    GlyphCache& cache = m_generic.glyphCache();
    uint32_t const atlases = cache.atlasCount();
    Allocator& allocator = m_store->getAllocator();
    if (m_count < atlases)
    {
        void* t = allocator.reallocate(m_textures, atlases * static_cast<uint32_t>(sizeof(TextureRecord*)), kTag,
                                       __LINE__);
        if (t == nullptr)
            return false;
        m_textures = static_cast<TextureRecord**>(t);
        void* b = allocator.reallocate(m_buffers, atlases * static_cast<uint32_t>(sizeof(Buffer*)), kTag, __LINE__);
        if (b == nullptr)
            return false;
        m_buffers = static_cast<Buffer**>(b);
        for (uint32_t i = m_count; i < atlases; ++i)
        {
            m_textures[i] = nullptr;
            m_buffers[i] = nullptr;
        }
        m_count = atlases;
    }
    bool ok = true;
    TextureManager& textures = m_store->getTextureManager();
    BufferManager& buffers = m_store->getBufferManager();
    for (uint32_t i = 0; i < m_count; ++i)
    {
        if (i >= atlases)
        {
            // The atlas went away.
            releaseAtlas(i, commands);
            continue;
        }
        GlyphCacheAtlas* atlas = cache.atlas(i);
        // The commands copy the level entries; the pixels stay with the
        // glyph cache until the commands have run.
        void const* const level[1] = {atlas->pixels};
        uint32_t const pitch[1] = {atlas->width};
        TextureManager::LevelData data = {level, pitch};
        if (m_textures[i] == nullptr)
        {
            TextureDescriptor const d = {atlas->width, atlas->height, 1, 1, 4, 0};
            TextureResourceKey const none = {TextureResourceKey::kNone, 0};
            m_textures[i] = textures.create(d, none, &data, &commands, nullptr);
            ok = m_textures[i] != nullptr && ok;
        }
        else if (atlas->dirty)
        {
            ok = textures.update(m_textures[i], &data, &commands) && ok;
        }
        atlas->dirty = false;

        uint32_t const vertices = i < stream.atlasCount ? stream.atlases[i].count : 0;
        void const* streamData = i < stream.atlasCount ? stream.atlases[i].vertices : nullptr;
        if (m_buffers[i] == nullptr && vertices > 0)
        {
            BufferDescriptor const d = {kVertexBuffer, kBufferUsageDynamic, vertices * kLabelVertexBytes};
            BufferRecord* b = nullptr;
            ok = buffers.createVertexBuffer(d, streamData, b, &commands) && ok;
            m_buffers[i] = static_cast<Buffer*>(b);
        }
        else if (m_buffers[i] != nullptr && vertices == 0)
        {
            buffers.destroyVertexBuffer(m_buffers[i], &commands);
            m_buffers[i] = nullptr;
        }
        else if (m_buffers[i] != nullptr)
        {
            ok = buffers.update(m_buffers[i], streamData, vertices * kLabelVertexBytes, &commands) && ok;
        }
    }
    return ok;
}

bool LabelRenderer::submit(StreamBuffer const& stream, zorv::LabelRenderer&, Allocator&, CommandBuffer& commands,
                           Allocator&, void* argument)
{
    return static_cast<LabelRenderer*>(argument)->synchronise(stream, commands);
}

bool LabelRenderer::update(WidgetCache* const* widgets, uint32_t count, ResourceLoaderImpl* loader, ViewCache&,
                           DataStore& store, CommandBuffer& commands, Allocator& frame)
{
    ProfileScope profile(KLYPRF_3dRenderer_Label_Update);
    if (count == 0)
        return true;
    if (m_fonts != nullptr)
        return m_generic.process(widgets, count, submit, this, *m_fonts, store.getAllocator(), commands, frame);
    if (loader == nullptr)
        return false;
    ResourceLoaderFontSource fonts(*loader, store.getAllocator());
    return m_generic.process(widgets, count, submit, this, fonts, store.getAllocator(), commands, frame);
}

bool LabelRenderer::drawLabel(WidgetCache const& widget, Matrix4 const& world, Color4 const& color, uint32_t depth,
                              ViewCache& pass, CommandBuffer& commands)
{
    LabelRenderCache const* cache = zorv::LabelRenderer::labelCache(widget);
    if (cache == nullptr || cache->draw.atlasCount == 0)
        return true;
    bool const clipped = (widget.getFlags() & kFlagViewPortClip) != 0;
    int32_t scissor[4];
    clipScissor(widget, scissor);
    bool ok = true;
    for (uint32_t i = 0; i < cache->draw.atlasCount && i < m_count; ++i)
    {
        LabelRange const r = cache->draw.ranges[i];
        if (r.count == 0)
            continue;
        LabelDrawCommand* command = m_factory.create(commands, clipped, m_buffers[i], m_textures[i], pass, scissor,
                                                     world, color, r.count, r.first);
        if (command == nullptr)
        {
            traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                      "[LabelRenderer::drawLabel]: Could not allocate memory for command.\n");
            ok = false;
            continue;
        }
        appendWidgetDraw(commands, widgetDrawKey(pass, false, m_factory.pipelineKey(clipped), depth), command);
    }
    return ok;
}

bool LabelRenderer::render(WidgetCache* const* widgets, uint32_t count, ViewCache& pass, DataStore&,
                           CommandBuffer& commands, Allocator&)
{
    ProfileScope profile(KLYPRF_3dRenderer_Label_Render);
    bool ok = true;
    for (uint32_t i = 0; i < count; ++i)
    {
        WidgetCache const& c = *widgets[i];
        Matrix4 world, copy;
        c.computeDrawMatrices(world, copy, nullptr, nullptr);
        ok = drawLabel(c, world, c.label.textColor * c.color, c.drawOrder, pass, commands) && ok;
    }
    return ok;
}

bool LabelRenderer::release(WidgetCache* const* widgets, uint32_t count, DataStore& store, CommandBuffer&)
{
    m_generic.releaseLabelCaches(widgets, count, store.getAllocator());
    return true;
}

bool LabelRenderer::shutdown(DataStore& store, CommandBuffer& commands, Allocator&)
{
    m_factory.shutdown(store, commands);
    if (m_store != nullptr)
    {
        for (uint32_t i = 0; i < m_count; ++i)
            releaseAtlas(i, commands);
    }
    m_generic.releaseGlyphCache(store.getAllocator());
    store.getAllocator().free(m_textures);
    store.getAllocator().free(m_buffers);
    m_textures = nullptr;
    m_buffers = nullptr;
    m_count = 0;
    return true;
}

} // namespace d3d11
} // namespace zorv
