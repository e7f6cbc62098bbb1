/*
 * Draws text labels by bringing the render core's glyph atlases into Direct3D textures and vertex
 * buffers. update hands the widgets to the generic label processing with submit as its callback;
 * submit turns its argument back into this renderer, and synchronise updates the atlas pages
 * through PageHooks. render then issues a draw for each atlas that holds glyphs of a label, using
 * the ranges stored in the label's cache. init must run first, because synchronise reaches the
 * store through m_store.
 */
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
    // Kept because the submit callback receives no store. It is set before the steps that can
    // fail, so shutdown can release the pages even after a failed init.
    m_store = &store;
    if (!m_generic.initGlyphCache(store.getAllocator(), m_atlasWidth, m_atlasHeight, m_age))
        return false;
    return m_factory.init(store, commands);
}

// The atlas pages' calls into this back-end. The commands copy the level
// entries; the pixels stay with the glyph cache until the commands have run.
struct LabelRenderer::PageHooks
{
    static constexpr char const* kTag = zorv::d3d11::kTag;

    DataStore& store;
    CommandBuffer& commands;

    TextureRecord* createTexture(GlyphCacheAtlas const& atlas)
    {
        void const* const level[1] = {atlas.pixels};
        // An atlas pixel is one byte, so the pitch equals the width: 256 bytes per row for the
        // default atlas.
        uint32_t const pitch[1] = {atlas.width};
        TextureManager::LevelData data = {level, pitch};
        TextureDescriptor const d = {atlas.width, atlas.height, 1, 1, 4, 0};
        // A page is not made from an image resource, so it has no handle to be keyed by.
        TextureResourceKey const none = {TextureResourceKey::kNone, 0};
        return store.getTextureManager().create(d, none, &data, &commands, nullptr);
    }
    bool updateTexture(TextureRecord* texture, GlyphCacheAtlas const& atlas)
    {
        void const* const level[1] = {atlas.pixels};
        uint32_t const pitch[1] = {atlas.width};
        TextureManager::LevelData data = {level, pitch};
        return store.getTextureManager().update(texture, &data, &commands);
    }
    void releaseTexture(TextureRecord* texture) { store.getTextureManager().release(texture, &commands); }
    void destroyVertices(Buffer* b) { store.getBufferManager().destroyVertexBuffer(b, &commands); }
    // A page without vertices this frame loses its buffer; a kept one is
    // written whatever its size.
    bool syncVertices(Buffer*& slot, void const* data, uint32_t vertices)
    {
        // Decides by two facts, whether a buffer exists and whether there are vertices: only
        // vertices creates, only a buffer destroys, both updates, and neither succeeds without
        // doing anything.
        BufferManager& buffers = store.getBufferManager();
        if (slot == nullptr && vertices > 0)
        {
            BufferDescriptor const d = {kVertexBuffer, kBufferUsageDynamic, vertices * kLabelVertexBytes};
            BufferRecord* b = nullptr;
            bool const ok = buffers.createVertexBuffer(d, data, b, &commands);
            slot = static_cast<Buffer*>(b);
            return ok;
        }
        if (slot != nullptr && vertices == 0)
        {
            buffers.destroyVertexBuffer(slot, &commands);
            slot = nullptr;
            return true;
        }
        if (slot != nullptr)
            return buffers.update(slot, data, vertices * kLabelVertexBytes, &commands);
        return true;
    }
};

bool LabelRenderer::synchronise(StreamBuffer const& stream, CommandBuffer& commands)
{
    PageHooks hooks = {*m_store, commands};
    return m_pages.synchronise(m_generic.glyphCache(), stream, m_store->getAllocator(), hooks);
}

// Static so that it can be passed as a plain function; argument must be the renderer that update
// passes as this.
bool LabelRenderer::submit(StreamBuffer const& stream, zorv::LabelRenderer&, Allocator&, CommandBuffer& commands,
                           Allocator&, void* argument)
{
    return static_cast<LabelRenderer*>(argument)->synchronise(stream, commands);
}

bool LabelRenderer::update(WidgetCache* const* widgets, uint32_t count, ResourceLoaderImpl* loader, ViewCache&,
                           DataStore& store, CommandBuffer& commands, Allocator& frame)
{
    ProfileScope profile(KLYPRF_3dRenderer_Label_Update);
    // Tested before the loader, so an empty list succeeds even when there is no font source at
    // all.
    if (count == 0)
        return true;
    // A font source that was set takes precedence, and labels can then be updated without a
    // loader.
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
    // A label without a cache or without glyphs has nothing to draw, which counts as success.
    if (cache == nullptr || cache->draw.atlasCount == 0)
        return true;
    bool const clipped = (widget.getFlags() & kFlagViewPortClip) != 0;
    int32_t scissor[4];
    clipScissor(widget, scissor);
    bool ok = true;
    // The loop is bounded by the existing pages as well, because i indexes both the label's ranges
    // and the pages. A label that names 3 atlases while 2 pages exist draws from pages 0 and 1
    // only.
    for (uint32_t i = 0; i < cache->draw.atlasCount && i < m_pages.count(); ++i)
    {
        LabelRange const r = cache->draw.ranges[i];
        if (r.count == 0)
            continue;
        LabelDrawCommand* command = m_factory.create(commands, clipped, m_pages.vertices(i), m_pages.texture(i), pass, scissor,
                                                     world, color, r.count, r.first);
        if (command == nullptr)
        {
            traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                      "[LabelRenderer::drawLabel]: Could not allocate memory for command.\n");
            ok = false;
            continue;
        }
        // Text is keyed as not opaque whatever the alpha of its colour.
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
        // drawLabel stands before && ok so that it still runs for the remaining labels after one
        // has failed; the other order would skip them.
        ok = drawLabel(c, world, c.label.textColor * c.color, c.drawOrder, pass, commands) && ok;
    }
    return ok;
}

bool LabelRenderer::release(WidgetCache* const* widgets, uint32_t count, DataStore& store, CommandBuffer&)
{
    // Only the per-label caches go here. Textures and vertex buffers belong to atlas pages that
    // other labels share.
    m_generic.releaseLabelCaches(widgets, count, store.getAllocator());
    return true;
}

bool LabelRenderer::shutdown(DataStore& store, CommandBuffer& commands, Allocator&)
{
    m_factory.shutdown(store, commands);
    if (m_store != nullptr)
    {
        PageHooks hooks = {*m_store, commands};
        // The textures and vertex buffers must be released before freeTable below drops the table
        // that refers to them.
        m_pages.releaseFrom(0, hooks);
    }
    m_generic.releaseGlyphCache(store.getAllocator());
    m_pages.freeTable(store.getAllocator());
    return true;
}

} // namespace d3d11
} // namespace zorv
