#ifndef ZORV_D3D11_LABEL_RENDERER_H
#define ZORV_D3D11_LABEL_RENDERER_H

#include "commands/WidgetDrawCommands.h"
#include "widgets/D3d11WidgetRenderer.h"
#include "zorv/AtlasPages.h"
#include "zorv/LabelProcessor.h"

namespace zorv {

struct TextureRecord;

namespace d3d11 {

// Labels: the render core's label processing with one texture (one 8-bit
// channel, dynamic) and one vertex buffer per glyph atlas, and one draw per
// label and atlas it uses.
class LabelRenderer : public WidgetRenderer
{
public:
    LabelRenderer(uint16_t atlasWidth = 256, uint16_t atlasHeight = 512, uint32_t evictionAge = 1000)
        : m_atlasWidth(atlasWidth), m_atlasHeight(atlasHeight), m_age(evictionAge)
    {
    }

    bool init(DataStore& store, CommandBuffer& commands, Allocator& frame) override;
    bool shutdown(DataStore& store, CommandBuffer& commands, Allocator& frame) override;
    // Fonts come from the loader, unless a font source was set.
    bool update(WidgetCache* const* widgets, uint32_t count, ResourceLoaderImpl* loader, ViewCache& pass,
                DataStore& store, CommandBuffer& commands, Allocator& frame) override;
    bool render(WidgetCache* const* widgets, uint32_t count, ViewCache& pass, DataStore& store,
                CommandBuffer& commands, Allocator& frame) override;
    bool release(WidgetCache* const* widgets, uint32_t count, DataStore& store, CommandBuffer& commands) override;

    // One command per atlas with glyphs of the label; false when one could
    // not be made (the others are still made).
    bool drawLabel(WidgetCache const& widget, Matrix4 const& world, Color4 const& color, uint32_t depth,
                   ViewCache& pass, CommandBuffer& commands);

    void setFontSource(FontSource* fonts) { m_fonts = fonts; }
    zorv::LabelRenderer& generic() { return m_generic; }
    uint32_t atlasCount() const { return m_pages.count(); }
    TextureRecord* atlasTexture(uint32_t i) const { return m_pages.texture(i); }
    Buffer* atlasVertices(uint32_t i) const { return m_pages.vertices(i); }

private:
    static bool submit(StreamBuffer const& stream, zorv::LabelRenderer& renderer, Allocator& cacheAllocator,
                       CommandBuffer& commands, Allocator& frame, void* argument);
    bool synchronise(StreamBuffer const& stream, CommandBuffer& commands);
    struct PageHooks;

    zorv::LabelRenderer m_generic;
    LabelRendererDrawCommandFactory m_factory;
    uint16_t m_atlasWidth;
    uint16_t m_atlasHeight;
    uint32_t m_age;
    FontSource* m_fonts = nullptr;
    DataStore* m_store = nullptr;
    AtlasPages<TextureRecord, Buffer> m_pages;
};

} // namespace d3d11
} // namespace zorv

#endif
