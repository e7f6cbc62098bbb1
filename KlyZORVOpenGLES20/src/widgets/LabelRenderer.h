#ifndef ZORV_GLES_LABEL_RENDERER_H
#define ZORV_GLES_LABEL_RENDERER_H

#include "rendercore/RenderCore.h"
#include "widgets/WidgetDraw.h"
#include "zorv/AtlasPages.h"
#include "zorv/LabelProcessor.h"

namespace zorv {
namespace gles20 {

// Labels: the generic label passes with one texture and one vertex buffer
// per glyph atlas page, and one draw per label and page.
class LabelRenderer : public WidgetRenderer
{
public:
    static constexpr uint32_t kVertexStride = 16;

    LabelRenderer(uint16_t atlasWidth = 256, uint16_t atlasHeight = 512, uint32_t evictionAge = 1000)
        : m_atlasWidth(atlasWidth), m_atlasHeight(atlasHeight), m_age(evictionAge)
    {
    }

    bool init(DataStore& store, CommandBuffer& buffer, Allocator& allocator) override;
    void shutdown(DataStore& store, CommandBuffer& buffer, Allocator& allocator) override;
    // Fonts come from the loader, unless a font source was set.
    bool update(WidgetCache* const* widgets, uint32_t count, ResourceLoaderImpl* loader, RenderView& view,
                DataStore& store, CommandBuffer& buffer, Allocator& allocator) override;
    bool render(WidgetCache* const* widgets, uint32_t count, RenderView& view, DataStore& store,
                CommandBuffer& buffer, Allocator& allocator) override;
    void release(WidgetCache* const* caches, uint32_t count, DataStore& store, CommandBuffer& buffer) override;

    void setFontSource(FontSource* fonts) { m_fonts = fonts; }
    // The atlas size and eviction age of the glyph cache the next init
    // makes.
    void setGlyphCache(uint16_t atlasWidth, uint16_t atlasHeight, uint32_t evictionAge)
    {
        m_atlasWidth = atlasWidth;
        m_atlasHeight = atlasHeight;
        m_age = evictionAge;
    }
    zorv::LabelRenderer& generic() { return m_generic; }
    uint32_t pageCount() const { return m_pages.count(); }
    Texture* pageTexture(uint32_t page) const { return m_pages.texture(page); }

private:
    static bool submit(StreamBuffer const& stream, zorv::LabelRenderer& renderer, Allocator& cacheAllocator,
                       CommandBuffer& buffer, Allocator& frameAllocator, void* argument);
    bool synchronise(StreamBuffer const& stream, CommandBuffer& buffer);
    struct PageHooks;

    zorv::LabelRenderer m_generic;
    uint16_t m_atlasWidth;
    uint16_t m_atlasHeight;
    uint32_t m_age;
    FontSource* m_fonts = nullptr;
    DataStore* m_store = nullptr;
    WidgetPipelines m_pipes;
    AtlasPages<Texture, Buffer> m_pages;
};

} // namespace gles20
} // namespace zorv

#endif
