#ifndef ZORV_GLES_OVERLAY_RENDERER_H
#define ZORV_GLES_OVERLAY_RENDERER_H

#include "rendercore/RenderCore.h"
#include "zorv/OverlayFontTable.h"

namespace zorv {
namespace gles20 {

// The statistics overlay: its lines in white on a half-transparent black
// box, drawn after every widget.
class OverlayRenderer
{
public:
    static constexpr uint32_t kLineCount = 8;

    // False when a GPU object could not be made or the font table failed;
    // without a font the overlay runs without text.
    bool init(DataStore& store, FontSource& fonts, uint32_t displayHeight, CommandBuffer& buffer,
              Allocator& allocator);
    void shutdown(DataStore& store, CommandBuffer& buffer, Allocator& allocator);
    // lines: kLineCount texts. Uploads the text quads and the box.
    bool update(kly::container::String const* lines, DataStore& store, CommandBuffer& buffer, Allocator& allocator);
    // Records the box and the text draws (always true).
    bool render(RenderView const& view, DataStore& store, CommandBuffer& buffer, Allocator& allocator);

    uint32_t glyphCount() const { return m_glyphCount; }
    uint32_t textVertexCount() const { return m_textVertices; }
    OverlayFontTable const& fontTable() const { return m_table; }
    float const* box() const { return m_box; }

private:
    bool upload(DataStore& store, CommandBuffer& buffer, Buffer*& target, void const* data, uint32_t size);

    OverlayFontTable m_table;
    uint32_t m_glyphCount = 0;
    uint32_t m_textVertices = 0;
    Texture* m_fontTexture = nullptr;
    Buffer* m_textBuffer = nullptr;
    PipelineState* m_textPso = nullptr;
    UniformBindingTable* m_textUniforms = nullptr;
    Buffer* m_backBuffer = nullptr;
    PipelineState* m_backPso = nullptr;
    UniformBindingTable* m_backUniforms = nullptr;
    TextureBindingTable* m_textSamplers = nullptr;
    KlyTextEngine* m_engine = nullptr;
    float m_box[4] = {0, 0, 0, 0};
};

} // namespace gles20
} // namespace zorv

#endif
