#ifndef ZORV_GLES_RECTANGLE_RENDERER_H
#define ZORV_GLES_RECTANGLE_RENDERER_H

#include "rendercore/RenderCore.h"
#include "widgets/WidgetDraw.h"

namespace zorv {
namespace gles20 {

// Rectangles: fills as two triangles, borders as an eight-vertex frame,
// both in one dynamic vertex buffer each per frame.
class RectangleRenderer : public WidgetRenderer
{
public:
    static constexpr uint32_t kVertexStride = 28;
    static constexpr uint32_t kFillVertices = 6;
    static constexpr uint32_t kBorderVertices = 8;
    static constexpr uint32_t kBorderIndices = 24;
    // 16-bit indices address at most this many border rectangles a frame.
    static constexpr uint32_t kMaxBorders = 65536 / kBorderVertices;

    bool init(DataStore& store, CommandBuffer& buffer, Allocator& allocator) override;
    void shutdown(DataStore& store, CommandBuffer& buffer, Allocator& allocator) override;
    bool update(WidgetCache* const*, uint32_t, ResourceLoaderImpl*, RenderView&, DataStore&, CommandBuffer&,
                Allocator&) override
    {
        return true;
    }
    bool render(WidgetCache* const* widgets, uint32_t count, RenderView& view, DataStore& store,
                CommandBuffer& buffer, Allocator& allocator) override;
    void release(WidgetCache* const*, uint32_t, DataStore&, CommandBuffer&) override {}

    // Drawn border thickness: at most half the smaller side.
    static uint32_t drawnBorder(WidgetCache const& cache);

private:
    bool upload(DataStore& store, CommandBuffer& buffer, Buffer*& target, void const* data, uint32_t size,
                uint32_t type);

    WidgetPipelines m_pipes;
    Buffer* m_fillBuffer = nullptr;
    Buffer* m_borderBuffer = nullptr;
    Buffer* m_indexBuffer = nullptr;
};

} // namespace gles20
} // namespace zorv

#endif
