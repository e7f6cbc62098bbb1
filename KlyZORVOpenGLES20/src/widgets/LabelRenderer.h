#ifndef ZORV_GLES_LABEL_RENDERER_H
#define ZORV_GLES_LABEL_RENDERER_H

#include "rendercore/RenderCore.h"
#include "widgets/WidgetDraw.h"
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
    zorv::LabelRenderer& generic() { return m_generic; }
    uint32_t pageCount() const { return m_pageCount; }
    Texture* pageTexture(uint32_t page) const { return page < m_pageCount ? m_textures[page] : nullptr; }

private:
    static bool submit(StreamBuffer const& stream, zorv::LabelRenderer& renderer, Allocator& cacheAllocator,
                       CommandBuffer& buffer, Allocator& frameAllocator, void* argument);
    bool synchronise(StreamBuffer const& stream, CommandBuffer& buffer);
    bool growPages(uint32_t count);
    void releasePagesFrom(uint32_t first, CommandBuffer& buffer);

    zorv::LabelRenderer m_generic;
    uint16_t m_atlasWidth;
    uint16_t m_atlasHeight;
    uint32_t m_age;
    FontSource* m_fonts = nullptr;
    DataStore* m_store = nullptr;
    WidgetPipelines m_pipes;
    Texture** m_textures = nullptr;
    Buffer** m_buffers = nullptr;
    uint32_t m_pageCount = 0;
    uint32_t m_pageCapacity = 0;
};

} // namespace gles20
} // namespace zorv

#endif
