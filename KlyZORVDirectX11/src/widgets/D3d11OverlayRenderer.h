#ifndef ZORV_D3D11_OVERLAY_RENDERER_H
#define ZORV_D3D11_OVERLAY_RENDERER_H

#include "commands/WidgetDrawCommands.h"
#include "container/KlyString.h"
#include "zorv/OverlayFontTable.h"

namespace zorv {

struct TextureRecord;

namespace d3d11 {

// The statistics overlay: eight lines of white text on a half-transparent
// black box, drawn after every widget.
class OverlayRenderer
{
public:
    static constexpr uint32_t kLineCount = 8;

    // Without a text engine or a font the overlay is empty and draws
    // nothing; false when a GPU object could not be made or the font table
    // failed.
    bool init(DataStore& store, FontSource& fonts, uint32_t displayHeight, CommandBuffer& commands, Allocator& frame);
    // lines: kLineCount texts (buffer, texture, total and persistent memory,
    // CPU, GPU and frame time, version).
    bool update(kly::container::String const* lines, DataStore& store, CommandBuffer& commands, Allocator& frame);
    // Records the overlay's command (always true).
    bool draw(ViewCache const& view, DataStore& store, CommandBuffer& commands);
    void release(DataStore& store, CommandBuffer& commands, Allocator& frame);

    uint32_t textLength() const { return m_textLength; }
    uint32_t glyphVertexCount() const { return m_glyphVertices; }
    uint32_t glyphCapacity() const { return m_glyphCapacity; }
    Buffer* glyphBuffer() const { return m_glyphBuffer; }
    OverlayFontTable const& fontTable() const { return m_table; }

private:
    bool updateGlyphVertexBuffer(DataStore& store, CommandBuffer& commands, void const* stream, uint32_t size);
    bool updateBackVertexBuffer(DataStore& store, CommandBuffer& commands, Allocator& frame, float const box[4]);

    OverlayFontTable m_table;
    OverlayRendererDrawCommandFactory m_factory;
    uint32_t m_textLength = 0;
    TextureRecord* m_atlas = nullptr;
    Buffer* m_glyphBuffer = nullptr;
    Buffer* m_backBuffer = nullptr;
    uint32_t m_glyphCapacity = 0;
    uint32_t m_glyphVertices = 0;
    Buffer* m_textColor = nullptr;
    Buffer* m_backColor = nullptr;
    KlyTextEngine* m_engine = nullptr;
    bool m_ready = false;
};

} // namespace d3d11
} // namespace zorv

#endif
